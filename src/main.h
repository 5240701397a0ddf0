// tool_main: the command-line driver. It opens the archive, reads its directory, extracts every
// member and reports on the console.
//
// Data flow: argv[1] -> file_archive (archive_file.h) -> read_directory (archive_reader.h) reads
// the count -> directory_cursor (directory_cursor.h) reads the records a window at a time into
// the entry_list (entry_list.h) -> extract_members below hands them to extract_in_order
// (extraction.h) or, where it can, extract_in_parallel (parallel_extraction.h) -> one
// output_file (output_file.h) per member, placed beneath the working directory (output_dir.h).
#ifndef VOSTREL_DAT_MAIN_H_
#define VOSTREL_DAT_MAIN_H_

#include <cstdint>
#include <ostream>

#include "directory_cursor.h"
#include "extraction.h"

// Exit statuses.
inline constexpr int exit_ok = 0;             // every member extracted, nothing reported
inline constexpr int exit_usage_or_open = 1;  // wrong arguments, or the archive can't be opened
inline constexpr int exit_member_errors = 2;  // the run went on but reported at least one error

// How a run spreads its work. Not a user setting: the tool always runs with the defaults; tests
// and the benchmark set it to reach the sequential path or a given thread count.
struct run_settings {
  // Threads that extract, the one that names the files included; 0 chooses from the cores the
  // process may use. 1 runs the whole extraction on the calling thread.
  int threads = 0;
};

// Extracts every member `members` hands out (at most `records` of them) over `threads` threads:
// in parallel where the run can, otherwise in order on the calling thread. Returns false when any
// member reported an error.
bool extract_members(extraction& run, directory_cursor& members, std::int64_t records, int threads);

// Runs the tool over argv; returns the process exit status. A failure to write `out` does not stop
// the run: it ends with exit_member_errors and a line on `err` saying so.
int tool_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
              const run_settings& settings = {});

#endif  // VOSTREL_DAT_MAIN_H_
