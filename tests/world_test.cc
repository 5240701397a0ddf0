// The tool in a hostile world: a console that can't be written, and a run stopped by a signal at
// any moment. Each run goes on in a fresh directory and is judged by what the directory holds
// afterwards.
//
// POSIX only: against a Windows build under wine, signals, /dev/full and broken pipes reach wine,
// not the tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "archive_writer.h"
#include "child_process.h"
#include "env_number.h"
#include "file_system.h"
#include "file_tree.h"
#include "held_child.h"
#include "old_or_complete.h"
#include "tool_command.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* posix_only =
    "POSIX only: signals, /dev/full and broken pipes would reach wine, not the Windows build";

// Standard output that can't be written: every member is still extracted, and the failure is
// reported once on standard error with the system's text. With stdout closed, descriptor 1 is
// the first one the tool opens, so console text could end up in a member's file: the files are
// compared whole.
struct console_case {
  std::string title;
  stream_target out;
  std::string system_text;
};

void PrintTo(const console_case& c, std::ostream* os) { *os << c.title; }

class UnwritableStdout : public testing::TestWithParam<console_case> {};

TEST_P(UnwritableStdout, ExtractsEverythingAndReportsIt) {
  if (testing_windows_build()) GTEST_SKIP() << posix_only;
  const console_case& c = GetParam();
  const std::string small = filler(300);
  const std::string big = filler((3 << 20) + 5, 'B');  // larger than the copy buffer
  const std::string stream = "OggS" + filler(100, 's');
  scratch_dir root;
  write_file(
      root.path() / "in.dat",
      make_archive(
          {{"small", small}, {"big", big}, {"song", with_stream_prefix(stream)}, {"old", small}}));
  const fs::path work = make_directory_tree(root.path(), "work", {{"old", "old content"}});

  const child_result r =
      run_child(tool_command({(root.path() / "in.dat").string()}), {.cwd = work, .out = c.out});

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "error: can't write to standard output: " + c.system_text + "\n");
  EXPECT_EQ(tree_difference(tree(work),
                            {{"small", small}, {"big", big}, {"song.ogg", stream}, {"old", small}}),
            "");
}

INSTANTIATE_TEST_SUITE_P(
    World, UnwritableStdout,
    testing::Values(console_case{"dev_full", stream_target::dev_full, "No space left on device"},
                    console_case{"closed", stream_target::closed, "Bad file descriptor"},
                    console_case{"broken_pipe", stream_target::broken_pipe, "Broken pipe"}),
    [](const auto& info) { return info.param.title; });

// Standard output and error a non-blocking pipe (as a program sharing the terminal may leave
// them) whose reader starts a second late: the tool must wait for room as it would on a blocking
// stream, so every line arrives, and not take "would block" for a failure of the console.
TEST(NonBlockingConsole, EveryLineReachesASlowReader) {
  if (testing_windows_build()) GTEST_SKIP() << posix_only;
  constexpr int members = 3000;
  std::vector<test_member> records;
  records.reserve(members);
  for (int i = 0; i < members; ++i) {
    records.push_back({.name = "m" + std::to_string(i), .data = "", .size = -1});
  }
  scratch_dir root;
  write_file(root.path() / "in.dat", make_archive(records));
  const fs::path work = make_directory_tree(root.path(), "work", {});
  std::array<int, 2> ends{};
  ASSERT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  std::vector<std::string> argv = {"/bin/sh", "-c",
                                   "exec \"$@\" >&" + std::to_string(ends[1]) + " 2>&1", "sh"};
  for (std::string& a : tool_command({(root.path() / "in.dat").string()})) {
    argv.push_back(std::move(a));
  }
  child_process child(argv, {.cwd = work, .passed_descriptors = {ends[1]}});
  ::close(ends[1]);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::string got;
  std::array<char, 4096> chunk{};
  for (ssize_t n; (n = ::read(ends[0], chunk.data(), chunk.size())) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << std::strerror(errno);
    got.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  const child_result r = child.wait();

  EXPECT_EQ(r.status, 2);
  std::string expected = "number of files: " + std::to_string(members) + "\n";
  for (int i = 0; i < members; ++i) {
    expected += "error: member " + std::to_string(i) + " \"m" + std::to_string(i) +
                "\": negative size -1\n";
  }
  expected += "finished\n";
  EXPECT_EQ(std::ranges::count(got, '\n'), members + 2);
  EXPECT_TRUE(got == expected) << "the first difference is at byte "
                               << std::ranges::mismatch(got, expected).in1 - got.begin();
}

// Standard error a broken pipe while members fail: reporting an error must not stop the run, so
// the unfinished file is still removed, the old file kept and the later members extracted.
TEST(BrokenStderr, MemberErrorsStillCleanUpAndTheRunGoesOn) {
  if (testing_windows_build()) GTEST_SKIP() << posix_only;
  const std::string tiny = "ten bytes!";
  scratch_dir root;
  write_file(root.path() / "in.dat", make_archive({{"small", tiny},
                                                   {"../up", tiny},
                                                   {"over", filler(5000)},
                                                   {"old", filler(5000)},
                                                   {"after", tiny}}));
  const fs::path work = make_directory_tree(root.path(), "work", {{"old", "old content"}});

  const child_result r =
      run_child(tool_command({(root.path() / "in.dat").string()}),
                {.cwd = work, .file_size_limit = 4096, .err = stream_target::broken_pipe});

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "number of files: 5\nfinished\n");
  EXPECT_EQ(tree_difference(tree(work), {{"small", tiny}, {"old", "old content"}, {"after", tiny}}),
            "");
  EXPECT_FALSE(fs::exists(root.path() / "up"));
}

// --- Signals while a temporary name exists ---------------------------------------------------

// The run is held at the rename that gives a finished member its real name, so temporary names
// exist, two at once, and the signal is sent then. Every signal the tool handles must remove them
// all and end the tool as the signal would; one ignored when the tool started (nohup) must change
// nothing.
struct signal_case {
  std::string title;
  int sig;
  bool ignored_at_start = false;  // the run must finish as if nothing was sent
};

void PrintTo(const signal_case& c, std::ostream* os) { *os << c.title; }

// The two ways a temporary name comes about: replacing an existing file through an unnamed one
// (linked under a temporary name, then renamed), and writing every member under a temporary
// name where the file system has no unnamed files (forced by force_fallback --no-tmpfile).
struct temporary_name_path {
  const char* title;
  bool no_tmpfile;
};

void PrintTo(const temporary_name_path& p, std::ostream* os) { *os << p.title; }

class SignalOnTemporaryName
    : public testing::TestWithParam<std::tuple<signal_case, temporary_name_path>> {};

TEST_P(SignalOnTemporaryName, RemovesItAndEndsAsTheSignalWould) {
  if (testing_windows_build()) GTEST_SKIP() << posix_only;
  const signal_case& c = std::get<0>(GetParam());
  const temporary_name_path& path = std::get<1>(GetParam());
  const std::string a = filler(3000, 'a');
  const std::string b = filler(5000, 'b');
  const std::string c_bytes = filler(4000, 'c');
  scratch_dir root;
  write_file(root.path() / "in.dat", make_archive({{"a", a}, {"sub/b", b}, {"c", c_bytes}}));
  const std::map<std::string, std::string> old_tree = {
      {"a", "old a"}, {"sub", "<dir>"}, {"c", "old c"}};
  const fs::path work = make_directory_tree(root.path(), "work", old_tree);
  std::vector<std::string> argv = tool_command({(root.path() / "in.dat").string()});
  if (path.no_tmpfile) {
    argv.insert(argv.begin(), {VOSTREL_FORCE_FALLBACK_PATH, "--no-tmpfile"});
  }
  child_options options{.cwd = work};
  if (c.ignored_at_start) options.ignored_signals = {c.sig};

  // Held at the first rename. Replacing: the waiting files' first, a's, which alone has a
  // temporary name (c's file waits unnamed until a's is in place), with the new name sub/b linked
  // already. Without unnamed files: sub/b's own, with a's file waiting and sub/b's under a
  // temporary name.
  held_child child(argv, options, "renameat");
  ASSERT_TRUE(child.wait_until_held()) << "the run never renamed a temporary name";
  const auto held = tree(work);
  const auto temporary = std::count_if(held.begin(), held.end(), [](const auto& entry) {
    return fs::path(entry.first).filename().string().starts_with(".vostrel_dat-");
  });
  const bool waits_unnamed = !path.no_tmpfile && has_unnamed_files(work);
  ASSERT_EQ(temporary, waits_unnamed ? 1 : 2) << "not the temporary names expected while held:\n"
                                              << tree_difference(held, {});
  child.send(c.sig);
  child.release();
  const child_result r = child.wait();

  if (c.ignored_at_start) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        tree_difference(tree(work), {{"a", a}, {"sub", "<dir>"}, {"sub/b", b}, {"c", c_bytes}}),
        "");
  } else {
    EXPECT_EQ(r.term_signal, c.sig) << "status " << r.status << ", " << r.err;
    std::map<std::string, std::string> expected = old_tree;
    // With unnamed files the new name sub/b was linked before the first rename; without them
    // (forced, or a file system such as exFAT that has none) it was still under its temporary name.
    if (!path.no_tmpfile) {
      if (has_unnamed_files(work)) {
        expected["sub/b"] = b;
      } else {
        note_adapted("no unnamed files here: sub/b was still under its temporary name");
      }
    }
    EXPECT_EQ(tree_difference(tree(work), expected), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    World, SignalOnTemporaryName,
    testing::Combine(
        testing::Values(signal_case{"SIGINT", SIGINT}, signal_case{"SIGTERM", SIGTERM},
                        signal_case{"SIGHUP", SIGHUP}, signal_case{"SIGQUIT", SIGQUIT},
                        signal_case{"SIGALRM", SIGALRM}, signal_case{"SIGUSR1", SIGUSR1},
                        signal_case{"SIGUSR2", SIGUSR2}, signal_case{"SIGVTALRM", SIGVTALRM},
                        signal_case{"SIGPROF", SIGPROF}, signal_case{"SIGXCPU", SIGXCPU},
                        signal_case{"SIGPWR", SIGPWR}, signal_case{"SIGPOLL", SIGPOLL},
                        signal_case{"SIGSTKFLT", SIGSTKFLT}, signal_case{"SIGRTMIN", SIGRTMIN},
                        signal_case{"SIGRTMIN_plus_6", SIGRTMIN + 6},
                        signal_case{"SIGRTMAX", SIGRTMAX},
                        signal_case{"SIGHUP_under_nohup", SIGHUP, true},
                        // A background job of a non-interactive shell starts with these ignored.
                        signal_case{"SIGINT_ignored_at_start", SIGINT, true},
                        signal_case{"SIGQUIT_ignored_at_start", SIGQUIT, true},
                        signal_case{"SIGRTMAX_ignored_at_start", SIGRTMAX, true}),
        testing::Values(temporary_name_path{"replacing", false},
                        temporary_name_path{"no_tmpfile", true})),
    [](const auto& info) {
      return std::get<0>(info.param).title + "_" + std::get<1>(info.param).title;
    });

// --- An append-only directory ----------------------------------------------------------------

// Sets or clears the append-only attribute of `dir`; false where the file system or the user's
// privileges don't allow it.
bool set_append_only(const fs::path& dir, bool on) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// A directory that takes new names but lets none be removed or replaced: an existing file can't
// be replaced there, and the temporary name its replacement would take could never be removed
// again, so none may be made. Where every member is written under a temporary name (no unnamed
// files), no member can be named at all, and none may leave a temporary name behind.
class AppendOnlyDirectory : public testing::TestWithParam<temporary_name_path> {};

TEST_P(AppendOnlyDirectory, LeavesNoTemporaryName) {
  if (testing_windows_build()) GTEST_SKIP() << posix_only;
  const temporary_name_path& path = GetParam();
  const std::string m0 = filler(3000, 'a');
  const std::string m1 = filler(5000, 'b');
  scratch_dir root;
  write_file(root.path() / "in.dat", make_archive({{"m0", m0}, {"sub/s0", m0}, {"m1", m1}}));
  const fs::path work = make_directory_tree(
      root.path(), "work", {{"m0", "old m0"}, {"sub", "<dir>"}, {"sub/s0", "old s0"}});
  // Every member goes under a temporary name where unnamed files are taken away, here or for the
  // whole suite (force_fallback around the test binary), or the file system has none.
  const bool temporary_names = path.no_tmpfile || !has_unnamed_files(work);
  // Cleared again before the directories are removed, whatever the test's outcome.
  struct clear_on_exit {
    std::vector<fs::path> dirs;
    ~clear_on_exit() {
      for (const fs::path& dir : dirs) set_append_only(dir, false);
    }
  } clear;
  for (const fs::path& dir : {work, work / "sub"}) {
    if (!set_append_only(dir, true)) {
      GTEST_SKIP() << "the append-only attribute can't be set here: " << std::strerror(errno);
    }
    clear.dirs.push_back(dir);
  }
  std::vector<std::string> argv = tool_command({(root.path() / "in.dat").string()});
  if (path.no_tmpfile) {
    argv.insert(argv.begin(), {VOSTREL_FORCE_FALLBACK_PATH, "--no-tmpfile"});
  }

  const child_result r = run_child(argv, {.cwd = work});

  EXPECT_EQ(r.status, 2);
  if (temporary_names) {
    EXPECT_EQ(r.err,
              "error: member 0 \"m0\": can't replace the existing file: Operation not permitted\n"
              "error: member 1 \"sub/s0\": can't replace the existing file: Operation not "
              "permitted\n"
              "error: member 2 \"m1\": can't create the file: Operation not permitted\n");
    EXPECT_EQ(
        tree_difference(tree(work), {{"m0", "old m0"}, {"sub", "<dir>"}, {"sub/s0", "old s0"}}),
        "");
  } else {
    EXPECT_EQ(r.err,
              "error: member 0 \"m0\": can't replace the existing file: Operation not permitted\n"
              "error: member 1 \"sub/s0\": can't replace the existing file: Operation not "
              "permitted\n");
    EXPECT_EQ(
        tree_difference(tree(work),
                        {{"m0", "old m0"}, {"sub", "<dir>"}, {"sub/s0", "old s0"}, {"m1", m1}}),
        "");
  }
}

INSTANTIATE_TEST_SUITE_P(World, AppendOnlyDirectory,
                         testing::Values(temporary_name_path{"replacing", false},
                                         temporary_name_path{"no_tmpfile", true}),
                         [](const auto& info) { return std::string(info.param.title); });

// --- Descriptors -----------------------------------------------------------------------------

// Members of 2 KiB, one in five in a subdirectory (a second descriptor while on its way).
std::vector<test_member> descriptor_members(int count) {
  std::vector<test_member> members;
  members.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    members.push_back({(i % 5 == 0 ? "sub/m" : "m") + std::to_string(i),
                       filler(2048, static_cast<char>('a' + i % 26))});
  }
  return members;
}

// Member files `work` holds.
std::size_t files_extracted(const fs::path& work) {
  const auto found = tree(work);
  return static_cast<std::size_t>(std::count_if(
      found.begin(), found.end(), [](const auto& entry) { return entry.second != "<dir>"; }));
}

struct descriptor_run {
  std::size_t files;
  int status;
};

descriptor_run run_with_descriptors(const fs::path& root, const std::string& label,
                                    unsigned long limit, int inherited, bool one_cpu) {
  const fs::path work = make_directory_tree(root, label, {{"sub", "<dir>"}});
  const child_result r =
      run_child(tool_command({(root / "in.dat").string()}), {.cwd = work,
                                                             .open_files_limit = limit,
                                                             .inherited_descriptors = inherited,
                                                             .one_cpu = one_cpu});
  const descriptor_run run{files_extracted(work), r.status};
  fs::remove_all(work);
  return run;
}

// A parent that leaves descriptors open (a build system, an editor, a service) shrinks what is
// free under the limit. Over a grid of limits and inherited descriptors: wherever the run on one
// CPU (sequential) extracts every member, the default run does too, with status 0. The grid holds
// the limits that lost members when the queue was sized from the limit alone, and for the
// tightest ones the lowest limit at which the one-CPU run still extracts everything.
TEST(InheritedDescriptors, WhereTheSequentialRunExtractsEverythingTheDefaultOneDoes) {
  if (testing_windows_build()) GTEST_SKIP() << posix_only;
  constexpr int member_count = 400;
  scratch_dir root;
  write_file(root.path() / "in.dat", make_archive(descriptor_members(member_count)));

  std::vector<std::pair<unsigned long, int>> grid = {
      {100, 70}, {64, 56}, {40, 33}, {1024, 990}, {1024, 1015}};
  for (const int inherited : {33, 1015}) {
    // The lowest limit at which the one-CPU run extracts everything, and the one above it.
    bool found = false;
    for (unsigned long limit = static_cast<unsigned long>(inherited) + 5;
         !found && limit < static_cast<unsigned long>(inherited) + 40; ++limit) {
      found = run_with_descriptors(root.path(), "probe", limit, inherited, true).status == 0;
      if (found) {
        grid.emplace_back(limit, inherited);
        grid.emplace_back(limit + 1, inherited);
      }
    }
    ASSERT_TRUE(found) << "no limit lets the one-CPU run extract everything with " << inherited
                       << " descriptors inherited";
  }
  std::ostringstream summary;
  for (const auto& [limit, inherited] : grid) {
    const std::string cell = std::to_string(limit) + "/" + std::to_string(inherited);
    const descriptor_run one = run_with_descriptors(root.path(), "one", limit, inherited, true);
    const descriptor_run all = run_with_descriptors(root.path(), "all", limit, inherited, false);
    summary << " " << cell << ": " << all.files << " (" << all.status << ") vs one CPU "
            << one.files << " (" << one.status << ");";
    if (one.status == 0 && one.files == member_count) {
      EXPECT_EQ(all.status, 0) << "limit/inherited " << cell;
      EXPECT_EQ(all.files, member_count) << "limit/inherited " << cell;
    }
  }
  std::cout << "descriptors, limit/inherited: files (status):" << summary.str() << "\n";
}

// An address-space limit (ulimit -v) is a resource like descriptors: over a sweep of limits,
// wherever the run on one CPU extracts every member, the default run does too, with status 0.
// Worker threads with the process's default stacks (8 MiB each) once ended such a run with "error:
// out of memory" and no file where the one-CPU run extracted every member. Not under the
// sanitizers, whose runtimes reserve far more than these limits up front.
TEST(AddressSpaceLimits, WhereTheOneCpuRunExtractsEverythingTheDefaultOneDoes) {
  if (testing_windows_build()) GTEST_SKIP() << posix_only;
#if defined(__SANITIZE_ADDRESS__) || defined(VOSTREL_SANITIZED)
  GTEST_SKIP() << "the sanitizers' runtimes need more address space than these limits";
#endif
  constexpr int member_count = 300;
  std::vector<test_member> members;
  members.reserve(member_count);
  for (int i = 0; i < member_count; ++i) {
    members.push_back({"m" + std::to_string(i), filler(2800, static_cast<char>('a' + i % 26))});
  }
  scratch_dir root;
  write_file(root.path() / "in.dat", make_archive(members));

  const auto run = [&](unsigned long limit, bool one_cpu) {
    const fs::path work = make_directory_tree(root.path(), one_cpu ? "one" : "all", {});
    const child_result r =
        run_child(tool_command({(root.path() / "in.dat").string()}),
                  {.cwd = work, .address_space_limit = limit, .one_cpu = one_cpu});
    const descriptor_run result{files_extracted(work), r.status};
    fs::remove_all(work);
    return result;
  };
  int compared = 0;
  for (unsigned long limit = 4ul << 20; limit <= 24ul << 20; limit += 256ul << 10) {
    const descriptor_run one = run(limit, true);
    if (one.status != 0 || one.files != member_count) continue;
    ++compared;
    const descriptor_run all = run(limit, false);
    EXPECT_EQ(all.status, 0) << "limit " << (limit >> 10) << " KiB";
    EXPECT_EQ(all.files, member_count) << "limit " << (limit >> 10) << " KiB";
  }
  EXPECT_GT(compared, 0) << "no limit let the one-CPU run extract everything";
}

// The members in flight are bounded by the descriptors free under the limit, not by the limit
// alone: a run started with most of its descriptors inherited, with worker threads filling
// members, never runs out of them (no call fails with EMFILE under strace), even though it would
// recover if it did. Members in a subdirectory hold their directory open from the moment they are
// decided. Each row leaves room for workers to start, which the trace must show: a row where
// none starts has no ring to check. A ring sized without regard to the limit failed 4 to 11 opens
// at 130 with 70 inherited.
struct in_flight_case {
  unsigned long limit;
  int inherited;
};

void PrintTo(const in_flight_case& c, std::ostream* os) { *os << c.limit << "/" << c.inherited; }

class MembersInFlight : public testing::TestWithParam<in_flight_case> {};

TEST_P(MembersInFlight, LeaveDescriptorsFree) {
  if (testing_windows_build()) GTEST_SKIP() << posix_only;
  if (testing_sequential_build()) GTEST_SKIP() << "the one-thread build starts no worker";
  cpu_set_t cpus;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) < 2) {
    GTEST_SKIP() << "one CPU: no worker starts";
  }
  const fs::path strace = "/usr/bin/strace";
  if (!fs::exists(strace)) GTEST_SKIP() << "needs strace";
  const in_flight_case& c = GetParam();
  std::vector<test_member> members(300);
  for (std::size_t i = 0; i < members.size(); ++i) {
    members[i] = {"sub/m" + std::to_string(i), "data"};
  }
  scratch_dir root;
  const fs::path archive = fs::canonical(root.path()) / "in.dat";
  write_file(archive, make_archive(members));
  const fs::path work = make_directory_tree(root.path(), "work", {{"sub", "<dir>"}});
  // Workers fill only unnamed files: a member under a temporary name is written at its turn.
  if (!has_unnamed_files(work)) GTEST_SKIP() << "no unnamed files here: no worker starts";
  const fs::path log = root.path() / "calls";
  std::vector<std::string> argv = tool_command({archive.string()});
  argv.insert(argv.begin(), {strace.string(), "-f", "-qq", "-o", log.string(), "-e",
                             "trace=openat,openat2,clone,clone3"});

  // LeakSanitizer, in a sanitized build, can't work under ptrace.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string no_leak_check = std::string("ASAN_OPTIONS=") +
                                    (asan != nullptr ? std::string(asan) + ":" : "") +
                                    "detect_leaks=0";
  const child_result r = run_child(argv, {.cwd = work,
                                          .open_files_limit = c.limit,
                                          .inherited_descriptors = c.inherited,
                                          .environment = {no_leak_check}});
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
  EXPECT_EQ(files_extracted(work), members.size());
  // Threads started once the archive is open are the run's workers (a sanitizer's runtime starts
  // its own before).
  std::istringstream calls(read_file(log));
  bool archive_open = false;
  int workers = 0;
  int short_of_descriptors = 0;
  std::string failed_calls;
  for (std::string line; std::getline(calls, line);) {
    if (line.find(archive.string()) != std::string::npos) archive_open = true;
    if (archive_open && line.find("CLONE_THREAD") != std::string::npos) ++workers;
    if (line.find("EMFILE") != std::string::npos && ++short_of_descriptors <= 5) {
      failed_calls += line + "\n";
    }
  }
  EXPECT_GT(workers, 0) << "no worker started: the row checks no ring";
  EXPECT_EQ(short_of_descriptors, 0) << "calls, the first:\n" << failed_calls;
}

INSTANTIATE_TEST_SUITE_P(InheritedDescriptors, MembersInFlight,
                         testing::Values(in_flight_case{130, 70}, in_flight_case{160, 70},
                                         in_flight_case{250, 70}, in_flight_case{1024, 960}),
                         [](const auto& info) {
                           return "limit_" + std::to_string(info.param.limit) + "_inherited_" +
                                  std::to_string(info.param.inherited);
                         });

// The descriptors run short in the middle of a run with many members in flight (the limit is
// lowered from outside while the run is held as it names its 100th of 600 members, a replacement
// of an existing name waiting meanwhile): the members that found none are tried again at their
// turn with nothing else in flight, and every one is extracted: an unnamed file, or, where the
// file system has none, a file under a temporary name. The hold is on the thread that names
// members, so the run can't go far ahead meanwhile, and the library counts the files made once
// the limit is lowered: the hold can't slip to a moment with no member left to make, as a hold at
// the first rename of a temporary name did once replacements waited for the end of the run.
// Unnamed files hold their descriptors in flight, so every run meets the shortage. Without them,
// a member in flight holds a descriptor only between its deciding and its turn, so a run meets
// the shortage at a member's turn only now and then: that case is run several times.
class LoweredDescriptorLimit : public testing::TestWithParam<temporary_name_path> {};

TEST_P(LoweredDescriptorLimit, LosesNoMember) {
  if (testing_windows_build()) GTEST_SKIP() << posix_only;
  constexpr int member_count = 600;
  std::vector<test_member> members = descriptor_members(member_count);
  members.front().name = "replaced";  // waits for its batch while the limit is lowered
  scratch_dir root;
  write_file(root.path() / "in.dat", make_archive(members));
  std::vector<std::string> argv = tool_command({(root.path() / "in.dat").string()});
  if (GetParam().no_tmpfile) {
    argv.insert(argv.begin(), {VOSTREL_FORCE_FALLBACK_PATH, "--no-tmpfile"});
  }
  const int runs = GetParam().no_tmpfile ? 10 : 1;
  for (int run = 0; run < runs && !HasFailure(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1) + " of " + std::to_string(runs));
    const fs::path work =
        make_directory_tree(root.path(), "work", {{"sub", "<dir>"}, {"replaced", "old"}});
    // Naming the 100th member: linking its unnamed file, or renaming its temporary name where
    // there are no unnamed files (forced, or a file system without them such as exFAT).
    const bool unnamed = !GetParam().no_tmpfile && has_unnamed_files(work);
    const std::string naming = unnamed ? "link:100" : "renameat:100";
    held_child child(argv, {.cwd = work}, naming);
    ASSERT_TRUE(child.wait_until_held());
    // Room for the console, the archive, the working directory and one member in a subdirectory,
    // with a few to spare: what a sequential run needs, far from what the members in flight hold.
    const rlimit low{12, 12};
    ASSERT_EQ(::prlimit(child.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    child.release();
    const child_result r = child.wait();
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
    EXPECT_EQ(files_extracted(work), member_count);
    // Workers may fill the jobs ahead of the held one meanwhile, but no more.
    const std::optional<long> made = child.calls_after_release("create");
    ASSERT_TRUE(made.has_value()) << "no count from the held run";
    EXPECT_GE(*made, member_count / 2) << "attempts to make a member's file once the limit was "
                                          "lowered";
    fs::remove_all(work);
  }
}

INSTANTIATE_TEST_SUITE_P(InheritedDescriptors, LoweredDescriptorLimit,
                         testing::Values(temporary_name_path{"unnamed", false},
                                         temporary_name_path{"no_tmpfile", true}),
                         [](const auto& info) { return std::string(info.param.title); });

// --- A failing disk, too few descriptors ---------------------------------------------------

constexpr const char* posix_tools_only =
    "POSIX only: strace and descriptor limits would act on wine, not on the Windows build";

// The tool run under strace with the `nth` read (pread64, counting from 1) of the archive failing
// with EIO, as a failing disk gives it. Only reads of the archive count: -P leaves the dynamic
// loader's reads of libraries alone.
std::vector<std::string> with_failing_read(const fs::path& archive, int nth) {
  std::vector<std::string> argv = {"/usr/bin/strace",
                                   "-f",
                                   "-qq",
                                   "-o",
                                   "/dev/null",
                                   "-P",
                                   archive.string(),
                                   "-e",
                                   "trace=pread64",
                                   "-e",
                                   "inject=pread64:error=EIO:when=" + std::to_string(nth)};
#if defined(__SANITIZE_ADDRESS__) || defined(VOSTREL_SANITIZED)
  // LeakSanitizer can't run under ptrace; the same paths are checked for leaks without strace.
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  argv.insert(argv.begin() + 1, {"-E", std::string("ASAN_OPTIONS=") +
                                           (asan_options ? asan_options : "") + ":detect_leaks=0"});
#endif
  for (std::string& arg : tool_command({archive.string()})) argv.push_back(std::move(arg));
  return argv;
}

struct read_failure_case {
  std::string title;
  std::string archive;
  int failing_read;  // which read of the archive fails
  std::string out;
  std::string err;
  std::map<std::string, std::string> after;  // the working directory's whole content afterwards
};

void PrintTo(const read_failure_case& c, std::ostream* os) { *os << c.title; }

class ArchiveReadFails : public testing::TestWithParam<read_failure_case> {};

// The archive's reads come in a fixed order: the count, then the directory 2,048 records at a
// time, each batch read just before its members are extracted, and members' data through a
// 256 KiB read-ahead window.
TEST_P(ArchiveReadFails, ReportsItAndKeepsWhatWasRead) {
  if (testing_windows_build()) GTEST_SKIP() << posix_tools_only;
  const read_failure_case& c = GetParam();
  scratch_dir root;
  const fs::path archive = fs::canonical(root.path()) / "in.dat";
  write_file(archive, c.archive);
  const fs::path work = make_directory_tree(root.path(), "work", {});

  const child_result r = run_child(with_failing_read(archive, c.failing_read), {.cwd = work});

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(tree_difference(tree(work), c.after), "");
}

std::vector<read_failure_case> read_failure_cases() {
  const std::string tiny = "ten bytes!";
  // Record 0 is in the first batch of the directory, whose second batch fails (read 4, after
  // the count, the first batch and record 0's data).
  std::vector<test_member> long_directory(3000, test_member{"", ""});
  long_directory[0] = {"kept", tiny};
  return {
      {.title = "count",
       .archive = make_archive({{"a", tiny}}),
       .failing_read = 1,
       .out = "finished\n",
       .err = "error: can't read the archive: Input/output error\n",
       .after = {}},
      {.title = "directory",
       .archive = make_archive(long_directory),
       .failing_read = 4,
       .out = "number of files: 3000\nfinished\n",
       .err = "error: can't read the archive's directory: Input/output error\n",
       .after = {{"kept", tiny}}},
      // The unnamed member is skipped, but its bytes put the last member beyond the first
      // read-ahead window (read 3): read 4 is its data.
      {.title = "member",
       .archive = make_archive({{"a", tiny}, {"", filler(300000)}, {"b", tiny}}),
       .failing_read = 4,
       .out = "number of files: 3\nfinished\n",
       .err = "error: member 2 \"b\": can't read the archive: Input/output error\n",
       .after = {{"a", tiny}}},
  };
}

INSTANTIATE_TEST_SUITE_P(World, ArchiveReadFails, testing::ValuesIn(read_failure_cases()),
                         [](const auto& info) { return info.param.title; });

// An archive that holds less directory than its length said when it was opened (it shrinks during
// the run, or its stated size overstates its content, as a file under /sys does): the run is held
// at its first read and the archive cut to 20 whole records then. The cut is reported once, with
// the count reading found, whether or not the length had already cut the directory short.
TEST(ShrinkingArchive, ReportsTheDirectoryCutOnceWithTheTrueCount) {
  if (testing_windows_build()) GTEST_SKIP() << posix_only;
  for (const int count : {3000, 5000}) {
    SCOPED_TRACE(count);
    std::vector<test_member> records(3000, test_member{"", ""});
    records[0] = {"kept", ""};
    records[2500] = {"lost", ""};
    scratch_dir root;
    const fs::path archive = root.path() / "in.dat";
    write_file(archive, make_archive(records, {.count = count}));
    const fs::path work = make_directory_tree(root.path(), "work", {});

    held_child child(tool_command({archive.string()}), {.cwd = work}, "pread");
    ASSERT_TRUE(child.wait_until_held());
    fs::resize_file(archive, 16 + 32 * 20 + 10);
    child.release();
    const child_result r = child.wait();

    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "number of files: " + std::to_string(count) + "\nfinished\n");
    EXPECT_EQ(r.err, "error: the archive ends inside its directory: 20 of " +
                         std::to_string(count) + " records are whole\n");
    EXPECT_EQ(tree_difference(tree(work), {{"kept", ""}}), "");
  }
}

// With four descriptors the console and the archive take them all: the working directory can't be
// opened, and nothing is created.
TEST(TooFewDescriptors, NoWorkingDirectoryIsReported) {
  if (testing_windows_build()) GTEST_SKIP() << posix_tools_only;
#if defined(__SANITIZE_ADDRESS__) || defined(VOSTREL_SANITIZED)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  scratch_dir root;
  write_file(root.path() / "in.dat", make_archive({{"a", "ten bytes!"}}));
  const fs::path work = make_directory_tree(root.path(), "work", {});

  const child_result r = run_child(tool_command({(root.path() / "in.dat").string()}),
                                   {.cwd = work, .open_files_limit = 4});

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "number of files: 1\nfinished\n");
  EXPECT_EQ(r.err, "error: can't open the current directory: Too many open files\n");
  EXPECT_EQ(tree_difference(tree(work), {}), "");
}

// --- Interruption ---------------------------------------------------------------------------

struct interruption_setup {
  std::string archive;
  std::map<std::string, std::string> before;  // the working directory before each run
  std::vector<expected_file> files;
};

// `size` bytes from a xorshift generator seeded with `seed`: members that differ everywhere, so a
// piece of one can't pass for a piece of another.
std::string noise(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::uint64_t x = (seed + 1) * 0x9e3779b97f4a7c15u;
  for (std::size_t i = 0; i < size; ++i) {
    if (i % 8 == 0) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
    }
    bytes[i] = static_cast<char>(x >> (8 * (i % 8)));
  }
  if (size > 64) bytes[64] = '-';  // never an Ogg signature behind the prefix
  return bytes;
}

// Small members around two large ones, new names and names that exist, at the top and in a
// subdirectory, and an Ogg member: a run takes long enough to be stopped in the middle of a file.
interruption_setup make_interruption_setup() {
  constexpr std::size_t mib = std::size_t{1} << 20;
  const std::string stream = "OggS" + noise(200000, 1);
  const std::vector<test_member> members = {
      {"first", noise(1000, 2)},
      {"kept", noise(3000, 3)},
      {"big", noise(32 * mib, 4)},
      {"sub/new", noise(2000, 5)},
      {"tune", with_stream_prefix(stream)},
      {"large", noise(32 * mib, 6)},
      {"sub/kept", noise(500, 7)},
      {"last", noise(100, 8)},
  };
  interruption_setup setup;
  setup.archive = make_archive(members);
  setup.before = {
      {"sub", "<dir>"}, {"kept", "old kept"}, {"large", "old large"}, {"sub/kept", "old sub/kept"}};
  for (const test_member& m : members) {
    const bool ogg = m.name == "tune";
    expected_file f{ogg ? "tune.ogg" : m.name, ogg ? stream : m.data, std::nullopt};
    if (const auto old = setup.before.find(f.name); old != setup.before.end()) f.old = old->second;
    setup.files.push_back(std::move(f));
  }
  return setup;
}

struct signal_tally {
  int sig;
  const char* name;
  int runs = 0;
  int by_signal = 0;
  int finished = 0;
};

// Runs the tool over and over, stopping each run with SIGINT, SIGTERM, SIGHUP or SIGKILL after a
// random part of a whole run's time (a little past its end too, so some runs finish), and checks
// that every name shows its old content or its member's complete content, never part of it, and
// that nothing else remains: no temporary file, whatever the signal.
//
// VOSTREL_INTERRUPT_RUNS sets the number of runs and VOSTREL_INTERRUPT_SEED the seed of the
// delays; a failure names both, so it can be run again.
TEST(Interruption, EveryNameIsOldOrCompleteAndNothingElseRemains) {
  if (testing_windows_build()) GTEST_SKIP() << posix_only;
  const std::optional<std::uint64_t> runs = env_number("VOSTREL_INTERRUPT_RUNS", 24);
  const std::optional<std::uint64_t> seed = env_number("VOSTREL_INTERRUPT_SEED", 1);
  ASSERT_TRUE(runs && seed)
      << "VOSTREL_INTERRUPT_RUNS and VOSTREL_INTERRUPT_SEED take whole numbers";

  const interruption_setup setup = make_interruption_setup();
  scratch_dir root;
  write_file(root.path() / "in.dat", setup.archive);
  const std::vector<std::string> argv = tool_command({(root.path() / "in.dat").string()});
  using clock = std::chrono::steady_clock;

  // One whole run: it must succeed, and it sets the time scale for the delays, whatever the
  // build (the sanitized one is slower) and the machine's load.
  const fs::path whole = make_directory_tree(root.path(), "whole", setup.before);
  const auto whole_start = clock::now();
  const child_result full = run_child(argv, {.cwd = whole});
  const auto run_time = clock::now() - whole_start;
  ASSERT_EQ(full.status, 0) << full.err;
  ASSERT_EQ(old_or_complete_findings(tree(whole), setup.files, setup.before, true), "");
  fs::remove_all(whole);

  // Where the file system has no unnamed files, the tool writes under temporary names, which a
  // SIGKILL leaves behind.
  const bool unnamed = has_unnamed_files(root.path());
  int leftovers = 0;

  std::array<signal_tally, 4> tallies = {
      {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGKILL, "SIGKILL"}}};
  std::mt19937_64 random(*seed);
  for (std::uint64_t run = 0; run < *runs; ++run) {
    signal_tally& tally = tallies[run % tallies.size()];
    // From the 53 high bits, so the same seed gives the same delays with any standard library.
    const double part = 1.25 * static_cast<double>(random() >> 11) * 0x1p-53;
    const auto delay = std::chrono::duration_cast<clock::duration>(run_time * part);
    const fs::path work =
        make_directory_tree(root.path(), "run" + std::to_string(run), setup.before);

    const auto start = clock::now();
    child_process child(argv, {.cwd = work});
    std::this_thread::sleep_until(start + delay);
    child.send(tally.sig);
    const child_result r = child.wait();

    const bool finished = r.status == 0;
    ++tally.runs;
    ++(finished ? tally.finished : tally.by_signal);
    const kill_leftovers allowed = tally.sig != SIGKILL ? kill_leftovers::none
                                   : unnamed            ? kill_leftovers::complete_replacement
                                                        : kill_leftovers::any_part;
    std::string problems = old_or_complete_findings(tree(work), setup.files, setup.before, finished,
                                                    allowed, &leftovers);
    if (!finished && r.term_signal != tally.sig) {
      problems += "status " + std::to_string(r.status) + ", neither 0 nor death by the signal\n";
    }
    if (!problems.empty()) {
      std::ostringstream what;
      what << std::fixed << std::setprecision(2) << "seed " << *seed << ", run " << run << ": "
           << tally.name << " after " << std::chrono::duration<double, std::milli>(delay).count()
           << " ms (" << part << " of a whole run), "
           << (finished                     ? "the run had finished"
               : r.term_signal == tally.sig ? "the run ended by it"
                                            : "status " + std::to_string(r.status))
           << ":\n"
           << problems;
      if (!r.err.empty()) what << "stderr: " << r.err;
      ADD_FAILURE() << what.str();
    }
    fs::remove_all(work);
  }

  std::ostringstream summary;
  summary << std::fixed << std::setprecision(1) << "interruption: seed " << *seed << ", " << *runs
          << " runs, a whole run " << std::chrono::duration<double, std::milli>(run_time).count()
          << " ms;";
  for (const signal_tally& t : tallies) {
    summary << " " << t.name << " " << t.runs << " (" << t.by_signal << " stopped, " << t.finished
            << " finished)";
  }
  summary << "; " << leftovers << " temporary names left by SIGKILL";
  std::cout << summary.str() << "\n";
  if (!unnamed) {
    note_adapted(
        "no unnamed files here, so SIGKILL may leave a temporary name holding part of a "
        "member (" +
        std::to_string(leftovers) + " runs did); every name was still old or complete");
  }
}

}  // namespace
