// libFuzzer target: runs the whole extraction in-process on the input as an archive, in a private
// working directory, and aborts when the outcome breaks one of the tool's guarantees:
//   - nothing is created or changed outside the working directory, not even through the symbolic
//     link "link" that stands in it and points at a directory beside it;
//   - the exit status, the console, every message and every file are what archive_model (a small
//     independent reading of the archive's layout, tests/archive_model.h) says they must be;
//   - the run reads no more of the archive than read_bound_factor times its length, plus what
//     it writes (see docs/testing-model.md for why that bound);
//   - no exception escapes.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "archive_model.h"
#include "file_tree.h"
#include "main.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

std::optional<scratch_dir> base;  // made once, removed when the fuzzer exits
fs::path base_dir;                // base's path: holds input.dat, work/ and outside/
fs::path work_dir;                // the tool's current directory while it runs
fs::path outside_dir;             // what work/link points at; must stay empty

[[noreturn]] void violation(const std::string& what) {
  std::cerr << "guarantee broken: " << what << std::endl;
  std::abort();
}

// Bytes the run may read from the archive: this many times its length, plus what it writes.
constexpr std::int64_t read_bound_factor = 4;

// The process's bytes read and written so far through system calls (/proc/self/io: rchar and
// wchar), copies the kernel makes between files included.
struct io_counts {
  std::int64_t read = 0;
  std::int64_t written = 0;
};

io_counts read_io() {
  std::ifstream in("/proc/self/io");
  io_counts counts;
  std::string key;
  std::int64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") counts.read = value;
    if (key == "wchar:") counts.written = value;
  }
  return counts;
}

// What reading /proc/self/io adds to the count of bytes read, found once; the count may grow by a
// digit or two in between, which io_digits allows for.
constexpr std::int64_t io_digits = 64;
std::int64_t io_read_cost = -1;

io_counts current_io() {
  if (io_read_cost < 0) {
    const io_counts first = read_io();
    io_read_cost = read_io().read - first.read;
  }
  return read_io();
}

bool has_parent_component(const std::string& name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

// A fingerprint of a path outside the working directory that a refused name points at. The tool
// creates only files, so an existing directory counts as unchanged (others may be using it).
std::string outside_state(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  if (S_ISDIR(st.st_mode)) return "directory";
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// Names the members report that would land outside the working directory if they were not
// refused.
std::vector<std::string> outside_targets(const model_outcome& outcome) {
  const std::string inside = work_dir.string() + "/";
  std::vector<std::string> targets;
  for (const model_line& line : outcome.err) {
    const std::string& name = line.name;
    if (!name.starts_with("/") && !has_parent_component(name)) continue;
    std::string target = (work_dir / name).lexically_normal().string();
    if (target.starts_with(inside) || target + "/" == inside) continue;  // checked by name below
    targets.push_back(std::move(target));
  }
  return targets;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  base.emplace("vostrel_fuzz");
  base_dir = base->path();
  work_dir = base_dir / "work";
  outside_dir = base_dir / "outside";
  fs::create_directory(work_dir);
  fs::create_directory(outside_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  const fs::path input = base_dir / "input.dat";
  write_file(input, archive);
  // One subdirectory, so names through an existing directory are reachable, and one link to a
  // directory outside, which names through it must never reach.
  fs::create_directory(work_dir / "sub");
  fs::create_directory_symlink("../outside", work_dir / "link");

  const std::map<std::string, std::string> before = {{"sub", "<dir>"}, {"link", "-> ../outside"}};
  const model_outcome want = model_extract(archive, before);
  const std::vector<std::string> targets = outside_targets(want);
  std::vector<std::string> outside_before;
  outside_before.reserve(targets.size());
  for (const std::string& t : targets) outside_before.push_back(outside_state(t));

  std::ostringstream out;
  std::ostringstream err;
  const std::string in_path = input.string();
  int status = -1;
  // The run's working directory until the counts after it are taken.
  std::optional<working_directory> inside(std::in_place, work_dir);
  const io_counts io_before = current_io();
  try {
    const char* argv[] = {"vostrel_dat", in_path.c_str()};
    // Both ways of extracting: on one thread, and with workers filling files.
    status = tool_main(2, argv, out, err, run_settings{.threads = size % 2 == 0 ? 1 : 2});
  } catch (...) {
    violation("an exception escaped tool_main");
  }
  const io_counts io_after = current_io();
  inside.reset();

  const std::int64_t read = io_after.read - io_before.read - io_read_cost;
  const std::int64_t written = io_after.written - io_before.written;
  if (read > read_bound_factor * static_cast<std::int64_t>(size) + written + io_digits) {
    violation("read " + std::to_string(read) + " bytes of an archive of " + std::to_string(size) +
              " bytes, writing " + std::to_string(written));
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (outside_state(targets[i]) != outside_before[i]) violation("changed outside: " + targets[i]);
  }
  for (const auto& e : fs::directory_iterator(base_dir)) {
    const std::string n = e.path().filename().string();
    if (n != "work" && n != "input.dat" && n != "outside") {
      violation("created beside the working directory: " + n);
    }
  }
  if (!fs::is_empty(outside_dir)) violation("wrote through the link to outside/");

  const std::string difference =
      model_difference(want, status, out.str(), err.str(), tree(work_dir));
  if (!difference.empty()) violation("the run differs from the model: " + difference);

  std::error_code ignored;
  for (const auto& e : fs::directory_iterator(work_dir)) fs::remove_all(e.path(), ignored);
  return 0;
}
