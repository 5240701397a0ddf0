// libFuzzer target: runs the whole tool in-process (tests/in_process_run.h) on the input as an
// archive file, in a private working directory, and aborts when the outcome breaks one of the
// tool's guarantees:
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
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive_model.h"
#include "in_process_run.h"

namespace fs = std::filesystem;

namespace {

// Made once and removed when the fuzzer exits: holds the archive file in.dat, the working
// directory work/ and outside/, which work/link points at and which must stay empty.
std::optional<run_directory> place;
fs::path outside_dir;

[[noreturn]] void violation(const std::string& what) {
  std::cerr << "guarantee broken: " << what << std::endl;
  std::abort();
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
  const std::string inside = place->work().string() + "/";
  std::vector<std::string> targets;
  for (const model_line& line : outcome.err) {
    const std::string& name = line.name;
    if (!name.starts_with("/") && !has_parent_component(name)) continue;
    std::string target = (place->work() / name).lexically_normal().string();
    if (target.starts_with(inside) || target + "/" == inside) continue;  // checked by name below
    targets.push_back(std::move(target));
  }
  return targets;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  place.emplace("vostrel_fuzz");
  outside_dir = place->root() / "outside";
  fs::create_directory(outside_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  // One subdirectory, so names through an existing directory are reachable, and one link to a
  // directory outside, which names through it must never reach.
  const std::map<std::string, std::string> before = {{"sub", "<dir>"}, {"link", "-> ../outside"}};
  const model_outcome want = model_extract(archive, before);
  const std::vector<std::string> targets = outside_targets(want);
  std::vector<std::string> outside_before;
  outside_before.reserve(targets.size());
  for (const std::string& t : targets) outside_before.push_back(outside_state(t));

  run_outcome run;
  try {
    // Both ways of extracting: on one thread, and with workers filling files.
    run = place->tool(
        archive,
        {.settings = {.threads = size % 2 == 0 ? 1 : 2}, .before = before, .bound_reads = true});
  } catch (...) {
    violation("an exception escaped the run");
  }

  if (!run.read_bound_excess.empty()) violation(run.read_bound_excess);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (outside_state(targets[i]) != outside_before[i]) violation("changed outside: " + targets[i]);
  }
  for (const auto& e : fs::directory_iterator(place->root())) {
    const fs::path& p = e.path();
    if (p != place->work() && p != place->archive_path() && p != outside_dir) {
      violation("created beside the working directory: " + p.filename().string());
    }
  }
  if (!fs::is_empty(outside_dir)) violation("wrote through the link to outside/");

  const std::string difference = model_difference(want, run.status, run.out, run.err, run.files);
  if (!difference.empty()) violation("the run differs from the model: " + difference);
  return 0;
}
