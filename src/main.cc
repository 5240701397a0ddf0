// tool_main: from the command line to the extraction and back to the console.
#include "main.h"

#include <memory>

#include "archive_file.h"
#include "console.h"
#include "extract_archive.h"
#include "messages.h"

int tool_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
              const run_settings& settings) {
  if (argc != 2) {
    out << messages::usage << std::endl;
    return exit_usage_or_open;
  }
  std::unique_ptr<file_archive> archive = file_archive::open(argv[1]);
  if (archive == nullptr) {
    err << messages::error << messages::cant_open_file << std::endl;
    return exit_usage_or_open;
  }

  bool clean = extract_archive(*archive, out, err, settings);
  archive.reset();
  out << messages::finished << std::endl;

  // Standard output may be closed, full or a pipe nobody reads: the files are what matters, so
  // the run went on, but it must not end as if all was well.
  if (!out) {
    err << messages::error << messages::cant_write_standard_output << stream_failure(out)
        << std::endl;
    clean = false;
  }
  return clean ? exit_ok : exit_member_errors;
}
