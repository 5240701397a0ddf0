// tool_main: from the command line to the extraction and back to the console.
#include "main.h"

#include <memory>
#include <new>
#include <optional>
#include <string>

#include "archive_file.h"
#include "archive_reader.h"
#include "console.h"
#include "directory_cursor.h"
#include "extraction.h"
#include "messages.h"
#include "output_dir.h"
#include "parallel_extraction.h"
#include "readahead_archive.h"
#include "replacement_batch.h"

namespace {

// Reads the directory and extracts every member; returns false when anything was reported.
bool run_extraction(file_archive& archive, std::ostream& out, std::ostream& err,
                    const run_settings& settings) {
  const directory_info directory = read_directory(archive, out);
  if (directory.records == 0) {
    if (directory.error.empty()) return true;
    err << messages::error << directory.error << std::endl;
    return false;
  }
  status opened;
  const std::unique_ptr<output_dir> dir = output_dir::open_current(&opened);
  if (dir == nullptr) {
    if (!directory.error.empty()) err << messages::error << directory.error << std::endl;
    err << messages::error << opened.text() << std::endl;
    return false;
  }
  dir->keep(archive.identity());
  readahead_archive reader(archive);
  entry_list entries(out);
  directory_cursor members(archive, directory, entries);
  extraction run{reader, archive, directory.data_start, *dir, err};
  const int threads = settings.threads > 0 ? settings.threads : default_thread_count();
  bool clean = extract_members(run, members, directory.records, threads);
  // A directory cut short is reported once reading it has ended, by the cursor, which then knows
  // how many records the archive really held.
  for (const std::string& problem : {members.cut_message(), members.error()}) {
    if (problem.empty()) continue;
    err << messages::error << problem << std::endl;
    clean = false;
  }
  return clean;
}

}  // namespace

bool extract_members(extraction& run, directory_cursor& members, std::int64_t records,
                     int threads) {
  replacement_batch replacements(run.err);
  run.replacements = &replacements;
  // Threads pay only where there are files to share out and unnamed files to fill: a member
  // under a temporary name must be written on the thread that handles interrupts.
  std::optional<bool> clean;
  if (threads > 1 && records > 1 && run.out_dir.unnamed_files()) {
    clean = extract_in_parallel(run, members, threads);
  }
  if (!clean) clean = extract_in_order(run, members);
  replacements.finish();
  run.replacements = nullptr;
  return *clean && !replacements.reported_errors();
}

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

  bool clean = true;
  try {
    clean = run_extraction(*archive, out, err, settings);
  } catch (const std::bad_alloc&) {
    // Every allocation is bounded by the archive's length; should one still fail, say so plainly
    // rather than end abnormally.
    err << messages::error << messages::out_of_memory << std::endl;
    clean = false;
  }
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
