// pipeline: every member of a run through its three steps (extraction.h), with or without worker
// threads.
//
// Almost all of an extraction's time is file-system work in the kernel (creating, writing and
// naming files), and much of it can run on several cores at once. The calling thread decides
// members ahead, worker threads create and fill their files without a name, and the calling
// thread names the finished files, reports errors and closes, one member after another in member
// order. With no worker, the calling thread decides and fills each member at its turn: the same
// steps and the same handling of every failure, so both ways end alike. A ring of jobs bounds how
// far deciding runs ahead (the lookahead), and with it the memory and descriptors in use.
#ifndef VOSTREL_DAT_PIPELINE_H_
#define VOSTREL_DAT_PIPELINE_H_

#include <cstdint>

#include "directory_cursor.h"
#include "extraction.h"
#include "system_resources.h"

// Extracts every member `members` hands out (at most `records` of them) over `threads` threads:
// the calling thread, which names the files, and up to threads - 1 workers. Fewer workers run,
// down to none, where there is nothing to share out, no unnamed files to fill, too few of the
// `resources` free for files in flight (descriptors beyond `reserved_descriptors`, which the
// replacement batch may hold, or address space; see run_sizing.h), or no thread can be started.
// Returns false when any member reported an error.
bool extract_members(run_context& run, directory_cursor& members, std::int64_t records, int threads,
                     const system_resources& resources, long reserved_descriptors);

#endif  // VOSTREL_DAT_PIPELINE_H_
