// In-process runs: a working directory made anew, the console captured, the files read back, and
// what the run read and wrote measured where asked.
#include "in_process_run.h"

#include <fstream>
#include <sstream>
#include <utility>

#include "archive_sources.h"
#include "archive_writer.h"
#include "file_tree.h"
#include "main.h"

namespace fs = std::filesystem;

namespace {

// The process's bytes read and written so far through system calls (/proc/self/io: rchar and
// wchar), copies the kernel makes between files included; -1 where the system can't say.
struct io_counts {
  std::int64_t read = -1;
  std::int64_t written = -1;
};

io_counts read_io() {
  io_counts counts;
#ifdef __linux__
  std::ifstream in("/proc/self/io");
  std::string key;
  std::int64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") counts.read = value;
    if (key == "wchar:") counts.written = value;
  }
#endif
  return counts;
}

// What reading /proc/self/io adds to the bytes read, found once. The count may grow by a digit or
// two between two readings, which io_slack allows for.
std::int64_t io_read_cost() {
  static const std::int64_t cost = [] {
    const io_counts first = read_io();
    return read_io().read - first.read;
  }();
  return cost;
}
constexpr std::int64_t io_slack = 64;

// "" when `read` bytes of an archive of `length` bytes, with `written` bytes written, are within
// the bound (plus `slack` for a count that includes reading the counts); otherwise the figures.
std::string read_bound_excess(std::int64_t length, std::int64_t read, std::int64_t written,
                              std::int64_t slack) {
  if (written < 0 || read <= read_bound_factor * length + written + slack) return "";
  return "read " + std::to_string(read) + " bytes of an archive of " + std::to_string(length) +
         " bytes, writing " + std::to_string(written);
}

// Calls the request's at_start now and its at_end when it goes, however the run ends.
class run_hooks {
 public:
  explicit run_hooks(const run_request& request) : at_end_(request.at_end) {
    if (request.at_start) request.at_start();
  }
  ~run_hooks() {
    if (at_end_) at_end_();
  }
  run_hooks(const run_hooks&) = delete;
  run_hooks& operator=(const run_hooks&) = delete;

 private:
  const std::function<void()>& at_end_;
};

// Empties `work` (made where it is missing) and puts `request.before` in it, runs
// `run(out, err, outcome)` there and reads back what the run left.
template <class Run>
run_outcome run_in(const fs::path& work, const run_request& request, Run run) {
  fs::create_directory(work);
  for (const fs::directory_entry& e : fs::directory_iterator(work)) fs::remove_all(e.path());
  make_tree(work, request.before);
  run_outcome outcome;
  std::ostringstream out;
  std::ostringstream err;
  {
    const working_directory inside(work);
    run(out, err, outcome);
  }
  outcome.out = out.str();
  outcome.err = err.str();
  outcome.files = tree(work);
  return outcome;
}

}  // namespace

std::string run_outcome::file(const std::string& name) const {
  const auto it = files.find(name);
  return it == files.end() ? "<absent>" : it->second;
}

run_directory::run_directory(std::string_view prefix)
    : dir_(prefix), work_(dir_.path() / "work"), archive_path_(dir_.path() / "in.dat") {}

run_outcome run_directory::extract(archive_source& archive, const run_request& request) {
  return run_in(work_, request, [&](std::ostream& out, std::ostream& err, run_outcome& outcome) {
    if (!request.bound_reads) {
      const run_hooks hooks(request);
      outcome.clean = extract_archive(archive, out, err, request.settings);
      return;
    }
    // Read through a counter: the reads of a memory archive are no system calls.
    counting_source counted(archive);
    const io_counts before = read_io();
    {
      const run_hooks hooks(request);
      outcome.clean = extract_archive(counted, out, err, request.settings);
    }
    const io_counts after = read_io();
    outcome.archive_bytes_read = counted.bytes();
    if (before.written >= 0) outcome.bytes_written = after.written - before.written;
    outcome.read_bound_excess =
        read_bound_excess(archive.length(), outcome.archive_bytes_read, outcome.bytes_written, 0);
  });
}

run_outcome run_directory::tool(std::string_view archive, const run_request& request) {
  write_file(archive_path_, archive);
  const std::string path = archive_path_.string();
  const char* argv[] = {"vostrel_dat", path.c_str()};
  return run_in(work_, request, [&](std::ostream& out, std::ostream& err, run_outcome& outcome) {
    if (request.bound_reads) io_read_cost();  // found before the run, not during it
    const io_counts before = request.bound_reads ? read_io() : io_counts{};
    {
      const run_hooks hooks(request);
      outcome.status = tool_main(2, argv, out, err, request.settings);
    }
    outcome.clean = outcome.status == exit_ok;
    if (!request.bound_reads || before.read < 0) return;
    // The file's reads are system calls, counted with every other read the process makes.
    const io_counts after = read_io();
    outcome.archive_bytes_read = after.read - before.read - io_read_cost();
    outcome.bytes_written = after.written - before.written;
    outcome.read_bound_excess =
        read_bound_excess(static_cast<std::int64_t>(archive.size()), outcome.archive_bytes_read,
                          outcome.bytes_written, io_slack);
  });
}

run_outcome extract_on_disk(memory_disk& disk, archive_source& archive,
                            const run_request& request) {
  disk.make_tree(request.before);
  run_outcome outcome;
  std::ostringstream out;
  std::ostringstream err;
  run_settings settings = request.settings;
  settings.disk = &disk;
  counting_source counted(archive);
  const std::uint64_t written_before = disk.counts().bytes_written;
  {
    const run_hooks hooks(request);
    outcome.clean = extract_archive(counted, out, err, settings);
  }
  outcome.out = out.str();
  outcome.err = err.str();
  outcome.files = disk.visible_tree();
  if (request.bound_reads) {
    outcome.archive_bytes_read = counted.bytes();
    outcome.bytes_written = static_cast<std::int64_t>(disk.counts().bytes_written - written_before);
    outcome.read_bound_excess =
        read_bound_excess(archive.length(), outcome.archive_bytes_read, outcome.bytes_written, 0);
  }
  return outcome;
}

run_outcome extract_in_process(archive_source& archive, const run_request& request) {
  run_directory dir;
  return dir.extract(archive, request);
}

run_outcome extract_in_process(const std::string& archive, const run_request& request) {
  memory_archive in_memory(byte_span(archive));
  return extract_in_process(in_memory, request);
}

run_outcome tool_in_process(std::string_view archive, const run_request& request) {
  run_directory dir;
  return dir.tool(archive, request);
}
