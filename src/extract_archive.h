// extract_archive: the whole extraction of one archive into the working directory, the one way
// into a run for the tool, the in-process tests, the fuzzer and the benchmark.
//
// Data flow: the archive -> read_directory (archive_reader.h) reads the count ->
// directory_cursor (directory_cursor.h) reads the records a batch at a time into the entry_list
// (entry_list.h) -> extract_members (pipeline.h) takes every member through its steps
// (extraction.h), reading through readahead_archive (readahead_archive.h) -> one output_file
// (output_file.h) per member, placed beneath the working directory (output_dir.h); files that
// replace existing names wait in a replacement_batch (replacement_batch.h).
#ifndef VOSTREL_DAT_EXTRACT_ARCHIVE_H_
#define VOSTREL_DAT_EXTRACT_ARCHIVE_H_

#include <cstdint>
#include <optional>
#include <ostream>

#include "archive_file.h"
#include "directory_cursor.h"
#include "output_disk.h"
#include "system_resources.h"

// How a run spreads its work. Not a user setting: the tool always runs with the defaults; tests
// and the benchmark change them to reach a given path.
struct run_settings {
  // Threads that extract, the one that names the files included; 0 chooses from the cores the
  // process may use. 1 runs the whole extraction on the calling thread.
  int threads = 0;
  // false: files are created under temporary names, as on file systems without unnamed files.
  bool unnamed_files = true;
  // How many of the directory's records are read at once.
  std::int32_t directory_records_per_read = directory_cursor::default_batch_records;
  // Where the files go, the working directory being this disk's; nullptr: the system's own disk.
  // Tests give a simulated one.
  output_disk* disk = nullptr;
  // The resources the run is sized by (run_sizing.h), in place of those the system reports: a
  // test sizes a run as if under a low descriptor or address-space limit this way, without
  // lowering the process's own. None: the system's.
  std::optional<system_resources> resources = std::nullopt;
};

// Reads the directory of `archive` (printing its count on `out`) and extracts every member into
// the working directory, which is opened only when the directory has records; member errors and
// the run's own errors go to `err`, a line each. No member may replace the archive itself. Memory
// that can't be had outside a member (the read-ahead buffer, the directory's records) ends the
// run with one line. Returns false when anything was reported.
bool extract_archive(archive_source& archive, std::ostream& out, std::ostream& err,
                     const run_settings& settings = {});

#endif  // VOSTREL_DAT_EXTRACT_ARCHIVE_H_
