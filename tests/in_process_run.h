// In-process runs of the extraction, for the unit tests, the allocation tests and the fuzzer:
// extract_archive over any archive_source, or tool_main over an archive file, in a directory of
// their own, with the console captured, the files read back, and the bound on what a run reads
// checked where asked.
//
// Part of the test-support library (no gtest): a caller checks the outcome its own way. It runs
// the tool's code, so a program that uses it links vostrel_core.
#ifndef VOSTREL_DAT_TESTS_IN_PROCESS_RUN_H_
#define VOSTREL_DAT_TESTS_IN_PROCESS_RUN_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "archive_source.h"
#include "extract_archive.h"
#include "memory_disk.h"
#include "scratch_dir.h"

// A run reads at most this many times the archive's length, plus what it writes: the directory
// once, read-ahead windows that only move forward, the four bytes of an Ogg test per 32-byte
// record, and the 64-byte prefix of an Ogg member that is read but not written (see
// docs/testing-model.md).
inline constexpr std::int64_t read_bound_factor = 4;

struct run_request {
  run_settings settings = {};
  // The working directory before the run, in the notation of file_tree.h.
  std::map<std::string, std::string> before = {};
  // Measure what the run reads of the archive and what it writes, and report a read beyond the
  // bound. What it writes is known on Linux only; elsewhere nothing is reported.
  bool bound_reads = false;
  // Called right before the run and right after it, so that a test can change the process for
  // the run alone (make an allocation fail) and not while the directory is made or read back.
  std::function<void()> at_start = nullptr;
  std::function<void()> at_end = nullptr;
};

// What a run left.
struct run_outcome {
  bool clean = true;  // nothing reported: extract_archive returned true, or tool_main exit_ok
  int status = 0;     // tool_main's exit status (runs through tool_main only)
  std::string out;
  std::string err;
  // The working directory afterwards, in the notation of file_tree.h.
  std::map<std::string, std::string> files;
  // With bound_reads: the bytes read of the archive and the bytes written, -1 where unknown;
  // and what broke the bound, or "".
  std::int64_t archive_bytes_read = -1;
  std::int64_t bytes_written = -1;
  std::string read_bound_excess;

  // The bytes of file `name`, or "<absent>".
  std::string file(const std::string& name) const;
};

// A scratch directory for in-process runs, kept for as many runs as its owner makes: the archive
// file in.dat beside the working directory work/, which each run empties and fills with the
// request's `before` first. What a run leaves stays until the next run, or until the directory
// goes.
class run_directory {
 public:
  // Throws std::runtime_error when the directory can't be made.
  explicit run_directory(std::string_view prefix = "vostrel_run");

  const std::filesystem::path& root() const { return dir_.path(); }
  const std::filesystem::path& work() const { return work_; }
  const std::filesystem::path& archive_path() const { return archive_path_; }

  // Runs extract_archive over `archive` in work(), as the tool would.
  run_outcome extract(archive_source& archive, const run_request& request);
  // Writes `archive` to archive_path() and runs tool_main over it in work(), as the command
  // `vostrel_dat in.dat` would.
  run_outcome tool(std::string_view archive, const run_request& request);

 private:
  scratch_dir dir_;
  std::filesystem::path work_;
  std::filesystem::path archive_path_;
};

// Runs extract_archive over `archive` on the simulated disk `disk`, whose working directory is
// filled with request.before first: whatever faults or cut the disk holds apply to the run. The
// files read back are the disk's visible tree, and with bound_reads the bytes written are the
// disk's count of them.
run_outcome extract_on_disk(memory_disk& disk, archive_source& archive,
                            const run_request& request = {});

// The same runs, each in a fresh run_directory of its own.
run_outcome extract_in_process(archive_source& archive, const run_request& request = {});
run_outcome extract_in_process(const std::string& archive, const run_request& request = {});
run_outcome tool_in_process(std::string_view archive, const run_request& request = {});

#endif  // VOSTREL_DAT_TESTS_IN_PROCESS_RUN_H_
