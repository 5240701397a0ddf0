// The simulated disk the output tests stand on: if it answered a call otherwise than Linux does,
// failed the wrong call, or showed after a power cut a state no file system would (or never the
// one a careless caller risks), the tests built on it would prove nothing.
#include "memory_disk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "env_number.h"

namespace {

// The errno behind a call's answer, 0 for success.
int code(system_code c) { return c.failed() ? static_cast<int>(c.value) : 0; }

// What look_up found, nullopt when the name is absent or the call failed.
std::optional<file_identity> look(memory_disk& disk, int dir, const std::string& name) {
  std::optional<file_identity> found;
  (void)disk.look_up(dir, name, &found);
  return found;
}

int open_root(memory_disk& disk) {
  int dir = -1;
  EXPECT_EQ(code(disk.open_working_directory(&dir)), 0);
  return dir;
}

// The written count is dropped, so a short write reads as success here; a case that must see how
// many bytes a write took calls write itself.
int write_text(memory_disk& disk, int file, std::string_view text) {
  std::size_t written = 0;
  return code(
      disk.write(file, reinterpret_cast<const unsigned char*>(text.data()), text.size(), &written));
}

// A file of `content` made unnamed and linked as `name` in `dir`, closed.
void link_new(memory_disk& disk, int dir, const std::string& name, std::string_view content) {
  // ASSERT_* inside this void helper returns only from the helper on failure, not from the calling
  // test, which goes on with its next step.
  int file = -1;
  ASSERT_EQ(code(disk.create_unnamed(dir, &file)), 0);
  ASSERT_EQ(write_text(disk, file, content), 0);
  ASSERT_EQ(code(disk.link_unnamed(file, dir, name)), 0);
  ASSERT_EQ(code(disk.close_file(file)), 0);
}

// What the disks of these tests hold before the calls: files, directories, links.
disk_tree starting_tree() {
  // One name of each kind a call can meet: a file, a directory with a name in it, a link to a
  // directory, a link to nothing, and a directory that holds names beside an empty one. The
  // failing-call table picks its targets among these.
  return {
      {"old", "old content"},  {"sub", "<dir>"},  {"sub/f", "f"},  {"link", "-> sub"},
      {"dangling", "-> none"}, {"full", "<dir>"}, {"full/x", "x"}, {"empty", "<dir>"},
  };
}

// Each TEST_F gets a fresh disk holding starting_tree() and a handle on its working directory.
// `before` is declared first, so it is built before SetUp reads it.
class MemoryDisk : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so no case runs on a half-built tree.
    ASSERT_TRUE(disk.make_tree(before));
    root = open_root(disk);
  }
  const disk_tree before = starting_tree();
  memory_disk disk;
  int root = -1;
};

TEST_F(MemoryDisk, MakesAndReadsBackATree) {
  EXPECT_EQ(disk.visible_tree(), before);
  EXPECT_FALSE(disk.make_file("old", "again"));  // taken
  EXPECT_FALSE(disk.make_file("none/x", "x"));   // no such directory
  EXPECT_FALSE(disk.make_file("link/x", "x"));   // not through a link
  // "a1B2c3" has six letters or digits in mixed case, so it has the temporary-name form; "short"
  // has five and must not be reported.
  EXPECT_TRUE(disk.make_file(".vostrel_dat-a1B2c3", ""));
  EXPECT_TRUE(disk.make_file("sub/.vostrel_dat-zzzzzz", ""));
  EXPECT_TRUE(disk.make_file(".vostrel_dat-short", ""));
  // The expected order is the map's order of paths, so the top-level name comes before the one in
  // "sub".
  EXPECT_EQ(temporary_names(disk.visible_tree()),
            (std::vector<std::string>{".vostrel_dat-a1B2c3", "sub/.vostrel_dat-zzzzzz"}));
}

// Each call as Linux answers it where it fails, and a failed call changes nothing.
TEST_F(MemoryDisk, FailsAsLinuxDoesAndChangesNothing) {
  // One row of the table: a label for failure messages, the call made against a disk and its
  // working-directory handle, and the errno it must answer.
  struct failing_call {
    const char* what;
    std::function<system_code(memory_disk&, int root)> call;
    int error;
  };
  // These factories capture their argument by value, so each returned call keeps its own path or
  // name after the factory returns.
  const auto beneath = [](const std::string& path) {
    return [path](memory_disk& d, int r) {
      int dir = -1;
      return d.open_beneath(r, path, &dir);
    };
  };
  const auto component = [](const std::string& name) {
    return [name](memory_disk& d, int r) {
      int dir = -1;
      bool is_link = false;
      return d.open_component(r, name, &dir, &is_link);
    };
  };
  const auto create = [](const std::string& name) {
    return [name](memory_disk& d, int r) {
      int file = -1;
      return d.create_exclusive(r, name, &file);
    };
  };
  const auto rename = [](const std::string& from, const std::string& to) {
    return [from, to](memory_disk& d, int r) { return d.rename(r, from, to); };
  };
  const auto remove = [](const std::string& name) {
    return [name](memory_disk& d, int r) { return d.remove(r, name); };
  };
  // The open_beneath rows follow openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS: ELOOP for a
  // link anywhere on the path, EXDEV for a path that climbs above the base or starts at "/".
  const std::vector<failing_call> cases = {
      {"open_beneath through a link", beneath("link"), ELOOP},
      {"open_beneath through a link deeper", beneath("link/f"), ELOOP},
      {"open_beneath through a file", beneath("old/x"), ENOTDIR},
      {"open_beneath of a missing name", beneath("sub/none"), ENOENT},
      {"open_beneath escaping", beneath("sub/../.."), EXDEV},
      {"open_beneath absolute", beneath("/sub"), EXDEV},
      {"open_component of a link", component("link"), ENOTDIR},
      {"open_component of a file", component("old"), ENOTDIR},
      {"open_component of a missing name", component("none"), ENOENT},
      {"open_component of a path", component("sub/f"), EINVAL},
      {"create_exclusive of a taken name", create("old"), EEXIST},
      {"create_exclusive of a dangling link", create("dangling"), EEXIST},
      {"create_exclusive of a directory", create("sub"), EEXIST},
      {"rename of a missing name", rename("none", "x"), ENOENT},
      {"rename of a file over a directory", rename("old", "empty"), EISDIR},
      {"rename of a directory over a file", rename("sub", "old"), ENOTDIR},
      {"rename over a directory that holds names", rename("empty", "full"), ENOTEMPTY},
      {"remove of a directory", remove("sub"), EISDIR},
      {"remove of a missing name", remove("none"), ENOENT},
      {"link_unnamed over a taken name",
       [](memory_disk& d, int r) {
         // create_unnamed's answer is ignored; the empty unnamed file exists only to be linked
         // over the taken name "old".
         int file = -1;
         (void)d.create_unnamed(r, &file);
         return d.link_unnamed(file, r, "old");
       },
       EEXIST},
      {"link_unnamed of a file that lost its only name",
       [](memory_disk& d, int r) {
         // The handle stays open after "gone" is removed, so the file lives on with no name, and
         // linking such a file answers ENOENT as on Linux.
         int file = -1;
         (void)d.create_exclusive(r, "gone", &file);
         (void)d.remove(r, "gone");
         return d.link_unnamed(file, r, "back");
       },
       ENOENT},
      {"create in a directory removed since it was opened",
       [](memory_disk& d, int r) {
         // "empty" is opened, then removed behind the handle's back and made again. The new one is
         // another directory, so the old handle still names the removed one, while the tree again
         // matches `before` for the check after the call.
         int dir = -1;
         (void)d.open_beneath(r, "empty", &dir);
         d.remove_path("empty");
         int file = -1;
         const system_code c = d.create_exclusive(dir, "x", &file);
         d.make_directory("empty");
         return c;
       },
       ENOENT},
      {"write to an unknown handle",
       [](memory_disk& d, int) {
         std::size_t written = 0;
         const unsigned char byte = 'x';
         // 4321 was never handed out on this fresh disk, which has only the root handle open.
         return d.write(4321, &byte, 1, &written);
       },
       EBADF},
      {"write to a directory handle",
       [](memory_disk& d, int r) {
         std::size_t written = 0;
         const unsigned char byte = 'x';
         // The root handle is a directory handle, which no write accepts.
         return d.write(r, &byte, 1, &written);
       },
       EBADF},
      {"a directory call on a file handle",
       [](memory_disk& d, int r) {
         int file = -1;
         (void)d.create_unnamed(r, &file);
         int other = -1;
         // A file handle where a directory is expected answers ENOTDIR, as openat does with a
         // non-directory dirfd.
         return d.create_exclusive(file, "x", &other);
       },
       ENOTDIR},
      {"sync_file of a closed file",
       [](memory_disk& d, int r) {
         int file = -1;
         (void)d.create_unnamed(r, &file);
         (void)d.close_file(file);
         // Handles are never given twice, so a closed one stays unknown and answers EBADF.
         return d.sync_file(file);
       },
       EBADF},
      {"close_file of a directory handle", [](memory_disk& d, int r) { return d.close_file(r); },
       EBADF},
      {"copy_range, which this disk never does",
       [](memory_disk& d, int r) {
         int file = -1;
         (void)d.create_unnamed(r, &file);
         std::int64_t copied = 0;
         // Handle 0 is not one the disk gave out, yet the answer is still EXDEV, so the caller
         // always falls back to copying through memory.
         return d.copy_range(0, 0, file, 100, &copied);
       },
       EXDEV},
  };
  // Each row runs on its own fresh disk, so handles and unnamed files left by one row can't change
  // what the next one sees.
  for (const failing_call& c : cases) {
    memory_disk d;
    ASSERT_TRUE(d.make_tree(before));
    const int r = open_root(d);
    EXPECT_EQ(code(c.call(d, r)), c.error) << c.what;
    // Every row, failed call included, must leave the tree exactly as it was built.
    EXPECT_EQ(d.visible_tree(), before) << c.what;
  }
}

TEST_F(MemoryDisk, OpensDirectoriesAndSaysWhichNameIsALink) {
  int sub = -1;
  // "." components and a trailing "/" are accepted; "sub/.." resolves back to the working
  // directory, which stays beneath the base.
  ASSERT_EQ(code(disk.open_beneath(root, "./sub/", &sub)), 0);
  EXPECT_TRUE(look(disk, sub, "f").has_value());
  int back = -1;
  ASSERT_EQ(code(disk.open_beneath(root, "sub/..", &back)), 0);
  EXPECT_TRUE(look(disk, back, "old").has_value());

  int next = -1;
  bool is_link = false;
  // The refusal is the same ENOTDIR for a link and a file; only is_link tells the caller which one
  // blocked the way.
  EXPECT_EQ(code(disk.open_component(root, "link", &next, &is_link)), ENOTDIR);
  EXPECT_TRUE(is_link);
  EXPECT_EQ(code(disk.open_component(root, "old", &next, &is_link)), ENOTDIR);
  EXPECT_FALSE(is_link);
  ASSERT_EQ(code(disk.open_component(root, "sub", &next, &is_link)), 0);
  EXPECT_FALSE(is_link);
  EXPECT_TRUE(look(disk, next, "f").has_value());

  // Turning off one-call resolution affects only open_beneath: the handles already open keep
  // working.
  disk.set_open_beneath(false);
  EXPECT_EQ(code(disk.open_beneath(root, "sub", &sub)), ENOSYS);
  EXPECT_TRUE(disk.directory_exists(next));
  // remove_path acts as another process would: `next` is still an open handle, but its directory
  // is gone, so directory_exists says false and look_up finds nothing.
  ASSERT_TRUE(disk.remove_path("sub"));
  EXPECT_FALSE(disk.directory_exists(next));
  EXPECT_EQ(look(disk, next, "f"), std::nullopt);
}

TEST_F(MemoryDisk, NamesFilesAsLinuxDoes) {
  // An unnamed file shows nowhere until it is linked.
  int file = -1;
  ASSERT_EQ(code(disk.create_unnamed(root, &file)), 0);
  // Handles start at first_handle, so a value that could be a real descriptor from 0 to 999 is
  // never returned.
  EXPECT_GE(file, memory_disk::first_handle);
  ASSERT_EQ(write_text(disk, file, "new"), 0);
  EXPECT_EQ(disk.visible_tree(), before);
  ASSERT_EQ(code(disk.link_unnamed(file, root, "t")), 0);
  EXPECT_EQ(disk.visible_tree().at("t"), "new");

  // Rename replaces a file, and a link, without following it.
  ASSERT_EQ(code(disk.rename(root, "t", "old")), 0);
  ASSERT_EQ(code(disk.close_file(file)), 0);
  link_new(disk, root, "u", "to the link");
  // Renaming a file over a link replaces the link itself; "sub", where it pointed, keeps its
  // content.
  ASSERT_EQ(code(disk.rename(root, "u", "link")), 0);
  // A directory replaces an empty one; a rename of a name onto itself does nothing.
  ASSERT_EQ(code(disk.rename(root, "full", "empty")), 0);
  // As rename(2) does, a rename of a name onto itself succeeds and changes nothing.
  ASSERT_EQ(code(disk.rename(root, "old", "old")), 0);
  ASSERT_EQ(code(disk.remove(root, "dangling")), 0);
  EXPECT_EQ(disk.visible_tree(), (disk_tree{{"old", "new"},
                                            {"sub", "<dir>"},
                                            {"sub/f", "f"},
                                            {"link", "to the link"},
                                            {"empty", "<dir>"},
                                            {"empty/x", "x"}}));

  // What look_up says: one volume, a number per file, the size, a clock that moves.
  const auto old_id = look(disk, root, "old");
  const auto link_id = look(disk, root, "link");
  ASSERT_TRUE(old_id && link_id);
  EXPECT_EQ(old_id->volume, memory_disk::volume);
  EXPECT_EQ(link_id->volume, memory_disk::volume);
  EXPECT_NE(old_id->file, link_id->file);
  // "old" now holds the three bytes "new" linked at the start of this test.
  EXPECT_EQ(old_id->size, 3);
  // "old" was written before "u", so its modification time is earlier: the clock advances between
  // calls.
  EXPECT_LT(old_id->modified_ns, link_id->modified_ns);
  EXPECT_EQ(disk.file_system_of(root), memory_disk::volume);
  EXPECT_EQ(look(disk, root, "none"), std::nullopt);
  // At the working directory "." and ".." give the same file number, so a lookup of ".." there
  // reports the working directory itself.
  EXPECT_EQ(look(disk, root, ".")->file, look(disk, root, "..")->file);
}

TEST_F(MemoryDisk, AppendOnlyDirectoryTakesNewNamesOnly) {
  bool yes = true;
  ASSERT_EQ(code(disk.append_only(root, &yes)), 0);
  EXPECT_FALSE(yes);
  // Here the attribute is set on the working directory itself, which the root handle then reports.
  ASSERT_TRUE(disk.set_append_only("", true));
  ASSERT_EQ(code(disk.append_only(root, &yes)), 0);
  EXPECT_TRUE(yes);
  int sub = -1;
  ASSERT_EQ(code(disk.open_beneath(root, "sub", &sub)), 0);
  ASSERT_EQ(code(disk.append_only(sub, &yes)), 0);
  EXPECT_FALSE(yes);  // the attribute is the directory's own

  link_new(disk, root, "new", "n");
  int file = -1;
  ASSERT_EQ(code(disk.create_exclusive(root, "created", &file)), 0);
  // In an append-only directory even a rename onto a free name is refused, not only one that would
  // replace a name.
  EXPECT_EQ(code(disk.rename(root, "new", "old")), EPERM);
  EXPECT_EQ(code(disk.rename(root, "new", "fresh")), EPERM);
  EXPECT_EQ(code(disk.remove(root, "created")), EPERM);
  // A missing name still answers ENOENT, not EPERM: the name's absence is reported first.
  EXPECT_EQ(code(disk.remove(root, "none")), ENOENT);
  disk_tree expected = before;
  // Both new names stay, linked and created ones alike, while every rename and removal was
  // refused.
  expected["new"] = "n";
  expected["created"] = "";
  EXPECT_EQ(disk.visible_tree(), expected);
}

TEST(MemoryDiskAbilities, UnnamedFilesMadeRefusedOrUnknown) {
  using support = memory_disk::unnamed_file_support;
  struct ability_case {
    const char* what;
    support how;
    bool said;   // what unnamed_files() says
    int answer;  // create_unnamed's
  };
  for (const ability_case& c :
       {ability_case{"made", support::made, true, 0},
        ability_case{"refused", support::refused, true, EOPNOTSUPP},
        ability_case{"unknown to the system", support::unknown_to_the_system, false, EOPNOTSUPP}}) {
    memory_disk d;
    d.set_unnamed_files(c.how);
    const int r = open_root(d);
    EXPECT_EQ(d.unnamed_files(), c.said) << c.what;
    int file = -1;
    EXPECT_EQ(code(d.create_unnamed(r, &file)), c.answer) << c.what;
    // file stays -1 when create_unnamed refuses, and becomes a handle only on success.
    EXPECT_EQ(file >= 0, c.answer == 0) << c.what;
    // The root handle is always open; a made unnamed file adds a second one.
    EXPECT_EQ(d.open_handles().size(), c.answer == 0 ? 2u : 1u) << c.what;
  }
}

// --- Faults

TEST(MemoryDiskFaults, FailsTheKthCallOfAKindOnceOrFromThenOn) {
  struct fault_case {
    const char* what;
    bool persistent;
    std::vector<int> answers;  // of four writes
  };
  for (const fault_case& c : {fault_case{"transient", false, {0, ENOSPC, 0, 0}},
                              fault_case{"persistent", true, {0, ENOSPC, ENOSPC, ENOSPC}}}) {
    memory_disk d;
    const int r = open_root(d);
    // The rule matches the second write; with from_then_on it matches the third and fourth as
    // well.
    d.add_fault(c.persistent ? disk_fault::at(call_kind::write, 2, ENOSPC).from_then_on()
                             : disk_fault::at(call_kind::write, 2, ENOSPC));
    int file = -1;
    ASSERT_EQ(code(d.create_unnamed(r, &file)), 0);
    std::vector<int> answers;
    std::string taken;
    for (const char piece : std::string("abcd")) {
      answers.push_back(write_text(d, file, std::string(1, piece)));
      // Only the pieces whose write succeeded are kept, so `taken` is "acd" for the transient rule
      // and "a" for the persistent one.
      if (answers.back() == 0) taken += piece;
    }
    EXPECT_EQ(answers, c.answers) << c.what;
    // The write rule matches only writes, so the link succeeds even after the writes failed.
    ASSERT_EQ(code(d.link_unnamed(file, r, "f")), 0) << c.what;
    EXPECT_EQ(d.visible_tree(), (disk_tree{{"f", taken}}))
        << c.what;  // a failed write took nothing
  }
}

TEST(MemoryDiskFaults, RulesOfAnyKindAndSeveralAtOnce) {
  memory_disk d;
  // The call numbers on the right count every call on this disk, whatever its kind.
  d.add_fault(disk_fault::at_any(3, EIO));  // the third call, whatever it is
  // Two rules on one kind: each matches its own nth rename, so the first rename fails with EACCES,
  // the second with EEXIST, and the third succeeds.
  d.add_fault(disk_fault::at(call_kind::rename, 1, EACCES));
  d.add_fault(disk_fault::at(call_kind::rename, 2, EEXIST));
  const int r = open_root(d);  // 1
  int file = -1;
  ASSERT_EQ(code(d.create_unnamed(r, &file)), 0);  // 2
  EXPECT_EQ(write_text(d, file, "x"), EIO);        // 3
  // at_any without from_then_on fails only the third call, so the fourth call, this write, takes
  // "y".
  EXPECT_EQ(write_text(d, file, "y"), 0);          // 4
  ASSERT_EQ(code(d.link_unnamed(file, r, "a")), 0);
  EXPECT_EQ(code(d.rename(r, "a", "b")), EACCES);
  EXPECT_EQ(code(d.rename(r, "a", "b")), EEXIST);
  // The two failed renames left "a" in place, so the third one can still move it.
  EXPECT_EQ(code(d.rename(r, "a", "b")), 0);
  EXPECT_EQ(d.visible_tree(), (disk_tree{{"b", "y"}}));
}

// Threads that make their calls by turns, one call each, in a fixed order: a schedule that
// interleaves two members' calls as closely as possible, the same on every run.
class turns {
 public:
  // One flag per thread, set once that thread has no more calls; turn_ starts at thread 0.
  explicit turns(std::size_t threads) : finished_(threads, false) {}
  // Runs `call` at thread t's turn and hands the turn on.
  template <typename call_type>
  auto take(std::size_t t, call_type call) {
    // The call runs while this lock is held, so two turns' calls never overlap, and the order of
    // calls is the schedule's, not the threads'.
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wakeups and against notifications meant for another
    // thread.
    changed_.wait(lock, [&] { return turn_ == t; });
    auto result = call();
    pass_on();
    return result;
  }
  // Thread t makes no more calls.
  void finish(std::size_t t) {
    std::unique_lock lock(mutex_);
    finished_[t] = true;
    // A thread that finishes while it holds the turn must hand it on, or the others would wait
    // forever.
    if (turn_ == t) pass_on();
  }

 private:
  void pass_on() {
    // Round robin from the next thread on; i reaches finished_.size(), so the current thread keeps
    // the turn when every other thread has finished.
    for (std::size_t i = 1; i <= finished_.size(); ++i) {
      const std::size_t next = (turn_ + i) % finished_.size();
      if (!finished_[next]) {
        turn_ = next;
        break;
      }
    }
    // notify_all, because only the thread whose turn it is may go on and each waiter checks its
    // own index.
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> finished_;
  std::size_t turn_ = 0;
};

// The k-th call made for member m fails whichever thread makes it and however the other members'
// calls fall between its own: the same faults land on the same members at one thread and at two.
TEST(MemoryDiskFaults, FailsTheKthCallOfAMemberWhateverTheThread) {
  constexpr int members = 40;
  using failure = std::tuple<int, int, int>;  // member, step, error
  // Member m's calls: an unnamed file, two writes, a link, a close; stops at the first failure.
  // With `by_turns`, each call waits for thread t's turn.
  const auto make_members = [](memory_disk& d, int r, const std::vector<int>& which,
                               std::vector<failure>* failed, turns* by_turns, std::size_t t) {
    // Without a schedule the call runs at once; with one it waits for thread t's turn. Both paths
    // return the call's int answer.
    const auto call = [&](auto f) {
      if (by_turns == nullptr) return f();
      return by_turns->take(t, f);
    };
    for (const int m : which) {
      // The guard ties this thread's calls to member m until the guard leaves the loop body.
      const calls_for_member for_m(m);
      int file = -1;
      // step counts the calls made after create_unnamed: 0 is create_unnamed, 1 and 2 the writes,
      // 3 the link. So {25, 2, EDQUOT} is member 25's second write.
      int step = 0;
      int error = call([&] { return code(d.create_unnamed(r, &file)); });
      for (const std::string& piece : {std::string("member"), std::to_string(m)}) {
        if (error != 0) break;
        ++step;
        error = call([&] { return write_text(d, file, piece); });
      }
      if (error == 0) {
        ++step;
        error = call([&] { return code(d.link_unnamed(file, r, "m" + std::to_string(m))); });
      }
      if (error != 0) failed->emplace_back(m, step, error);
      // A member that failed after creating its file still closes it, so no handle outlives the
      // member; member 12 never got a handle and closes nothing.
      if (file >= 0) call([&] { return code(d.close_file(file)); });
    }
    if (by_turns != nullptr) by_turns->finish(t);
  };
  std::vector<int> all, even, odd;
  for (int m = 0; m < members; ++m) {
    all.push_back(m);
    (m % 2 == 0 ? even : odd).push_back(m);
  }
  enum class schedule { one_after_the_other, at_once, call_by_call };
  struct layout {
    const char* what;
    std::vector<std::vector<int>> threads;
    schedule how;
  };
  const std::vector<layout> layouts = {
      {"one thread", {all}, schedule::one_after_the_other},
      {"two threads, the odd members' first", {odd, even}, schedule::one_after_the_other},
      {"two threads, the even members' first", {even, odd}, schedule::one_after_the_other},
      {"two threads at once", {even, odd}, schedule::at_once},
      {"two threads taking turns call by call", {even, odd}, schedule::call_by_call},
      {"two threads taking turns call by call, swapped", {odd, even}, schedule::call_by_call},
  };
  std::optional<disk_tree> first_tree;
  for (const layout& l : layouts) {
    memory_disk d;
    // Member 25's second write, member 12's first call of any kind (its create_unnamed) and member
    // 31's only link fail, whichever thread makes them.
    d.add_fault(disk_fault::at(call_kind::write, 2, EDQUOT).of_member(25));
    d.add_fault(disk_fault::at_any(1, EMFILE).of_member(12));
    d.add_fault(disk_fault::at(call_kind::link_unnamed, 1, EEXIST).of_member(31));
    const int r = open_root(d);
    std::vector<std::vector<failure>> failed(l.threads.size());
    // A turns object is built for every layout but is handed to the threads only for call_by_call.
    turns by_turns(l.threads.size());
    turns* shared_turns = l.how == schedule::call_by_call ? &by_turns : nullptr;
    std::vector<std::thread> running;
    for (std::size_t t = 0; t < l.threads.size(); ++t) {
      // std::ref and std::cref because std::thread copies its arguments; the disk can't be copied
      // and the member lists need not be.
      running.emplace_back(make_members, std::ref(d), r, std::cref(l.threads[t]), &failed[t],
                           shared_turns, t);
      // Joining each thread right after starting it runs the lists one after another.
      if (l.how == schedule::one_after_the_other) running.back().join();
    }
    for (std::thread& t : running) {
      // Threads already joined in sequential layouts are no longer joinable and are skipped.
      if (t.joinable()) t.join();
    }
    // The failures are merged into a set, so neither the thread that saw one nor its order counts.
    std::set<failure> all_failed;
    for (const auto& f : failed) all_failed.insert(f.begin(), f.end());
    EXPECT_EQ(all_failed, (std::set<failure>{{12, 0, EMFILE}, {25, 2, EDQUOT}, {31, 3, EEXIST}}))
        << l.what;
    const disk_tree t = d.visible_tree();
    // 37 names: each member's name and content depend only on m, so every layout must give the
    // same tree as the first.
    EXPECT_EQ(t.size(), members - 3u) << l.what;
    if (first_tree) {
      EXPECT_EQ(t, *first_tree) << l.what;
    } else {
      first_tree = t;
    }
  }
}

// --- Limits

TEST(MemoryDiskLimits, CapacityFailsWritesAndIsFreedWithTheLastHolder) {
  memory_disk d;
  ASSERT_TRUE(d.make_file("old", "0123"));
  const int r = open_root(d);
  // With no capacity set there is no limit to report, so free_bytes gives nullopt; set to 10, the
  // existing four bytes of "old" leave 6.
  EXPECT_EQ(d.free_bytes(r), std::nullopt);
  d.set_capacity(10);
  EXPECT_EQ(d.free_bytes(r), 6);

  // A write takes what fits, then fails once nothing does.
  int file = -1;
  ASSERT_EQ(code(d.create_unnamed(r, &file)), 0);
  std::size_t written = 0;
  const std::string eight = "abcdefgh";
  const auto* bytes = reinterpret_cast<const unsigned char*>(eight.data());
  // The write succeeds short: of eight bytes it takes the six that fit, as a write on a nearly
  // full Linux disk does.
  EXPECT_EQ(code(d.write(file, bytes, 8, &written)), 0);
  EXPECT_EQ(written, 6u);
  EXPECT_EQ(code(d.write(file, bytes, 1, &written)), ENOSPC);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(d.free_bytes(r), 0);

  // The old file's room comes back when the new one is renamed over it.
  ASSERT_EQ(code(d.link_unnamed(file, r, "new")), 0);
  ASSERT_EQ(code(d.rename(r, "new", "old")), 0);
  // After the rename the old four bytes have neither a name nor a handle, so they come back: 10 -
  // 6 = 4 free.
  EXPECT_EQ(d.free_bytes(r), 4);
  ASSERT_EQ(code(d.close_file(file)), 0);
  // The closed file is still named "old", so its six bytes keep counting.
  EXPECT_EQ(d.free_bytes(r), 4);

  // An unnamed file's room comes back when it is closed.
  ASSERT_EQ(code(d.create_unnamed(r, &file)), 0);
  ASSERT_EQ(write_text(d, file, "xyz"), 0);
  // An open unnamed file counts too: 4 - 3 = 1 free.
  EXPECT_EQ(d.free_bytes(r), 1);
  ASSERT_EQ(code(d.close_file(file)), 0);
  EXPECT_EQ(d.free_bytes(r), 4);

  // A removed file's room comes back once no handle holds it either.
  ASSERT_EQ(code(d.remove(r, "old")), 0);
  // Removing "old", unopened, frees its six bytes: all 10 are free.
  EXPECT_EQ(d.free_bytes(r), 10);
  ASSERT_EQ(code(d.create_exclusive(r, "held", &file)), 0);
  ASSERT_EQ(write_text(d, file, "hh"), 0);
  ASSERT_EQ(code(d.remove(r, "held")), 0);
  // "held" lost its name but its handle keeps its two bytes in use until close.
  EXPECT_EQ(d.free_bytes(r), 8);
  ASSERT_EQ(code(d.close_file(file)), 0);
  EXPECT_EQ(d.free_bytes(r), 10);
  EXPECT_EQ(d.used_bytes(), 0);
}

TEST(MemoryDiskLimits, HandlesStopAtTheLimitAndAreNeverGivenTwice) {
  memory_disk d;
  ASSERT_TRUE(d.make_directory("sub"));
  // The working directory's handle counts too, so the limit leaves room for two more.
  d.set_handle_limit(3);
  const int r = open_root(d);
  int a = -1, b = -1, c = -1;
  ASSERT_EQ(code(d.create_unnamed(r, &a)), 0);
  ASSERT_EQ(code(d.open_beneath(r, "sub", &b)), 0);
  // Every call that opens a handle answers EMFILE at the limit, whether for a file or a directory.
  EXPECT_EQ(code(d.create_unnamed(r, &c)), EMFILE);
  EXPECT_EQ(code(d.open_working_directory(&c)), EMFILE);
  bool is_link = false;
  EXPECT_EQ(code(d.open_component(r, "sub", &c, &is_link)), EMFILE);
  EXPECT_EQ(code(d.create_exclusive(r, "x", &c)), EMFILE);
  // Handles are issued in rising order, so the root handle comes first in the list.
  EXPECT_EQ(d.open_handles(), (std::vector<int>{r, a, b}));

  ASSERT_EQ(code(d.close_file(a)), 0);
  d.close_directory(b);
  ASSERT_EQ(code(d.create_exclusive(r, "x", &c)), 0);
  // The freed slots let a new handle open, but its number is above every earlier one.
  EXPECT_GT(c, b);  // a closed handle is not given again: using it stands out
  EXPECT_EQ(write_text(d, a, "late"), EBADF);
  std::optional<file_identity> found;
  EXPECT_EQ(code(d.look_up(b, ".", &found)), EBADF);
  EXPECT_EQ(d.open_handles(), (std::vector<int>{r, c}));
}

// --- Counters

TEST(MemoryDiskCounters, CountEveryCallByKindAndMember) {
  memory_disk d;
  // Only member 1's first write fails; member 0's write doesn't match the rule.
  d.add_fault(disk_fault::at(call_kind::write, 1, EIO).of_member(1));
  const int r = open_root(d);
  {
    const calls_for_member for_0(0);
    link_new(d, r, "a", "12345");
  }
  {
    const calls_for_member for_1(1);
    int file = -1;
    ASSERT_EQ(code(d.create_unnamed(r, &file)), 0);
    EXPECT_EQ(write_text(d, file, "lost"), EIO);
    ASSERT_EQ(write_text(d, file, "1234567"), 0);
    ASSERT_EQ(code(d.sync_file(file)), 0);
    // Another thread works for the run as a whole until it says otherwise.
    std::thread([&] { ASSERT_EQ(code(d.sync_file_system(r)), 0); }).join();
    ASSERT_EQ(code(d.close_file(file)), 0);
  }
  d.close_directory(r);

  // Member 0: create_unnamed, write, link_unnamed, close_file from link_new; five bytes.
  const call_counts zero = d.counts_for(0);
  EXPECT_EQ(zero[call_kind::create_unnamed], 1u);
  EXPECT_EQ(zero[call_kind::write], 1u);
  EXPECT_EQ(zero[call_kind::link_unnamed], 1u);
  EXPECT_EQ(zero[call_kind::close_file], 1u);
  EXPECT_EQ(zero.total(), 4u);
  EXPECT_EQ(zero.bytes_written, 5u);
  const call_counts one = d.counts_for(1);
  // Member 1 made five calls in all; the write that failed counts as a call but adds no bytes, so
  // bytes_written is 7, not 11.
  EXPECT_EQ(one[call_kind::write], 2u);  // the failed one too
  EXPECT_EQ(one[call_kind::sync_file], 1u);
  EXPECT_EQ(one[call_kind::sync_file_system], 0u);
  EXPECT_EQ(one.bytes_written, 7u);
  // The run's calls: opening and closing the working directory, and the other thread's sync.
  const call_counts run = d.counts_for(-1);
  EXPECT_EQ(run[call_kind::open_working_directory], 1u);
  EXPECT_EQ(run[call_kind::sync_file_system], 1u);
  EXPECT_EQ(run[call_kind::close_directory], 1u);
  EXPECT_EQ(run.total(), 3u);
  EXPECT_EQ(d.counts_for(7).total(), 0u);

  const call_counts all = d.counts();
  // Three writes over members 0 and 1; 5 + 7 = 12 bytes, and 4 + 5 + 3 = 12 calls, which is every
  // call made.
  EXPECT_EQ(all[call_kind::write], 3u);
  EXPECT_EQ(all.bytes_written, 12u);
  EXPECT_EQ(all.total(), zero.total() + one.total() + run.total());
  EXPECT_EQ(d.calls_made(), all.total());
}

// --- Power cuts

// How many seeds each power-cut test asks the models for: 300 in CI (enough to meet every state
// these small cases allow), more for a long local run with VOSTREL_DISK_SEEDS=100000.
std::uint64_t seeds() {
  constexpr std::uint64_t in_ci = 300;
  // std::max keeps at least 300: the variable can only raise the count, and a missing value gives
  // 300.
  return std::max(in_ci, env_number("VOSTREL_DISK_SEEDS", in_ci).value_or(in_ci));
}

TEST(MemoryDiskPowerCut, FailsFromTheCutOnAndChangesNothing) {
  const disk_tree before = starting_tree();
  memory_disk d;
  ASSERT_TRUE(d.make_tree(before));
  // The fourth call and every later one fail; calls 1 to 3 reach the disk.
  d.cut_power_at(4);
  const int r = open_root(d);  // 1
  int file = -1;
  ASSERT_EQ(code(d.create_unnamed(r, &file)), 0);  // 2
  ASSERT_EQ(write_text(d, file, "new"), 0);        // 3
  EXPECT_FALSE(d.power_is_cut());
  EXPECT_EQ(code(d.link_unnamed(file, r, "new")), EIO);  // 4: the cut
  EXPECT_TRUE(d.power_is_cut());
  // These seven calls after the cut all still count: 4 + 7 = 11 calls made.
  EXPECT_EQ(write_text(d, file, "more"), EIO);
  EXPECT_EQ(code(d.rename(r, "old", "x")), EIO);
  EXPECT_EQ(code(d.remove(r, "old")), EIO);
  int other = -1;
  EXPECT_EQ(code(d.create_exclusive(r, "x", &other)), EIO);
  // look_up and directory_exists can't report the failure, so they answer nullopt and false as
  // documented.
  EXPECT_EQ(look(d, r, "old"), std::nullopt);
  EXPECT_FALSE(d.directory_exists(r));
  EXPECT_EQ(code(d.close_file(file)), EIO);
  EXPECT_EQ(d.calls_made(), 11u);
  // The unnamed file holding "new" never got a name, and the tree from make_tree was durable at
  // once, so every model and seed shows `before` unchanged.
  EXPECT_EQ(d.visible_tree(), before);
  for (const persistence_model model :
       {persistence_model::none_lost, persistence_model::ordered, persistence_model::weak}) {
    for (std::uint64_t seed = 0; seed < seeds(); ++seed)
      EXPECT_EQ(d.after_cut(model, seed), before);
  }
}

// A file written and renamed over an old name, with or without a sync between: what the name may
// show after a cut right after the rename.
TEST(MemoryDiskPowerCut, ARenameBeforeItsDataCanTearTheNameUnlessSynced) {
  const std::string old_content = "old content";
  const std::string new_content = "new content!";
  // Where a sync goes: nowhere, sync_file_system before the link, or sync_file on the new file.
  enum class sync_step { none, file_system, file };
  struct cut_case {
    const char* what;
    sync_step sync;
    persistence_model model;
    bool may_tear;
  };
  // Only a case with no sync may tear: either sync makes the twelve bytes durable before their
  // name changes exist.
  const std::vector<cut_case> cases = {
      {"ordered, no sync", sync_step::none, persistence_model::ordered, true},
      {"weak, no sync", sync_step::none, persistence_model::weak, true},
      {"ordered, file system synced", sync_step::file_system, persistence_model::ordered, false},
      {"weak, file system synced", sync_step::file_system, persistence_model::weak, false},
      {"ordered, file synced", sync_step::file, persistence_model::ordered, false},
  };
  for (const cut_case& c : cases) {
    memory_disk d;
    ASSERT_TRUE(d.make_file("a", old_content));
    const int r = open_root(d);
    int file = -1;
    ASSERT_EQ(code(d.create_unnamed(r, &file)), 0);
    ASSERT_EQ(write_text(d, file, new_content), 0);
    if (c.sync == sync_step::file_system) {
      ASSERT_EQ(code(d.sync_file_system(r)), 0);
    } else if (c.sync == sync_step::file) {
      ASSERT_EQ(code(d.sync_file(file)), 0);
    }
    // Linked under a temporary name, then renamed over "a": two name changes, which the weak model
    // may keep apart, so the temporary name may survive alone.
    ASSERT_EQ(code(d.link_unnamed(file, r, ".vostrel_dat-abc123")), 0);
    ASSERT_EQ(code(d.rename(r, ".vostrel_dat-abc123", "a")), 0);
    ASSERT_EQ(code(d.close_file(file)), 0);
    // The cut falls on the next call, so after_cut shows what a reboot may show right after the
    // close.
    d.cut_power_at(d.calls_made() + 1);

    std::set<std::string> shown;
    for (std::uint64_t seed = 0; seed < seeds(); ++seed) {
      const disk_tree t = d.after_cut(c.model, seed);
      ASSERT_TRUE(t.contains("a")) << c.what;
      const std::string& a = t.at("a");
      shown.insert(a);
      // A torn name shows twelve zero bytes, or a strict prefix of the new content, which includes
      // the empty one.
      const bool whole = a == old_content || a == new_content;
      const bool torn = a == std::string(new_content.size(), '\0') ||
                        (a.size() < new_content.size() && new_content.starts_with(a));
      EXPECT_TRUE(whole || (c.may_tear && torn)) << c.what << ": \"" << a << '"';
      for (const auto& [path, content] : t) {
        EXPECT_TRUE(path == "a" || path == ".vostrel_dat-abc123") << c.what << ": " << path;
      }
    }
    // Both whole contents must be met among the seeds: the old one when the rename is lost, the
    // new one when it survives with all its bytes.
    EXPECT_TRUE(shown.contains(old_content)) << c.what;
    EXPECT_TRUE(shown.contains(new_content)) << c.what;
    if (c.may_tear) {
      // Where tearing is possible both forms must appear, so the models do produce the state a
      // careless caller risks.
      EXPECT_TRUE(shown.contains(std::string(new_content.size(), '\0'))) << c.what;
      EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [&](const std::string& a) {
        return a.size() < new_content.size() && new_content.starts_with(a);
      })) << c.what;
    }
  }
}

// Name changes since the last sync: ordered keeps a prefix of them, weak any subset.
TEST(MemoryDiskPowerCut, OrderedKeepsAPrefixOfTheNameChangesWeakAnySubset) {
  memory_disk d;
  ASSERT_TRUE(d.make_tree({{"x", "1"}, {"y", "2"}}));
  const int r = open_root(d);
  ASSERT_EQ(code(d.rename(r, "x", "x2")), 0);
  ASSERT_EQ(code(d.rename(r, "y", "y2")), 0);
  const disk_tree none = {{"x", "1"}, {"y", "2"}};
  const disk_tree first = {{"x2", "1"}, {"y", "2"}};
  const disk_tree both = {{"x2", "1"}, {"y2", "2"}};
  const disk_tree second_alone = {{"x", "1"}, {"y2", "2"}};
  // Two pending renames: ordered gives a prefix of them, none, the first, or both; weak also gives
  // the second without the first.
  std::set<disk_tree> ordered, weak;
  for (std::uint64_t seed = 0; seed < seeds(); ++seed) {
    ordered.insert(d.after_cut(persistence_model::ordered, seed));
    weak.insert(d.after_cut(persistence_model::weak, seed));
  }
  EXPECT_EQ(ordered, (std::set<disk_tree>{none, first, both}));
  EXPECT_EQ(weak, (std::set<disk_tree>{none, first, both, second_alone}));
  // none_lost ignores the seed and shows the visible tree.
  EXPECT_EQ(d.after_cut(persistence_model::none_lost, 0), both);

  // Once synced, every model shows what is visible.
  ASSERT_EQ(code(d.sync_file_system(r)), 0);
  for (std::uint64_t seed = 0; seed < seeds(); ++seed) {
    EXPECT_EQ(d.after_cut(persistence_model::ordered, seed), both);
    EXPECT_EQ(d.after_cut(persistence_model::weak, seed), both);
  }
}

TEST(MemoryDiskPowerCut, TheSeedPicksTheStateDeterministically) {
  // Two disks that saw the same calls show the same state for a seed, and the seeds between
  // them show several states.
  const auto run = [](memory_disk& d) {
    ASSERT_TRUE(d.make_tree({{"a", "old a"}, {"b", "old b"}, {"sub", "<dir>"}}));
    const int r = open_root(d);
    int sub = -1;
    ASSERT_EQ(code(d.open_beneath(r, "sub", &sub)), 0);
    // Each turn creates "t", writes and closes it without a sync, then renames it: name changes
    // and content each left undurable three times over.
    for (const auto& [dir, name] : {std::pair{r, "a"}, std::pair{sub, "c"}, std::pair{r, "b"}}) {
      int file = -1;
      ASSERT_EQ(code(d.create_exclusive(dir, "t", &file)), 0);
      ASSERT_EQ(write_text(d, file, std::string("new ") + name), 0);
      ASSERT_EQ(code(d.close_file(file)), 0);
      ASSERT_EQ(code(d.rename(dir, "t", name)), 0);
    }
  };
  memory_disk one, two;
  run(one);
  run(two);
  for (const persistence_model model : {persistence_model::ordered, persistence_model::weak}) {
    // The states come from disk `one` first, then `one` is asked again and `two` is asked: asking
    // changes nothing, and two disks with the same calls agree.
    std::vector<disk_tree> first_asked;
    for (std::uint64_t seed = 0; seed < seeds(); ++seed) {
      first_asked.push_back(one.after_cut(model, seed));
    }
    for (std::uint64_t seed = 0; seed < seeds(); ++seed) {
      EXPECT_EQ(one.after_cut(model, seed), first_asked[seed]);
      EXPECT_EQ(two.after_cut(model, seed), first_asked[seed]);
    }
    // More than five distinct states across the seeds show that the seed varies the choice, not
    // only one or two outcomes.
    EXPECT_GT(std::set<disk_tree>(first_asked.begin(), first_asked.end()).size(), 5u);
  }
}

TEST(MemoryDiskPowerCut, ACallFailedByTheCutNeverReachesTheDisk) {
  memory_disk d;
  ASSERT_TRUE(d.make_file("a", "old"));
  // The cut lands on the rename, the fifth call; the link before it is a pending name change.
  d.cut_power_at(5);
  const int r = open_root(d);  // 1
  int file = -1;
  ASSERT_EQ(code(d.create_unnamed(r, &file)), 0);    // 2
  ASSERT_EQ(write_text(d, file, "new"), 0);          // 3
  ASSERT_EQ(code(d.link_unnamed(file, r, "t")), 0);  // 4
  EXPECT_EQ(code(d.rename(r, "t", "a")), EIO);       // 5: the cut
  for (std::uint64_t seed = 0; seed < seeds(); ++seed) {
    const disk_tree t = d.after_cut(persistence_model::weak, seed);
    // However the weak model picks among the pending changes, the rename never happened, so "a"
    // always keeps "old".
    EXPECT_EQ(t.at("a"), "old");
  }
}

}  // namespace
