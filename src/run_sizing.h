// run_sizing: how much of the system a run takes, from what the system lets it use
// (system_resources.h): its threads, how many members it keeps in flight, and the descriptors set
// aside for files waiting to replace existing names. Pure functions: the same resources always
// size a run the same way.
#ifndef VOSTREL_DAT_RUN_SIZING_H_
#define VOSTREL_DAT_RUN_SIZING_H_

#include "system_resources.h"

// More threads than this gain nothing on the machines measured (see README, Performance).
inline constexpr int max_default_threads = 2;

// Jobs in the ring at most: enough that the workers always find work queued while the naming
// thread is busy, few enough to keep memory (each job's head is up to 64 KiB) and descriptors
// small.
inline constexpr int max_ring_jobs = 64;

// Descriptors left free beyond the jobs' and the waiting replacements' own, for whatever else the
// process may open meanwhile (a directory to sync through, a directory's attribute asked).
inline constexpr long spare_descriptors = 8;

// Address space a run on one thread may still map once it has started: its directory's records,
// its copy buffer, the names and messages on its way.
inline constexpr long one_thread_reserve = 2L << 20;

// The number of threads a run uses when nothing else is asked for: the cores this process may
// run on, at least 1 (no worker) and at most max_default_threads.
int default_thread_count(const system_resources& resources);

// The descriptors set aside for files waiting to replace existing names: half of those free once
// the spare ones are kept back. The members in flight share the rest.
long batch_descriptors(const system_resources& resources);

// How many jobs may be on their way at once beside `workers` worker threads. Each job holds a
// file descriptor, and one more for a member in a subdirectory, taken from the descriptors still
// free once the spare ones and `reserved` (the replacement batch's) are set aside; and up to a
// head of memory, taken from the address space still free once the workers' stacks and buffers
// and what a run on one thread needs are set aside, so that wherever a run on one thread fits,
// this one does too. 0 when too little is free to run ahead.
int ring_size(const system_resources& resources, int workers, long reserved);

// The workers a run starts and the ring they share.
struct worker_plan {
  int workers = 0;    // 0: the calling thread does everything
  int ring_size = 1;  // jobs in the ring; 1 without workers
};

// Up to `wanted` workers, as many as leave room for a ring (fewer workers need less address
// space); none when not even one does.
worker_plan plan_workers(const system_resources& resources, int wanted, long reserved);

#endif  // VOSTREL_DAT_RUN_SIZING_H_
