// The tool on file systems of the test's own: small ext4, xfs and btrfs images near full, and an
// ext4 directory with the append-only attribute under tight descriptor limits. Each case makes an
// image under its scratch directory, mounts it on a loop device, and takes both down again
// however it ends.
//
// Root only (mkfs, losetup, mount) and POSIX only. The near-full cases run only in tool_tests:
// they run the tool on one CPU and as it comes themselves, and the sequential build has one
// thread either way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "archive_writer.h"
#include "child_process.h"
#include "file_tree.h"
#include "mounted_fs.h"
#include "scratch_dir.h"
#include "tool_command.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t mib = 1 << 20;

// Why the cases of this file can't run here, or "" when they can.
std::string why_not_here() {
  if (testing_windows_build()) return "POSIX only: loop devices and mounts act on wine's host";
  if (::geteuid() != 0) return "needs root to make and mount file systems";
  return "";
}

image_format ext4_format() {
  return {
      .type = "ext4", .mkfs = "mkfs.ext4", .mkfs_options = {"-q", "-F"}, .package = "e2fsprogs"};
}

// --- A disk near full ------------------------------------------------------------------------

// A file system made small enough that an extraction of 40 members of 1 MiB runs out of room.
struct near_full_case {
  std::string title;
  image_format format;
  std::uintmax_t image_bytes;
  // Taken by a file before anything else, so that the room left after the earlier extraction is
  // less than the new members need beside the old ones.
  std::uintmax_t ballast_bytes = 0;
};

void PrintTo(const near_full_case& c, std::ostream* os) { *os << c.title; }

constexpr int near_full_members = 40;

// Members m00..m39 of 1 MiB each, member i's bytes seeded with `first_seed` + i: the earlier
// extraction and the new archive hold the same names, and no two of their 80 members the same
// bytes when their seeds lie 40 or more apart.
std::vector<test_member> megabyte_members(int first_seed) {
  std::vector<test_member> members;
  for (int i = 0; i < near_full_members; ++i) {
    std::string name = i < 10 ? "m0" : "m";
    name += std::to_string(i);
    members.push_back({name, filler(mib, static_cast<char>(first_seed + i))});
  }
  return members;
}

// How many runs at two threads each near-full case compares with the run on one CPU: the two
// threads meet the full disk in varying order, so more runs make a fault likelier to show. Five
// by default; VOSTREL_NEAR_FULL_RUNS=50 runs it long.
std::optional<int> two_thread_runs() {
  const char* text = std::getenv("VOSTREL_NEAR_FULL_RUNS");
  if (text == nullptr || *text == '\0') return 5;
  const char* end = text + std::strlen(text);
  int runs = 0;
  const auto [stop, error] = std::from_chars(text, end, runs);
  if (error != std::errc() || stop != end || runs < 1) return std::nullopt;
  return runs;
}

struct image_run {
  child_result result;
  // What the directory the tool ran in holds after, each file shown as "old NAME" or "new NAME"
  // when it holds that member's bytes of the earlier extraction or of the archive, so that a
  // comparison shows at once which member was not replaced.
  std::map<std::string, std::string> files;
};

class NearFullDisk : public testing::TestWithParam<near_full_case> {
 protected:
  void SetUp() override {
    if (std::string_view(VOSTREL_DAT_PATH).ends_with("vostrel_dat_sequential")) {
      GTEST_SKIP() << "compares one CPU with two itself: runs in tool_tests only";
    }
    if (const std::string why = why_not_here(); !why.empty()) GTEST_SKIP() << why;
    old_ = megabyte_members(0);
    const std::vector<test_member> fresh = megabyte_members(near_full_members);
    for (const test_member& m : old_) label_[m.data] = "old " + m.name;
    for (const test_member& m : fresh) label_[m.data] = "new " + m.name;
    for (const test_member& m : fresh) replaced_[m.name] = "new " + m.name;
    write_file(root_.path() / "in.dat", make_archive(fresh));
    // The images lie in memory: a loop device over a file on a disk would write every byte the
    // image takes through to that disk, several times slower.
    fs::create_directory(root_.path() / "images");
    images_.emplace("vostrel_images", root_.path() / "images", "tmpfs", "size=160m");
    if (!images_->mounted()) GTEST_SKIP() << images_->failure();
    fs::create_directory(root_.path() / "mnt");
    // A first image made and mounted, only to skip with the reason when none can be.
    const mounted_image probe(GetParam().format, image_path(), GetParam().image_bytes,
                              root_.path() / "mnt");
    if (!probe.mounted()) GTEST_SKIP() << probe.failure();
  }

  // One run on a fresh image that holds the ballast and, in "earlier/", an earlier extraction of
  // the same names: the tool runs in `dir` ("earlier" to replace them all, "fresh" to extract
  // into a new, empty directory), on one CPU or as it comes.
  image_run run(const std::string& dir, bool one_cpu) {
    const near_full_case& c = GetParam();
    const fs::path mnt = root_.path() / "mnt";
    image_run outcome;
    const mounted_image image(c.format, image_path(), c.image_bytes, mnt);
    EXPECT_TRUE(image.mounted()) << image.failure();
    if (!image.mounted()) return outcome;
    if (c.ballast_bytes > 0) write_file(mnt / "ballast", std::string(c.ballast_bytes, 'z'));
    fs::create_directory(mnt / "earlier");
    fs::create_directory(mnt / "fresh");
    for (const test_member& m : old_) write_file(mnt / "earlier" / m.name, m.data);
    // The earlier extraction on disk, its room settled, as after a run some time ago.
    if (const int fd = ::open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
      ::syncfs(fd);
      ::close(fd);
    }
    outcome.result = run_child(tool_command({(root_.path() / "in.dat").string()}),
                               {.cwd = mnt / dir, .one_cpu = one_cpu});
    for (auto& [name, content] : tree(mnt / dir)) {
      const auto known = label_.find(content);
      outcome.files[name] =
          known != label_.end() ? known->second : std::to_string(content.size()) + " other bytes";
    }
    return outcome;
  }

  // What a re-extraction must leave: every name holding the archive's member.
  const std::map<std::string, std::string>& replaced() const { return replaced_; }

 private:
  fs::path image_path() const { return root_.path() / "images" / "disk.img"; }

  scratch_dir root_;
  std::optional<mount_guard> images_;
  std::vector<test_member> old_;
  std::map<std::string, std::string> label_;     // member bytes to "old NAME" or "new NAME"
  std::map<std::string, std::string> replaced_;  // NAME to "new NAME"
};

// Re-extraction over an earlier extraction with little room left: a replaced name frees the old
// file's room only once it is renamed over, so replacements that wait hold twice the room. Each
// member that found no room is made once more after what waits is in place, at one thread as at
// two: every member is replaced, with status 0. Before, a fill that failed on a worker once an
// earlier retry had emptied the batch was reported (ext4, xfs: racy, at two threads only), and on
// btrfs the temporary name's link and the rename failed with ENOSPC, at one thread and two.
TEST_P(NearFullDisk, ReextractionReplacesEveryMemberAtOneThreadAndTwo) {
  const std::optional<int> runs = two_thread_runs();
  ASSERT_TRUE(runs.has_value()) << "VOSTREL_NEAR_FULL_RUNS takes a whole number above 0";
  for (int r = 0; r <= *runs && !HasFailure(); ++r) {
    const bool one_cpu = r == 0;
    SCOPED_TRACE(one_cpu ? "on one CPU" : "two threads, run " + std::to_string(r));
    const image_run got = run("earlier", one_cpu);
    EXPECT_EQ(got.result.status, 0);
    EXPECT_EQ(got.result.err, "");
    EXPECT_EQ(got.result.out,
              "number of files: " + std::to_string(near_full_members) + "\nfinished\n");
    EXPECT_EQ(tree_difference(got.files, replaced()), "");
  }
}

// A fresh extraction into an empty directory with room for part of the members: the members that
// fail, and so the files, the lines and the status, are the same at two threads as on one CPU,
// where members are written one after another. Before, a worker filling a member ahead of its turn
// could take the room an earlier member needed.
TEST_P(NearFullDisk, FreshExtractionFailsTheSameMembersAtOneThreadAndTwo) {
  const std::optional<int> runs = two_thread_runs();
  ASSERT_TRUE(runs.has_value()) << "VOSTREL_NEAR_FULL_RUNS takes a whole number above 0";
  const image_run one = run("fresh", true);
  ASSERT_EQ(one.result.status, 2) << "the image has room for every member; make it smaller";
  ASSERT_NE(one.files.size(), 0u) << one.result.err;
  for (int r = 1; r <= *runs && !HasFailure(); ++r) {
    SCOPED_TRACE("two threads, run " + std::to_string(r));
    const image_run two = run("fresh", false);
    EXPECT_EQ(two.result.status, one.result.status);
    EXPECT_EQ(two.result.out, one.result.out);
    EXPECT_EQ(two.result.err, one.result.err);
    EXPECT_EQ(tree_difference(two.files, one.files), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, NearFullDisk,
    testing::Values(
        near_full_case{.title = "ext4", .format = ext4_format(), .image_bytes = 64 * mib},
        // mkfs.xfs makes nothing under 300 MB unless told it runs under a file-system
        // test suite, which these variables say.
        near_full_case{.title = "xfs",
                       .format = {.type = "xfs",
                                  .mkfs = "mkfs.xfs",
                                  .mkfs_options = {"-q", "-f"},
                                  .mkfs_environment = {"TEST_DIR=1", "TEST_DEV=1", "QA_CHECK_FS=1"},
                                  .package = "xfsprogs"},
                       .image_bytes = 64 * mib},
        // Data and metadata share their chunks (-M), so a small image fills as a whole.
        near_full_case{.title = "btrfs",
                       .format = {.type = "btrfs",
                                  .mkfs = "mkfs.btrfs",
                                  .mkfs_options = {"-q", "-f", "-M"},
                                  .package = "btrfs-progs"},
                       .image_bytes = 128 * mib,
                       .ballast_bytes = 50 * mib}),
    [](const auto& info) { return info.param.title; });

// --- An append-only directory under descriptor limits -----------------------------------------

// Sets the append-only attribute of `dir`; false where the file system does not have it.
bool set_append_only(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags |= FS_APPEND_FL;
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

struct temporary_name_path {
  const char* title;
  // cppcheck-suppress unusedStructMember ; read through GetParam(), which cppcheck does not follow
  bool no_tmpfile;  // every member written under a temporary name (force_fallback --no-tmpfile)
};

void PrintTo(const temporary_name_path& c, std::ostream* os) { *os << c.title; }

class AppendOnlyUnderDescriptorLimits : public testing::TestWithParam<temporary_name_path> {};

// A directory that takes new names but lets none be removed or renamed over: a temporary name
// made there stays for good, so the tool asks first whether the directory is append-only. With
// few descriptors left that question can find none to open the directory with, which must not
// pass for "no". Over the limits from the lowest a run gets anywhere (5) to where nothing is short
// any more: no ".vostrel_dat-" name is left anywhere, the status is 0, 1 or 2, and each member is
// either whole under its name or reported with the name as it was. Before, with unnamed files, two
// temporary names stayed in the working directory at limit 6 and two in the subdirectory at 7.
TEST_P(AppendOnlyUnderDescriptorLimits, LeavesNoTemporaryName) {
  if (const std::string why = why_not_here(); !why.empty()) GTEST_SKIP() << why;
#if defined(__SANITIZE_ADDRESS__) || defined(VOSTREL_SANITIZED)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  const std::vector<test_member> members = {
      {"m0", filler(3000, 'a')},     {"m1", filler(2500, 'b')}, {"sub/s0", filler(2000, 'c')},
      {"sub/s1", filler(1500, 'd')}, {"n", filler(1000, 'e')},  {"sub/n", filler(900, 'f')}};
  const std::map<std::string, std::string> before = {{"m0", "old m0"},
                                                     {"m1", "old m1"},
                                                     {"sub", "<dir>"},
                                                     {"sub/s0", "old s0"},
                                                     {"sub/s1", "old s1"}};
  scratch_dir root;
  write_file(root.path() / "in.dat", make_archive(members));
  const fs::path mnt = root.path() / "mnt";
  fs::create_directory(mnt);
  const mounted_image image(ext4_format(), root.path() / "disk.img", 16 * mib, mnt);
  if (!image.mounted()) GTEST_SKIP() << image.failure();
  std::vector<std::string> argv = tool_command({(root.path() / "in.dat").string()});
  if (GetParam().no_tmpfile) {
    argv.insert(argv.begin(), {VOSTREL_FORCE_FALLBACK_PATH, "--no-tmpfile"});
  }

  for (unsigned long limit = 5; limit <= 16; ++limit) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    // A directory of its own for each run; the image goes with all of them.
    const fs::path work = mnt / ("limit" + std::to_string(limit));
    fs::create_directory(work);
    make_tree(work, before);
    ASSERT_TRUE(set_append_only(work) && set_append_only(work / "sub")) << std::strerror(errno);

    const child_result r = run_child(argv, {.cwd = work, .open_files_limit = limit});

    EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2) << r.status;
    EXPECT_EQ(r.status == 0, r.err.empty()) << r.err;
    const std::map<std::string, std::string> after = tree(work);
    for (const auto& [name, content] : after) {
      EXPECT_FALSE(fs::path(name).filename().string().starts_with(".vostrel_dat-"))
          << name << " is left, " << content.size() << " bytes";
    }
    // Nothing at all is extracted when the archive or the working directory can't be opened.
    const bool none = r.status == 1 || r.err.starts_with("error: can't open the current directory");
    for (std::size_t i = 0; i < members.size(); ++i) {
      const std::string& name = members[i].name;
      const bool reported = none || r.err.find("error: member " + std::to_string(i) + " \"" + name +
                                               "\": ") != std::string::npos;
      const auto now = after.find(name);
      const auto was = before.find(name);
      const std::string shown = now == after.end() ? "nothing" : now->second;
      if (reported) {
        EXPECT_EQ(shown, was == before.end() ? "nothing" : was->second) << name << " reported";
      } else {
        EXPECT_EQ(shown, members[i].data) << name << " not reported";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, AppendOnlyUnderDescriptorLimits,
                         testing::Values(temporary_name_path{"unnamed", false},
                                         temporary_name_path{"no_tmpfile", true}),
                         [](const auto& info) { return std::string(info.param.title); });

}  // namespace
