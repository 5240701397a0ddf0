// Files that replace existing names wait for one sync of their batch before they are renamed
// (docs/safety.md, "Durability"). These cases weigh what the waiting costs at its edges, where a
// stranger's archive or the world decides: lines held behind a waiting file, members that fail
// behind one, an address-space or descriptor limit while files wait, and SIGKILL while they wait.
//
// POSIX only, and only against the tool as shipped: they compare one CPU with two themselves or
// are too heavy to run twice, and the sanitizers' runtimes change what they measure.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive_writer.h"
#include "child_process.h"
#include "env_number.h"
#include "file_system.h"
#include "file_tree.h"
#include "tool_command.h"

namespace fs = std::filesystem;

namespace {

// Why a case can't run against the tool under test, or "" when it can. `under_sanitizers`: why
// the case can't run in the sanitized builds, or nullptr when it can.
std::string reason_to_skip([[maybe_unused]] const char* under_sanitizers) {
  if (testing_windows_build()) {
    return "POSIX only: limits, signals and strace would act on wine, not on the Windows build";
  }
  if (testing_sequential_build()) {
    return "run against the tool as shipped only: the case compares one CPU with two itself, or "
           "is too heavy to run twice";
  }
#if defined(__SANITIZE_ADDRESS__) || defined(VOSTREL_SANITIZED)
  if (under_sanitizers != nullptr) return under_sanitizers;
#endif
  return "";
}

#define SKIP_UNLESS_RUNNABLE(under_sanitizers)                                    \
  do {                                                                            \
    if (const std::string why = reason_to_skip(under_sanitizers); !why.empty()) { \
      GTEST_SKIP() << why;                                                        \
    }                                                                             \
  } while (false)

constexpr const char* measures_memory =
    "the sanitizers' runtimes take more memory and address space than is measured here";
constexpr const char* too_slow = "too slow under the sanitizers";
constexpr const char* needs_descriptors = "the sanitizers' runtimes need descriptors of their own";

bool is_temporary_name(const std::string& path) {
  return fs::path(path).filename().string().starts_with(".vostrel_dat-");
}

// The temporary names among the names of `found`, a tree().
std::vector<std::string> temporary_names(const std::map<std::string, std::string>& found) {
  std::vector<std::string> names;
  for (const auto& [name, content] : found) {
    if (is_temporary_name(name)) names.push_back(name);
  }
  return names;
}

// The number of lines in `text`, and its first and last line (with their newlines).
std::size_t line_count(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count(text, '\n'));
}

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n') + 1); }

std::string_view last_line(std::string_view text) {
  if (text.size() < 2) return text;
  return text.substr(text.rfind('\n', text.size() - 2) + 1);
}

// Writes an archive to `path` a piece at a time: `count` records, record i being `record(i)`,
// then the data area `data`; a million records need no million test_members.
void write_archive(const fs::path& path, std::int32_t count,
                   const std::function<std::string(std::int32_t)>& record,
                   const std::string& data) {
  std::ofstream file(path, std::ios::binary);
  file << "vostrel test" << u32le(static_cast<std::uint32_t>(count));
  std::string chunk;
  for (std::int32_t i = 0; i < count; ++i) {
    chunk += record(i);
    if (chunk.size() >= (std::size_t{1} << 20)) {
      file << chunk;
      chunk.clear();
    }
  }
  file << chunk << data;
  ASSERT_TRUE(file.good()) << "can't write " << path;
}

// --- Lines held behind a waiting replacement -----------------------------------------------

// One member replaces an existing file, then a stranger's archive has as many records with a
// negative size as it likes, then ten good members. Each record is an error line, and while the
// replacement waits for its batch the lines behind it wait too: they must be let go of as they
// grow, not held until the end. A million such lines once took 277 MB; under an address space of
// 64 MiB, 200,000 of them ended the run with "error: out of memory" after 131,072 lines, the ten
// good members never extracted.
struct held_lines_case {
  std::string title;
  std::int32_t failing_records;
  std::optional<unsigned long> address_space_limit;
};

void PrintTo(const held_lines_case& c, std::ostream* os) { *os << c.title; }

class HeldLines : public testing::TestWithParam<held_lines_case> {};

TEST_P(HeldLines, StayBoundedAndEveryLineAndMemberComesOut) {
  SKIP_UNLESS_RUNNABLE(measures_memory);
  if (!fs::exists("/usr/bin/time")) GTEST_SKIP() << "needs GNU time to measure the peak memory";
  const held_lines_case& c = GetParam();
  constexpr std::int32_t good_members = 10;
  const std::int32_t count = c.failing_records + good_members + 1;
  const std::string replacement = "the member that replaces an existing file";
  std::string data = replacement;
  std::map<std::string, std::string> expected = {{"old", replacement}};
  std::vector<std::int32_t> good_offsets;
  for (int k = 0; k < good_members; ++k) {
    const std::string name = "good" + std::to_string(k);
    good_offsets.push_back(static_cast<std::int32_t>(data.size()));
    expected[name] = filler(100 + static_cast<std::size_t>(k), static_cast<char>('a' + k));
    data += expected[name];
  }
  scratch_dir root;
  write_archive(
      root.path() / "in.dat", count,
      [&](std::int32_t i) {
        if (i == 0)
          return directory_record("old", 0, static_cast<std::int32_t>(replacement.size()));
        if (i <= c.failing_records) return directory_record("bad", 0, -1);
        const int k = i - c.failing_records - 1;
        return directory_record("good" + std::to_string(k),
                                good_offsets[static_cast<std::size_t>(k)],
                                static_cast<std::int32_t>(100 + k));
      },
      data);
  if (HasFatalFailure()) return;
  data.clear();
  const fs::path work = make_directory_tree(root.path(), "work", {{"old", "old content"}});

  const auto start = std::chrono::steady_clock::now();
  const child_result r =
      run_child(tool_command({(root.path() / "in.dat").string()}),
                {.cwd = work, .address_space_limit = c.address_space_limit, .peak_memory = true});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::cout << "held lines, " << c.title << ": peak RSS " << r.max_rss_kib << " KiB, " << std::fixed
            << std::setprecision(2) << seconds << " s\n";
  EXPECT_EQ(r.status, 2);
  EXPECT_LT(r.max_rss_kib, 16 * 1024) << "KiB at the run's peak";
  EXPECT_EQ(r.out, "number of files: " + std::to_string(count) + "\nfinished\n");
  EXPECT_EQ(r.err.find("out of memory"), std::string::npos) << last_line(r.err);
  EXPECT_EQ(line_count(r.err), static_cast<std::size_t>(c.failing_records))
      << "the last line: " << last_line(r.err);
  EXPECT_EQ(first_line(r.err), "error: member 1 \"bad\": negative size -1\n");
  EXPECT_EQ(last_line(r.err),
            "error: member " + std::to_string(c.failing_records) + " \"bad\": negative size -1\n");
  EXPECT_EQ(tree_difference(tree(work), expected), "");
}

INSTANTIATE_TEST_SUITE_P(Replacement, HeldLines,
                         testing::Values(held_lines_case{"a_million_lines", 1000000, std::nullopt},
                                         held_lines_case{"address_space_64_MiB", 200000,
                                                         64ul << 20}),
                         [](const auto& info) { return info.param.title; });

// Runs the tool over `archive` in `work` under strace, which writes the calls `trace` names (an
// strace -e expression) to `log`. Stopping only at the traced calls (--seccomp-bpf) keeps the run
// near its own speed; LeakSanitizer, in a sanitized build, can't work under ptrace.
child_result run_traced(const fs::path& strace, const fs::path& archive, const fs::path& work,
                        const fs::path& log, const std::string& trace) {
  std::vector<std::string> argv = tool_command({archive.string()});
  argv.insert(argv.begin(),
              {strace.string(), "-f", "-qq", "--seccomp-bpf", "-o", log.string(), "-e", trace});
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string no_leak_check = std::string("ASAN_OPTIONS=") +
                                    (asan != nullptr ? std::string(asan) + ":" : "") +
                                    "detect_leaks=0";
  return run_child(argv, {.cwd = work, .environment = {no_leak_check}});
}

// --- Syncs -----------------------------------------------------------------------------------

// A failed member behind a waiting replacement must not cost a sync of its own: a batch is synced
// when it is full, when its held lines force it, and at the end. 16,000 pairs of `a` (each after
// the first replacing the one before) and `./` (which fails: a name can't end in '/') once took
// 31,998 syncfs calls. The batch size is the tool's own choice (it follows the descriptors free),
// so it is read from the run: the most temporary names renamed between two syncs.
TEST(SyncStorm, FailingMembersCostNoSyncOfTheirOwn) {
  SKIP_UNLESS_RUNNABLE(nullptr);
  const fs::path strace = "/usr/bin/strace";
  if (!fs::exists(strace)) GTEST_SKIP() << "needs strace to count the syncs";
  constexpr int pairs = 16000;
  std::vector<test_member> members;
  members.reserve(2 * static_cast<std::size_t>(pairs));
  for (int i = 0; i < pairs; ++i) {
    members.push_back({"a", std::to_string(i)});
    members.push_back({"./", "x"});
  }
  scratch_dir root;
  write_file(root.path() / "in.dat", make_archive(members));
  members.clear();
  const fs::path work = make_directory_tree(root.path(), "work", {});
  const fs::path log = root.path() / "calls";
  const auto start = std::chrono::steady_clock::now();
  const child_result r =
      run_traced(strace, root.path() / "in.dat", work, log, "trace=syncfs,renameat,renameat2");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(line_count(r.err), static_cast<std::size_t>(pairs)) << last_line(r.err);
  EXPECT_EQ(first_line(r.err), "error: member 1 \"./\": can't create the file: Is a directory\n");
  EXPECT_EQ(tree_difference(tree(work), {{"a", std::to_string(pairs - 1)}}), "");
  std::istringstream calls(read_file(log));
  long syncs = 0;
  long renames = 0;
  long largest_batch = 0;
  for (std::string line; std::getline(calls, line);) {
    if (line.find("syncfs(") != std::string::npos) {
      ++syncs;
      renames = 0;
    } else if (line.find("rename") != std::string::npos &&
               line.find("\".vostrel_dat-") != std::string::npos) {
      largest_batch = std::max(largest_batch, ++renames);
    }
  }
  std::cout << "sync storm: " << syncs << " syncfs calls, the largest batch " << largest_batch
            << " files, " << std::fixed << std::setprecision(2) << seconds << " s under strace\n";
  ASSERT_GT(largest_batch, 0) << "no temporary name was renamed over `a`";
  EXPECT_LE(syncs, (pairs + largest_batch - 1) / largest_batch + 2)
      << "syncfs calls with batches of up to " << largest_batch << " files";
}

// A refusal is final: a member whose path passes through a symbolic link is refused once, ahead of
// its turn or at it, and never made again once the waiting replacements are in place. 200 pairs
// of `a` (each after the first replacing the one before) and `link/x`, `link` a link to a
// directory: one openat2 per refused member, and no sync of its own. Once, each refused member
// resolved its path three times and flushed the batch: a sync per refusal.
TEST(Refusals, AreNeverTriedAgain) {
  SKIP_UNLESS_RUNNABLE(nullptr);
  const fs::path strace = "/usr/bin/strace";
  if (!fs::exists(strace)) GTEST_SKIP() << "needs strace to count the calls";
  constexpr int pairs = 200;
  std::vector<test_member> members;
  for (int i = 0; i < pairs; ++i) {
    members.push_back({"a", std::to_string(i)});
    members.push_back({"link/x", "x"});
  }
  scratch_dir root;
  write_file(root.path() / "in.dat", make_archive(members));
  const fs::path work =
      make_directory_tree(root.path(), "work", {{"a", "old"}, {"target", "<dir>"}});
  if (!has_symlinks(work)) GTEST_SKIP() << "the file system here has no symbolic links";
  fs::create_directory_symlink("target", work / "link");
  const fs::path log = root.path() / "calls";
  const child_result r =
      run_traced(strace, root.path() / "in.dat", work, log, "trace=syncfs,openat2,openat");

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(line_count(r.err), static_cast<std::size_t>(pairs)) << last_line(r.err);
  EXPECT_EQ(first_line(r.err),
            "error: member 1 \"link/x\": the name passes through a symbolic link; not "
            "extracted\n");
  std::istringstream calls(read_file(log));
  long syncs = 0;
  long resolved = 0;
  for (std::string line; std::getline(calls, line);) {
    if (line.find("syncfs(") != std::string::npos) ++syncs;
    // The path resolved by openat2, or, where the kernel lacks it, walked a component at a time.
    const bool by_openat2 = line.find("openat2(") != std::string::npos &&
                            line.find("\"link/\"") != std::string::npos &&
                            line.find("ENOSYS") == std::string::npos;
    const bool by_walking = line.find("openat(") != std::string::npos &&
                            line.find("\"link\"") != std::string::npos &&
                            line.find("O_PATH") != std::string::npos;
    if (by_openat2 || by_walking) ++resolved;
  }
  EXPECT_EQ(resolved, pairs) << "the refused members' paths were resolved more than once each";
  EXPECT_LE(syncs, 3) << "refused members cost syncs of their own";
  EXPECT_EQ(read_file(work / "a"), std::to_string(pairs - 1));
}

// --- Out of address space while files wait -------------------------------------------------

// 1,500 existing names extracted again under address-space limits (ulimit -v) around where the
// run begins to fit: wherever the memory runs out, the run reports it and ends with status 0, 1
// or 2, never killed by a signal, and leaves no temporary name. Once, a failed allocation
// unwinding through the waiting batch renamed and printed from its destructor and ended in
// std::terminate (status 134), leaving up to 958 temporary names. And where memory is so short
// that the C++ runtime can't allocate even the exception for a failed allocation, it used to end
// the run in std::terminate too ("terminate called without an active exception"); the sweep
// starts below where the tool can be loaded at all, which differs from machine to machine, so it
// passes through that narrow band wherever it lies.
TEST(AddressSpaceSweep, AReExtractionEndsWithAStatusAndNoTemporaryName) {
  SKIP_UNLESS_RUNNABLE(measures_memory);
  constexpr int member_count = 1500;
  std::vector<test_member> members;
  std::map<std::string, std::string> before;
  members.reserve(member_count);
  for (int i = 0; i < member_count; ++i) {
    const std::string name = "m" + std::to_string(i);
    members.push_back({name, filler(200, static_cast<char>('a' + i % 26))});
    before[name] = "old " + name;
  }
  scratch_dir root;
  write_file(root.path() / "in.dat", make_archive(members));
  // Every run replaces what the one before left, old or new: each is a re-extraction.
  const fs::path work = make_directory_tree(root.path(), "work", before);

  std::ostringstream summary;
  int started = 0;
  int clean_in_a_row = 0;  // past a few clean runs in a row, memory is no longer short
  for (unsigned long kib = 5120; kib <= 9216 && clean_in_a_row < 4; kib += 32) {
    const child_result r = run_child(tool_command({(root.path() / "in.dat").string()}),
                                     {.cwd = work, .address_space_limit = kib << 10});
    const std::vector<std::string> left = temporary_names(tree(work));
    summary << " " << kib << ":" << r.status;
    // The tool could not even be loaded into so little: status 127, and at most the loader's
    // complaint ("error while loading shared libraries", "cannot allocate TLS data structures").
    // Where that ends depends on the machine's libraries, and an instrumented build, such as the
    // coverage build, is larger.
    if (r.status == 127 && r.out.empty() && r.err.find("error: ") == std::string::npos &&
        left.empty()) {
      continue;
    }
    ++started;
    EXPECT_EQ(r.term_signal, 0) << "at " << kib << " KiB: " << r.err.substr(0, 300);
    EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2)
        << "at " << kib << " KiB, status " << r.status;
    EXPECT_TRUE(left.empty()) << "at " << kib << " KiB, " << left.size()
                              << " temporary names, the first " << left.front();
    for (const std::string& name : left) fs::remove(work / name);
    clean_in_a_row = r.status == 0 ? clean_in_a_row + 1 : 0;
  }
  std::cout << "address-space sweep, KiB:status:" << summary.str() << "\n";
  if (started == 0) GTEST_SKIP() << "this build of the tool can't be loaded under these limits";
}

// --- SIGKILL while files wait ----------------------------------------------------------------

// A re-extraction of 4,000 members over names that all exist, killed with SIGKILL at seeded
// instants of a clean run's time. After each kill every name holds its old content or its
// member's complete content, and at most one temporary name is left, holding a complete member:
// a file that waits for its batch waits unnamed, and gets a temporary name only for its own
// rename. Once, the whole batch waited under temporary names, and every kill left hundreds.
// Two archives of the same names take turns over one directory, so every run replaces names
// whose content differs from its own without the cost of making 4,000 files again.
//
// VOSTREL_KILL_RUNS sets the number of kills (12 by default; run 100 locally, say) and
// VOSTREL_KILL_SEED the seed of the instants (1); a failure names both. Part of Interruption, whose
// cases have a longer time limit under ctest: each run waits for its syncs on a busy disk.
TEST(Interruption, SigkillDuringAReExtractionLeavesAtMostOneTemporaryName) {
  SKIP_UNLESS_RUNNABLE(too_slow);
  const std::optional<std::uint64_t> runs = env_number("VOSTREL_KILL_RUNS", 12);
  const std::optional<std::uint64_t> seed = env_number("VOSTREL_KILL_SEED", 1);
  ASSERT_TRUE(runs && seed) << "VOSTREL_KILL_RUNS and VOSTREL_KILL_SEED take whole numbers";
  constexpr int member_count = 4000;
  scratch_dir root;
  std::map<std::string, std::string> old_content;
  std::array<std::map<std::string, std::string>, 2> contents;  // each archive's files
  std::array<std::vector<std::string>, 2> argvs;
  for (std::size_t a = 0; a < 2; ++a) {
    std::vector<test_member> members;
    members.reserve(member_count);
    for (int i = 0; i < member_count; ++i) {
      const std::string name = "m" + std::to_string(i);
      members.push_back({name, (a == 0 ? "first " : "second ") + name +
                                   filler(200, static_cast<char>('a' + i % 26))});
      contents[a][name] = members.back().data;
      old_content[name] = "old " + name;
    }
    const fs::path archive = root.path() / ("in" + std::to_string(a) + ".dat");
    write_file(archive, make_archive(members));
    argvs[a] = tool_command({archive.string()});
  }
  const fs::path work = make_directory_tree(root.path(), "work", old_content);
  using clock = std::chrono::steady_clock;

  // Two clean runs: the first over the old files, the second, timed, sets the time scale of the
  // instants (the first also pays for writing out the files just made for it).
  std::chrono::steady_clock::duration run_time{};
  for (const std::size_t a : {0, 1}) {
    const auto clean_start = clock::now();
    const child_result whole = run_child(argvs[a], {.cwd = work});
    run_time = clock::now() - clean_start;
    ASSERT_EQ(whole.status, 0) << whole.err.substr(0, 2000);
    ASSERT_EQ(tree_difference(tree(work), contents[a]), "");
  }

  // Where the file system has no unnamed files, every member is written under a temporary name,
  // which a kill may leave holding part of a member: only the members' names are checked there.
  const bool unnamed = has_unnamed_files(work);
  std::mt19937_64 random(*seed);
  std::size_t most_left = 0;
  int killed = 0;
  for (std::uint64_t run = 0; run < *runs; ++run) {
    const std::size_t a = run % 2;
    // From the 53 high bits, so the same seed gives the same instants with any standard library.
    const double part = static_cast<double>(random() >> 11) * 0x1p-53;
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(run_time * part);
    const std::map<std::string, std::string> before = tree(work);
    child_process child(argvs[a], {.cwd = work});
    std::optional<child_result> r = child.wait_for(delay);
    if (!r) {
      child.send(SIGKILL);
      r = child.wait();
    }
    if (r->term_signal == SIGKILL) ++killed;

    std::map<std::string, std::string> found = tree(work);
    std::ostringstream problems;
    for (const auto& [name, complete] : contents[a]) {
      const auto it = found.find(name);
      if (it == found.end()) {
        problems << name << ": missing\n";
      } else if (it->second != before.at(name) && it->second != complete) {
        problems << name << ": " << it->second.size() << " bytes, neither old nor complete\n";
      }
      found.erase(name);
    }
    const std::vector<std::string> left = temporary_names(found);
    most_left = std::max(most_left, left.size());
    if (unnamed && left.size() > 1) problems << left.size() << " temporary names left\n";
    for (const std::string& name : left) {
      const std::string& content = found.at(name);
      const bool a_member = std::ranges::any_of(
          contents[a], [&content](const auto& entry) { return entry.second == content; });
      if (unnamed && !a_member) {
        problems << name << ": " << content.size() << " bytes, no member's complete content\n";
      }
      found.erase(name);
      fs::remove(work / name);
    }
    for (const auto& [name, content] : found) problems << "stray name " << name << "\n";
    if (!problems.str().empty()) {
      ADD_FAILURE() << "seed " << *seed << ", run " << run << ": SIGKILL after " << delay.count()
                    << " ms (" << std::fixed << std::setprecision(2) << part << " of a clean run), "
                    << (r->term_signal == SIGKILL ? "killed"
                                                  : "status " + std::to_string(r->status))
                    << ":\n"
                    << problems.str().substr(0, 2000);
    }
  }
  std::cout << "kill during re-extraction: seed " << *seed << ", " << *runs << " runs, " << killed
            << " killed, a clean run " << std::fixed << std::setprecision(1)
            << std::chrono::duration<double, std::milli>(run_time).count() << " ms; at most "
            << most_left << " temporary names after a run\n";
  if (!unnamed) {
    note_adapted(
        "no unnamed files here: every member is written under a temporary name, which SIGKILL "
        "may leave; only the members' names were checked");
  }
}

// --- Descriptors just after a batch is renamed -----------------------------------------------

// 16 members dK/x, each replacing an existing dK/x, under a low limit on open files: the batch
// renamed last keeps its directories open until the next sync, and a member short of
// descriptors then must be tried again once the run lets go of them, at one CPU as at two. At a
// limit of 14, members 8 to 15 once failed with "can't create the file: Too many open files".
class DescriptorsAfterABatch : public testing::TestWithParam<unsigned long> {};

TEST_P(DescriptorsAfterABatch, EveryMemberIsReplaced) {
  SKIP_UNLESS_RUNNABLE(needs_descriptors);
  const unsigned long limit = GetParam();
  constexpr int member_count = 16;
  std::vector<test_member> members;
  std::map<std::string, std::string> before;
  std::map<std::string, std::string> after;
  for (int k = 0; k < member_count; ++k) {
    const std::string dir = "d" + std::to_string(k);
    members.push_back({dir + "/x", "new " + dir});
    before[dir] = after[dir] = "<dir>";
    before[dir + "/x"] = "old " + dir;
    after[dir + "/x"] = "new " + dir;
  }
  scratch_dir root;
  write_file(root.path() / "in.dat", make_archive(members));

  for (const bool one_cpu : {true, false}) {
    SCOPED_TRACE(one_cpu ? "one CPU" : "two CPUs");
    const fs::path work = make_directory_tree(root.path(), "work", before);
    const child_result r = run_child(tool_command({(root.path() / "in.dat").string()}),
                                     {.cwd = work, .open_files_limit = limit, .one_cpu = one_cpu});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree_difference(tree(work), after), "");
    fs::remove_all(work);
  }
}

INSTANTIATE_TEST_SUITE_P(Replacement, DescriptorsAfterABatch,
                         testing::Values(13ul, 14ul, 15ul, 22ul, 23ul),
                         [](const auto& info) { return "limit_" + std::to_string(info.param); });

}  // namespace
