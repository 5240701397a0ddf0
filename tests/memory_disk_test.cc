// The simulated disk the output tests stand on: if it answered a call otherwise than Linux does,
// failed the wrong call, or showed after a power cut a state no file system would (or never the
// one a careless caller risks), the tests built on it would prove nothing.
#include "memory_disk.h"

#include <gtest/gtest.h>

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

namespace {

// The errno behind a call's answer, 0 for success.
int code(system_code c) { return c.failed() ? static_cast<int>(c.value) : 0; }

int open_root(memory_disk& disk) {
  int dir = -1;
  EXPECT_EQ(code(disk.open_working_directory(&dir)), 0);
  return dir;
}

int write_text(memory_disk& disk, int file, std::string_view text) {
  std::size_t written = 0;
  return code(
      disk.write(file, reinterpret_cast<const unsigned char*>(text.data()), text.size(), &written));
}

// A file of `content` made unnamed and linked as `name` in `dir`, closed.
void link_new(memory_disk& disk, int dir, const std::string& name, std::string_view content) {
  int file = -1;
  ASSERT_EQ(code(disk.create_unnamed(dir, &file)), 0);
  ASSERT_EQ(write_text(disk, file, content), 0);
  ASSERT_EQ(code(disk.link_unnamed(file, dir, name)), 0);
  ASSERT_EQ(code(disk.close_file(file)), 0);
}

// What the disks of these tests hold before the calls: files, directories, links.
disk_tree starting_tree() {
  return {
      {"old", "old content"},  {"sub", "<dir>"},  {"sub/f", "f"},  {"link", "-> sub"},
      {"dangling", "-> none"}, {"full", "<dir>"}, {"full/x", "x"}, {"empty", "<dir>"},
  };
}

class MemoryDisk : public testing::Test {
 protected:
  void SetUp() override {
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
  EXPECT_TRUE(disk.make_file(".vostrel_dat-a1B2c3", ""));
  EXPECT_TRUE(disk.make_file("sub/.vostrel_dat-zzzzzz", ""));
  EXPECT_TRUE(disk.make_file(".vostrel_dat-short", ""));
  EXPECT_EQ(temporary_names(disk.visible_tree()),
            (std::vector<std::string>{".vostrel_dat-a1B2c3", "sub/.vostrel_dat-zzzzzz"}));
}

// Each call as Linux answers it where it fails, and a failed call changes nothing.
TEST_F(MemoryDisk, FailsAsLinuxDoesAndChangesNothing) {
  struct failing_call {
    const char* what;
    std::function<system_code(memory_disk&, int root)> call;
    int error;
  };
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
         int file = -1;
         (void)d.create_unnamed(r, &file);
         return d.link_unnamed(file, r, "old");
       },
       EEXIST},
      {"link_unnamed of a file that lost its only name",
       [](memory_disk& d, int r) {
         int file = -1;
         (void)d.create_exclusive(r, "gone", &file);
         (void)d.remove(r, "gone");
         return d.link_unnamed(file, r, "back");
       },
       ENOENT},
      {"create in a directory removed since it was opened",
       [](memory_disk& d, int r) {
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
         return d.write(4321, &byte, 1, &written);
       },
       EBADF},
      {"write to a directory handle",
       [](memory_disk& d, int r) {
         std::size_t written = 0;
         const unsigned char byte = 'x';
         return d.write(r, &byte, 1, &written);
       },
       EBADF},
      {"a directory call on a file handle",
       [](memory_disk& d, int r) {
         int file = -1;
         (void)d.create_unnamed(r, &file);
         int other = -1;
         return d.create_exclusive(file, "x", &other);
       },
       ENOTDIR},
      {"sync_file of a closed file",
       [](memory_disk& d, int r) {
         int file = -1;
         (void)d.create_unnamed(r, &file);
         (void)d.close_file(file);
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
         return d.copy_range(0, 0, file, 100, &copied);
       },
       EXDEV},
  };
  for (const failing_call& c : cases) {
    memory_disk d;
    ASSERT_TRUE(d.make_tree(before));
    const int r = open_root(d);
    EXPECT_EQ(code(c.call(d, r)), c.error) << c.what;
    EXPECT_EQ(d.visible_tree(), before) << c.what;
  }
}

TEST_F(MemoryDisk, OpensDirectoriesAndSaysWhichNameIsALink) {
  int sub = -1;
  ASSERT_EQ(code(disk.open_beneath(root, "./sub/", &sub)), 0);
  EXPECT_TRUE(disk.look_up(sub, "f").has_value());
  int back = -1;
  ASSERT_EQ(code(disk.open_beneath(root, "sub/..", &back)), 0);
  EXPECT_TRUE(disk.look_up(back, "old").has_value());

  int next = -1;
  bool is_link = false;
  EXPECT_EQ(code(disk.open_component(root, "link", &next, &is_link)), ENOTDIR);
  EXPECT_TRUE(is_link);
  EXPECT_EQ(code(disk.open_component(root, "old", &next, &is_link)), ENOTDIR);
  EXPECT_FALSE(is_link);
  ASSERT_EQ(code(disk.open_component(root, "sub", &next, &is_link)), 0);
  EXPECT_FALSE(is_link);
  EXPECT_TRUE(disk.look_up(next, "f").has_value());

  disk.set_open_beneath(false);
  EXPECT_EQ(code(disk.open_beneath(root, "sub", &sub)), ENOSYS);
  EXPECT_TRUE(disk.directory_exists(next));
  ASSERT_TRUE(disk.remove_path("sub"));
  EXPECT_FALSE(disk.directory_exists(next));
  EXPECT_EQ(disk.look_up(next, "f"), std::nullopt);
}

TEST_F(MemoryDisk, NamesFilesAsLinuxDoes) {
  // An unnamed file shows nowhere until it is linked.
  int file = -1;
  ASSERT_EQ(code(disk.create_unnamed(root, &file)), 0);
  EXPECT_GE(file, memory_disk::first_handle);
  ASSERT_EQ(write_text(disk, file, "new"), 0);
  EXPECT_EQ(disk.visible_tree(), before);
  ASSERT_EQ(code(disk.link_unnamed(file, root, "t")), 0);
  EXPECT_EQ(disk.visible_tree().at("t"), "new");

  // Rename replaces a file, and a link, without following it.
  ASSERT_EQ(code(disk.rename(root, "t", "old")), 0);
  ASSERT_EQ(code(disk.close_file(file)), 0);
  link_new(disk, root, "u", "to the link");
  ASSERT_EQ(code(disk.rename(root, "u", "link")), 0);
  // A directory replaces an empty one; a rename of a name onto itself does nothing.
  ASSERT_EQ(code(disk.rename(root, "full", "empty")), 0);
  ASSERT_EQ(code(disk.rename(root, "old", "old")), 0);
  ASSERT_EQ(code(disk.remove(root, "dangling")), 0);
  EXPECT_EQ(disk.visible_tree(), (disk_tree{{"old", "new"},
                                            {"sub", "<dir>"},
                                            {"sub/f", "f"},
                                            {"link", "to the link"},
                                            {"empty", "<dir>"},
                                            {"empty/x", "x"}}));

  // What look_up says: one volume, a number per file, the size, a clock that moves.
  const auto old_id = disk.look_up(root, "old");
  const auto link_id = disk.look_up(root, "link");
  ASSERT_TRUE(old_id && link_id);
  EXPECT_EQ(old_id->volume, memory_disk::volume);
  EXPECT_EQ(link_id->volume, memory_disk::volume);
  EXPECT_NE(old_id->file, link_id->file);
  EXPECT_EQ(old_id->size, 3);
  EXPECT_LT(old_id->modified_ns, link_id->modified_ns);
  EXPECT_EQ(disk.file_system_of(root), memory_disk::volume);
  EXPECT_EQ(disk.look_up(root, "none"), std::nullopt);
  EXPECT_EQ(disk.look_up(root, ".")->file, disk.look_up(root, "..")->file);
}

TEST_F(MemoryDisk, AppendOnlyDirectoryTakesNewNamesOnly) {
  bool yes = true;
  ASSERT_EQ(code(disk.append_only(root, &yes)), 0);
  EXPECT_FALSE(yes);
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
  EXPECT_EQ(code(disk.rename(root, "new", "old")), EPERM);
  EXPECT_EQ(code(disk.rename(root, "new", "fresh")), EPERM);
  EXPECT_EQ(code(disk.remove(root, "created")), EPERM);
  EXPECT_EQ(code(disk.remove(root, "none")), ENOENT);
  disk_tree expected = before;
  expected["new"] = "n";
  expected["created"] = "";
  EXPECT_EQ(disk.visible_tree(), expected);
}

TEST_F(MemoryDisk, SwitchesOffUnnamedFiles) {
  disk.set_unnamed_files(false);
  int file = -1;
  EXPECT_EQ(code(disk.create_unnamed(root, &file)), EOPNOTSUPP);
  EXPECT_EQ(file, -1);
  EXPECT_EQ(disk.open_handles(), std::vector<int>{root});
}

}  // namespace
