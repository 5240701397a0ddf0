// tool_main: the command-line driver. It checks the arguments, opens the archive named by
// argv[1] (file_archive, archive_file.h), runs extract_archive (extract_archive.h) over it and
// reports on the console.
#ifndef VOSTREL_DAT_MAIN_H_
#define VOSTREL_DAT_MAIN_H_

#include <ostream>

#include "extract_archive.h"

// Exit statuses.
inline constexpr int exit_ok = 0;             // every member extracted, nothing reported
inline constexpr int exit_usage_or_open = 1;  // wrong arguments, or the archive can't be opened
inline constexpr int exit_member_errors = 2;  // the run went on but reported at least one error

// Runs the tool over argv; returns the process exit status. A failure to write `out` does not stop
// the run: it ends with exit_member_errors and a line on `err` saying so.
int tool_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
              const run_settings& settings = {});

#endif  // VOSTREL_DAT_MAIN_H_
