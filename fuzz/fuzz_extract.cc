// libFuzzer target: extracts the input as an archive on the simulated disk (tests/memory_disk.h)
// three times, each on a fresh disk, and aborts when an outcome breaks one of the tool's
// guarantees. The working directory holds a subdirectory, a symbolic link to a directory outside
// and two files that members of their names replace; a run takes one thread for an input of even
// length and two for one of odd length, and a hash of the input chooses the rest: how the disk
// makes files (unnamed, under temporary names, or walking paths one component at a time), the
// fault of the second run and the cut of the third.
//
// 1. A clean run. The status, the console, every message and every file are what archive_model
//    (tests/archive_model.h, an independent reading of the archive's layout) says; the run reads
//    no more of the archive than read_bound_factor times its length plus the bytes the disk took
//    (see docs/testing-model.md); no exception escapes, no handle stays open, no temporary name
//    is left.
// 2. The run with one call failing: a call kind or any call, of one member, of the run's own
//    calls or of any, the k-th of those the clean run made, with one of the errors a disk gives,
//    once or from then on. Whatever fails: no exception escapes and no handle stays open; every
//    line on standard error is an error line, and standard output is the model's; every member
//    the run did not report holds what the model says; every name holds its old content or the
//    complete content of a member of that name; no temporary name is left unless the failure
//    persists.
// 3. The run with the power cut at a call chosen in the clean run's span (or after its end), and
//    the tree a reboot may show under the ordered or the weak persistence model, chosen by seed:
//    every name that existed before holds its old content or the complete content of a member of
//    that name (after a run that ended before the cut, what the run left); under the ordered
//    model, with unnamed files, at most one temporary name, holding a member's complete content.
//
// Not checked here: that nothing is written through the link to the directory outside. The
// simulated disk has no outside: its root is the working directory, whose ".." is itself, and it
// follows no link (open_beneath answers ELOOP and open_component ENOTDIR at one). A name that
// escaped would land inside as a name the model does not have, which the first run catches; the
// process tests (tests/tool_test.cc) keep the guarantee on a real directory with a real outside.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive_model.h"
#include "archive_sources.h"
#include "in_process_run.h"
#include "memory_disk.h"
#include "system_resources.h"

namespace {

// What the working directory holds before every run.
const disk_tree& starting_tree() {
  static const disk_tree tree = {
      {"a", "old a"},
      {"link", "-> ../outside"},
      {"sub", "<dir>"},
      {"sub/x", "old x"},
  };
  return tree;
}

// The line tool_main prints after extract_archive returns: the model's standard output ends with
// it, a run of extract_archive's does not.
constexpr std::string_view finished_line = "finished\n";

[[noreturn]] void violation(std::string_view run, const std::string& what) {
  std::cerr << "guarantee broken in the " << run << ": " << what << std::endl;
  std::abort();
}

// splitmix64 over a hash of the input: the same choices for an input on every run.
class choices {
 public:
  explicit choices(std::span<const std::uint8_t> input) {
    std::uint64_t h = 0xcbf29ce484222325u;  // FNV-1a
    for (const std::uint8_t byte : input) h = (h ^ byte) * 0x100000001b3u;
    state_ = h;
  }
  std::uint64_t next() {
    std::uint64_t x = (state_ += 0x9e3779b97f4a7c15u);
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
    return x ^ (x >> 31);
  }
  // A number below `bound`, which is not 0.
  std::uint64_t below(std::uint64_t bound) { return next() % bound; }

 private:
  std::uint64_t state_;
};

// How the disk makes files: each way takes another path through the output side.
enum class disk_setup : std::uint8_t { unnamed_files, temporary_names, no_unnamed_at_all, walking };
constexpr std::array<std::string_view, 4> setup_names = {"unnamed files", "unnamed files refused",
                                                         "no unnamed files at all", "paths walked"};

void set_up(memory_disk& disk, disk_setup setup) {
  switch (setup) {
    case disk_setup::unnamed_files:
      break;
    case disk_setup::temporary_names:
      disk.set_unnamed_files(memory_disk::unnamed_file_support::refused);
      break;
    case disk_setup::no_unnamed_at_all:
      disk.set_unnamed_files(memory_disk::unnamed_file_support::unknown_to_the_system);
      break;
    case disk_setup::walking:
      disk.set_open_beneath(false);
      break;
  }
}

// The system's resources, read once: a run on the simulated disk is sized by them as the tool
// is, without asking the system three times per input.
const system_resources& resources() {
  static const system_resources read = read_system_resources();
  return read;
}

run_outcome run_on(memory_disk& disk, std::span<const std::uint8_t> input, int threads,
                   bool bound_reads, std::string_view run) {
  memory_archive archive(input);
  static run_request request = [] {
    run_request r;
    r.before = starting_tree();
    r.settings.resources = resources();
    return r;
  }();
  request.settings.threads = threads;
  request.bound_reads = bound_reads;
  try {
    return extract_on_disk(disk, archive, request);
  } catch (...) {
    violation(run, "an exception escaped the run");
  }
}

void check_nothing_held(const memory_disk& disk, std::string_view run) {
  if (!disk.open_handles().empty()) {
    violation(run, std::to_string(disk.open_handles().size()) + " handles left open");
  }
}

// The members a run reported as failed: those with a line other than the one that says the
// archive ends inside the member, after which the member's file is made all the same.
std::set<std::int64_t> reported_members(std::string_view err) {
  constexpr std::string_view opening = "error: member ";
  constexpr std::string_view cut_short = "\": the archive ends inside the member: ";
  std::set<std::int64_t> reported;
  while (!err.empty()) {
    const std::size_t end = err.find('\n');
    const std::string_view line = err.substr(0, end);
    err.remove_prefix(end == std::string_view::npos ? err.size() : end + 1);
    if (!line.starts_with(opening) || line.find(cut_short) != std::string_view::npos) continue;
    std::int64_t index = 0;
    for (std::size_t i = opening.size(); i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
      index = index * 10 + (line[i] - '0');
    reported.insert(index);
  }
  return reported;
}

// Whether `content` is what `path` held before the run or a member of that name makes.
bool old_or_complete(const model_outcome& want, const std::string& path,
                     const std::string& content) {
  const auto old = starting_tree().find(path);
  if (old != starting_tree().end() && old->second == content) return true;
  for (const model_file& f : want.files) {
    if (f.path == path && f.bytes == content) return true;
  }
  return false;
}

// "" when a run that met an injected failure kept what holds whatever fails; otherwise the first
// finding.
std::string failed_run_findings(const model_outcome& want, const run_outcome& r,
                                bool failure_persists) {
  if (r.out.size() + finished_line.size() != want.out.size() || !want.out.starts_with(r.out)) {
    return "standard output:\n" + r.out + "the model says:\n" + want.out;
  }
  if (!r.err.empty() && !r.err.ends_with('\n')) return "standard error ends inside a line";
  // A line of the run's own (the working directory can't be opened) may come before any member
  // is made: then a name may hold its old content where the model has a member's.
  bool run_failed = false;
  for (std::size_t at = 0; at < r.err.size(); at = r.err.find('\n', at) + 1) {
    const std::string_view line = std::string_view(r.err).substr(at, r.err.find('\n', at) - at);
    if (!line.starts_with("error: ")) return "not an error line: " + std::string(line);
    if (line.starts_with("error: member ")) continue;
    bool models = false;
    for (const model_line& l : want.err) models = models || (!l.about_member && l.text == line);
    run_failed = run_failed || !models;
  }
  if (!run_failed) {
    // Each name a member makes holds the last of its members the run did not report, or what it
    // held before when the run reported them all. Where the failure persists, removing what a
    // reported member left fails too: a member reported after that one may have left its
    // complete content.
    struct name_outcome {
      std::optional<std::string> expected;
      std::vector<const std::string*> left_by_reported;
    };
    const std::set<std::int64_t> reported = reported_members(r.err);
    std::map<std::string, name_outcome> names;
    for (const model_file& f : want.files) {
      const auto [at, fresh] = names.try_emplace(f.path);
      name_outcome& name = at->second;
      if (fresh) {
        if (const auto old = starting_tree().find(f.path); old != starting_tree().end())
          name.expected = old->second;
      }
      if (!reported.contains(f.index)) {
        name.expected = f.bytes;
        name.left_by_reported.clear();
      } else if (failure_persists) {
        name.left_by_reported.push_back(&f.bytes);
      }
    }
    for (const auto& [path, name] : names) {
      const auto found = r.files.find(path);
      const std::optional<std::string> got =
          found == r.files.end() ? std::nullopt : std::optional<std::string>(found->second);
      if (got == name.expected) continue;
      bool left = false;
      for (const std::string* bytes : name.left_by_reported) left = left || (got && *got == *bytes);
      if (!left) {
        return path + " holds " + (got ? std::to_string(got->size()) + " bytes" : "nothing") +
               ", expected " +
               (name.expected ? std::to_string(name.expected->size()) + " bytes" : "nothing");
      }
    }
  }
  for (const auto& [path, content] : starting_tree()) {
    if (!r.files.contains(path)) return "gone: " + path;
  }
  const std::vector<std::string> temps = temporary_names(r.files);
  if (!temps.empty() && !failure_persists) return "temporary name left: " + temps.front();
  const std::set<std::string> temporary(temps.begin(), temps.end());
  for (const auto& [path, content] : r.files) {
    if (!temporary.contains(path) && !old_or_complete(want, path, content)) {
      return path + " holds " + std::to_string(content.size()) + " bytes of no member's";
    }
  }
  return "";
}

// "" when a tree a reboot shows is one the promises allow; otherwise the first finding. With
// `run_ended`, the power went only after the run, which left `visible`. Without unnamed files
// every waiting file and every write is under a temporary name, so a cut may leave several, and
// part of a member in one.
std::string after_cut_findings(const model_outcome& want, const disk_tree& tree,
                               const disk_tree& visible, bool run_ended, bool unnamed,
                               persistence_model model) {
  for (const auto& [path, content] : starting_tree()) {
    const auto found = tree.find(path);
    if (found == tree.end()) return "gone: " + path;
    if (run_ended) {
      const auto left = visible.find(path);
      if (left == visible.end() || found->second != left->second) {
        return path + " is not what the run left";
      }
    } else if (!old_or_complete(want, path, found->second)) {
      return path + " holds " + std::to_string(found->second.size()) + " other bytes";
    }
  }
  if (!unnamed) return "";
  const std::vector<std::string> temps = temporary_names(tree);
  if (run_ended && !temps.empty()) return "temporary name after the run: " + temps.front();
  if (model == persistence_model::ordered && temps.size() > 1) {
    return std::to_string(temps.size()) + " temporary names";
  }
  for (const std::string& temp : temps) {
    bool complete = false;
    for (const auto* list : {&want.files, &want.unplaced}) {
      for (const model_file& f : *list) complete = complete || f.bytes == tree.at(temp);
    }
    if (!complete) return temp + " holds part of a member";
  }
  return "";
}

constexpr std::array<int, 8> injected_errors = {ENOSPC, EDQUOT, EIO,    EMFILE,
                                                ENFILE, EFBIG,  EACCES, EEXIST};

// A fault among the calls the clean run made on `clean`.
disk_fault choose_fault(choices& pick, const model_outcome& want, const memory_disk& clean) {
  disk_fault fault;
  fault.error = injected_errors[pick.below(injected_errors.size())];
  fault.persistent = pick.below(2) == 0;
  call_counts made = clean.counts();
  const std::uint64_t whose = pick.below(4);
  if (whose == 1) {
    fault.member = -1;
  } else if (whose >= 2 && !want.files.empty()) {
    fault.member = want.files[pick.below(want.files.size())].index;
  }
  if (fault.member) made = clean.counts_for(*fault.member);
  std::vector<call_kind> kinds;
  for (std::size_t k = 0; k < call_kind_count; ++k) {
    if (made.calls[k] > 0) kinds.push_back(static_cast<call_kind>(k));
  }
  std::uint64_t calls = made.total();
  if (!kinds.empty() && pick.below(4) != 0) {
    fault.kind = kinds[pick.below(kinds.size())];
    calls = made[*fault.kind];
  }
  fault.nth = 1 + pick.below(std::max<std::uint64_t>(calls, 1));
  return fault;
}

std::string describe(const disk_fault& f) {
  return std::string(f.kind ? name_of(*f.kind) : "any call") + " " + std::to_string(f.nth) +
         (f.member ? " of member " + std::to_string(*f.member) : "") + ", errno " +
         std::to_string(f.error) + (f.persistent ? " from then on" : " once");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  const int threads = size % 2 == 0 ? 1 : 2;
  choices pick(input);
  const auto setup = static_cast<disk_setup>(pick.below(4));
  const model_outcome want = model_extract(archive, starting_tree());

  memory_disk clean;
  set_up(clean, setup);
  {
    constexpr std::string_view run = "clean run";
    const run_outcome r = run_on(clean, input, threads, true, run);
    check_nothing_held(clean, run);
    if (!r.read_bound_excess.empty()) violation(run, r.read_bound_excess);
    const std::vector<std::string> temps = temporary_names(r.files);
    if (!temps.empty()) violation(run, "temporary name left: " + temps.front());
    // model_difference compares exit statuses: a clean extraction is tool_main's 0, any other 2.
    const std::string difference =
        model_difference(want, r.clean ? 0 : 2, r.out + std::string(finished_line), r.err, r.files);
    if (!difference.empty()) violation(run, "the run differs from the model: " + difference);
  }
  // A run that made no call has nothing to fail and nothing a cut could lose.
  if (clean.calls_made() == 0) return 0;
  const std::string how = ", " + std::to_string(threads) + " thread(s), " +
                          std::string(setup_names[static_cast<std::size_t>(setup)]);

  {
    const disk_fault fault = choose_fault(pick, want, clean);
    memory_disk disk;
    set_up(disk, setup);
    disk.add_fault(fault);
    const std::string run = "run with " + describe(fault) + how;
    const run_outcome r = run_on(disk, input, threads, false, run);
    check_nothing_held(disk, run);
    const std::string findings = failed_run_findings(want, r, fault.persistent);
    if (!findings.empty()) violation(run, findings + "\n" + r.err);
  }

  {
    const std::uint64_t cut = 1 + pick.below(clean.calls_made() + 1);  // the last: after the run
    const auto model = pick.below(2) == 0 ? persistence_model::ordered : persistence_model::weak;
    const std::uint64_t seed = pick.next();
    memory_disk disk;
    set_up(disk, setup);
    disk.cut_power_at(cut);
    const std::string run = "run cut at call " + std::to_string(cut) + " of " +
                            std::to_string(clean.calls_made()) + ", " +
                            (model == persistence_model::ordered ? "ordered" : "weak") + " seed " +
                            std::to_string(seed) + how;
    const run_outcome r = run_on(disk, input, threads, false, run);
    check_nothing_held(disk, run);
    const bool unnamed = setup == disk_setup::unnamed_files || setup == disk_setup::walking;
    const std::string findings = after_cut_findings(want, disk.after_cut(model, seed), r.files,
                                                    !disk.power_is_cut(), unnamed, model);
    if (!findings.empty()) violation(run, findings);
  }
  return 0;
}
