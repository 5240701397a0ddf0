// parallel_extraction: members filled by worker threads and named in member order.
//
// Almost all of an extraction's time is file-system work in the kernel (creating, writing and
// naming files), and much of it can run on several cores at once. Workers create and fill each
// member's file without a name; the calling thread prepares members ahead and gives the finished
// files their names, reports errors and closes, one member after another in member order, so the
// result is the sequential run's. When the member it must name next is not filled yet, the
// calling thread fills queued members itself rather than wait. A ring of jobs bounds how far
// preparation runs ahead, and with it the memory and descriptors in use.
#ifndef VOSTREL_DAT_PARALLEL_EXTRACTION_H_
#define VOSTREL_DAT_PARALLEL_EXTRACTION_H_

#include <optional>

#include "extraction.h"

// Extracts every member `members` hands out on `threads` threads: the calling thread, which
// names the files, and threads - 1 workers. Returns whether no member reported an error; or
// nothing, before taking a member, when the run should go sequentially instead: fewer than two
// threads, no worker could be started, or the descriptor limit leaves no room for files in
// flight.
std::optional<bool> extract_in_parallel(extraction& run, directory_cursor& members, int threads);

// The number of threads a run uses when nothing else is asked for: the cores this process may
// run on, at most max_default_threads. 1 means sequential.
int default_thread_count();

// More threads than this gain nothing on the machines measured (see README, Performance).
inline constexpr int max_default_threads = 2;

#endif  // VOSTREL_DAT_PARALLEL_EXTRACTION_H_
