// replacement_batch on the simulated disk: what it holds and when it flushes, that its renames
// come after the sync that puts their files on disk and are themselves made durable by finish(),
// what a failure at the flush costs, and that its destruction does nothing but let go.
#include "replacement_batch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "archive_writer.h"
#include "memory_disk.h"
#include "output_dir.h"
#include "output_file.h"

namespace {

// A simulated disk holding `before`, and its working directory as the run opens it.
struct on_disk {
  memory_disk disk;
  std::unique_ptr<output_dir> dir;
  int working_directory = -1;

  explicit on_disk(const disk_tree& before) {
    EXPECT_TRUE(disk.make_tree(before));
    status opened;
    dir = output_dir::open_current(disk, &opened);
    EXPECT_NE(dir, nullptr) << opened.text();
    working_directory = disk.open_handles().front();
  }

  bool nothing_held() const { return disk.open_handles() == std::vector<int>{working_directory}; }
  std::uint64_t calls(call_kind kind) const { return disk.counts()[kind]; }

  // A finished file of `content` waiting to replace the existing `name`.
  pending_replacement waiting(const std::string& name, const std::string& content) {
    pending_replacement replacing;
    output_file file;
    EXPECT_TRUE(file.place(*dir, name).ok());
    EXPECT_TRUE(file.create_unnamed().ok());
    EXPECT_TRUE(file.write(std::span(reinterpret_cast<const unsigned char*>(content.data()),
                                     content.size()))
                    .ok());
    EXPECT_TRUE(file.commit(&replacing).ok());
    EXPECT_TRUE(replacing.active()) << name << " does not exist";
    return replacing;
  }
};

std::string prefix(int member, const std::string& name) {
  return "error: member " + std::to_string(member) + " \"" + name + "\": ";
}

// Adds the waiting file for `name` as member `member`, declaring its content's size.
void add(replacement_batch& batch, on_disk& d, int member, const std::string& name,
         const std::string& content) {
  batch.add(d.waiting(name, content), member, name, static_cast<std::int64_t>(content.size()),
            prefix(member, name), "");
}

constexpr long ample_descriptors = 1L << 20;

// What the disks of these tests hold before the calls.
const disk_tree& starting_tree() {
  static const disk_tree tree = {
      {"a", "old a"}, {"b", "old b"}, {"d", "old d"}, {"sub", "<dir>"}, {"sub/c", "old c"}};
  return tree;
}

// A batch destroyed while an exception unwinds lets its files go: the old files stay, and it
// syncs, renames and prints nothing.
TEST(ReplacementBatch, DestructionWhileUnwindingOnlyLetsGo) {
  on_disk d(starting_tree());
  std::ostringstream err;
  call_counts at_throw;
  try {
    replacement_batch batch(err, ample_descriptors);
    add(batch, d, 0, "a", "new a");
    add(batch, d, 1, "sub/c", "new c");
    batch.report(prefix(2, "x") + "held");
    at_throw = d.disk.counts();
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(err.str(), "");
  const call_counts after = d.disk.counts();
  for (const call_kind kind : {call_kind::sync_file_system, call_kind::link_unnamed,
                               call_kind::rename, call_kind::sync_file}) {
    EXPECT_EQ(after[kind], at_throw[kind]) << name_of(kind);
  }
  EXPECT_EQ(d.disk.visible_tree(), starting_tree());
  EXPECT_TRUE(d.nothing_held());
}

// Members that fail behind a waiting file only add lines: no sync of their own, whatever their
// number. The lines come out at the flush, in member order, behind the waiting file's outcome.
TEST(ReplacementBatch, LinesBehindAWaitingFileCostNoSync) {
  on_disk d(starting_tree());
  std::ostringstream err;
  replacement_batch batch(err, ample_descriptors);
  batch.report("before");
  EXPECT_EQ(err.str(), "before\n") << "with nothing waiting a line is printed at once";
  batch.add(d.waiting("a", "new a"), 0, "a", 5, prefix(0, "a"), prefix(0, "a") + "cut");
  std::string held;
  for (int i = 1; i <= 100; ++i) {
    batch.report(prefix(i, "x") + "failed");
    held += prefix(i, "x") + "failed\n";
  }
  EXPECT_EQ(d.calls(call_kind::sync_file_system), 0U);
  EXPECT_EQ(err.str(), "before\n");
  batch.finish();
  EXPECT_EQ(err.str(), "before\n" + prefix(0, "a") + "cut\n" + held);
  EXPECT_EQ(d.calls(call_kind::sync_file_system), 2U) << "the batch's sync and the final one";
  EXPECT_FALSE(batch.reported_errors());
  EXPECT_EQ(d.disk.visible_tree().at("a"), "new a");
}

// Lines held behind a waiting file are bounded in number and in bytes: the line that reaches
// either bound flushes the batch, and every line comes out.
TEST(ReplacementBatch, HeldLinesFlushTheBatchAtTheirBounds) {
  const struct {
    const char* what;
    std::size_t line_size;
    std::size_t lines;  // the line that reaches the bound
  } cases[] = {
      {"by count", 10, replacement_batch::max_held_lines},
      {"by bytes", 1024, replacement_batch::max_held_line_bytes / 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    on_disk d(starting_tree());
    std::ostringstream err;
    replacement_batch batch(err, ample_descriptors);
    add(batch, d, 0, "a", "new a");
    const std::string line(c.line_size, 'x');
    for (std::size_t i = 1; i < c.lines; ++i) batch.report(line);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(d.disk.visible_tree().at("a"), "old a");
    batch.report(line);
    EXPECT_EQ(err.str().size(), c.lines * (c.line_size + 1));
    EXPECT_EQ(d.disk.visible_tree().at("a"), "new a");
    batch.report("after");
    EXPECT_TRUE(err.str().ends_with(line + "\nafter\n")) << "nothing waits: printed at once";
  }
}

// The batch flushes on the file that reaches any of its bounds, and not one file earlier: files,
// the descriptors they hold (their own, and their directory's beneath the working directory),
// bytes, and the room still free, which the old files keep until the renames.
TEST(ReplacementBatch, FlushesExactlyAtEachBound) {
  const struct {
    const char* what;
    std::string directory;  // where the files are: "" or "sub/"
    long descriptors;
    std::vector<std::int64_t> sizes;       // declared, file by file
    std::optional<std::int64_t> capacity;  // room left free once every file is written
  } cases[] = {
      {"files",
       "",
       ample_descriptors,
       std::vector<std::int64_t>(replacement_batch::max_files, 1),
       {}},
      {"descriptors of files in the working directory", "", 5, {1, 1, 1, 1, 1}, {}},
      {"descriptors of files in a subdirectory", "sub/", 6, {1, 1, 1}, {}},
      {"descriptors too few for one file", "", 0, {1}, {}},
      {"bytes", "", ample_descriptors, {replacement_batch::max_bytes - 1, 1}, {}},
      {"room still free", "", ample_descriptors, {600, 400, 1}, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    disk_tree before = {{"sub", "<dir>"}};
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      before[c.directory + "f" + std::to_string(i)] = "old";
    }
    on_disk d(before);
    std::vector<pending_replacement> files;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      files.push_back(d.waiting(c.directory + "f" + std::to_string(i), "new"));
    }
    if (c.capacity) d.disk.set_capacity(d.disk.used_bytes() + *c.capacity);
    std::ostringstream err;
    replacement_batch batch(err, c.descriptors);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(d.calls(call_kind::rename), 0U) << "flushed before file " << i;
      const std::string name = c.directory + "f" + std::to_string(i);
      batch.add(std::move(files[i]), static_cast<std::int64_t>(i), name, c.sizes[i],
                prefix(static_cast<int>(i), name), "");
    }
    EXPECT_EQ(d.calls(call_kind::sync_file_system), 1U) << "not flushed at the last file";
    EXPECT_EQ(d.calls(call_kind::rename), c.sizes.size());
    EXPECT_EQ(err.str(), "");
  }
}

// Every name that existed holds its old content or its complete new one in every state a power
// cut may leave after the flush: the files reached the disk before their renames.
TEST(ReplacementBatch, RenamesComeOnlyAfterTheSyncThatPutsTheirFilesOnDisk) {
  on_disk d(starting_tree());
  std::ostringstream err;
  replacement_batch batch(err, ample_descriptors);
  const std::map<std::string, std::string> contents = {
      {"a", patterned(3000, 1)}, {"b", patterned(70, 2)}, {"sub/c", patterned(5000, 3)}};
  int member = 0;
  for (const auto& [name, content] : contents) add(batch, d, member++, name, content);
  batch.flush();
  ASSERT_EQ(err.str(), "");
  for (std::uint64_t seed = 1; seed <= 64; ++seed) {
    for (const persistence_model model : {persistence_model::ordered, persistence_model::weak}) {
      const disk_tree after = d.disk.after_cut(model, seed);
      for (const auto& [name, content] : contents) {
        const std::string& shown = after.at(name);
        EXPECT_TRUE(shown == starting_tree().at(name) || shown == content)
            << name << " shows " << shown.size() << " bytes neither old nor new, seed " << seed
            << (model == persistence_model::ordered ? ", ordered" : ", weak");
      }
    }
    if (testing::Test::HasFailure()) return;
  }
}

// After finish() every rename is durable: whatever a power cut keeps, the tree is the one shown.
// And every directory the batch held is let go of.
TEST(ReplacementBatch, FinishMakesTheRenamesDurable) {
  on_disk d(starting_tree());
  std::ostringstream err;
  replacement_batch batch(err, ample_descriptors);
  add(batch, d, 0, "a", "new a");
  add(batch, d, 1, "sub/c", "new c");
  batch.finish();
  const disk_tree visible = d.disk.visible_tree();
  EXPECT_EQ(visible.at("sub/c"), "new c");
  for (std::uint64_t seed = 1; seed <= 64; ++seed) {
    for (const persistence_model model : {persistence_model::ordered, persistence_model::weak}) {
      ASSERT_EQ(d.disk.after_cut(model, seed), visible) << "seed " << seed;
    }
  }
  EXPECT_TRUE(d.nothing_held());
}

// A file that runs short of room for its link or rename at the flush (btrfs) is tried once more
// after the run makes room and the file system is synced again; that happens once per flush,
// however many files run short. Any other failure is the member's error at once.
TEST(ReplacementBatch, NamingShortOfRoomAtTheFlushIsTriedOnceMore) {
  const struct {
    const char* what;
    std::vector<disk_fault> faults;
    int room_made;  // times the room maker ran
    std::string err;
  } cases[] = {
      {"the link, once", {disk_fault::at(call_kind::link_unnamed, 1, ENOSPC).of_member(1)}, 1, ""},
      {"the link over quota, once",
       {disk_fault::at(call_kind::link_unnamed, 1, EDQUOT).of_member(1)},
       1,
       ""},
      {"the rename, once", {disk_fault::at(call_kind::rename, 1, ENOSPC).of_member(1)}, 1, ""},
      {"two files, for good",
       {disk_fault::at(call_kind::link_unnamed, 1, ENOSPC).of_member(0).from_then_on(),
        disk_fault::at(call_kind::rename, 1, ENOSPC).of_member(2).from_then_on()},
       1,
       prefix(0, "a") + "can't replace the existing file: No space left on device\n" +
           prefix(2, "sub/c") + "can't replace the existing file: No space left on device\n"},
      {"a hard error",
       {disk_fault::at(call_kind::rename, 1, EIO).of_member(1)},
       0,
       prefix(1, "b") + "can't replace the existing file: Input/output error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    on_disk d(starting_tree());
    std::ostringstream err;
    replacement_batch batch(err, ample_descriptors);
    int room_made = 0;
    std::uint64_t syncs_when_room_made = 0;
    batch.set_room_maker([&] {
      ++room_made;
      syncs_when_room_made = d.calls(call_kind::sync_file_system);
    });
    add(batch, d, 0, "a", "new a");
    add(batch, d, 1, "b", "new b");
    add(batch, d, 2, "sub/c", "new c");
    for (const disk_fault& fault : c.faults) d.disk.add_fault(fault);
    batch.flush();
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(room_made, c.room_made);
    EXPECT_EQ(d.calls(call_kind::sync_file_system), 1U + c.room_made)
        << "one sync, and one more after the room is made";
    if (room_made > 0) {
      EXPECT_EQ(syncs_when_room_made, 1U) << "room made before the sync";
    }
    EXPECT_EQ(batch.reported_errors(), !c.err.empty());
    d.disk.clear_faults();
    batch.finish();
    const disk_tree tree = d.disk.visible_tree();
    const struct {
      int member;
      std::string name;
      std::string content;
    } files[] = {{0, "a", "new a"}, {1, "b", "new b"}, {2, "sub/c", "new c"}};
    for (const auto& f : files) {
      const bool failed = c.err.find(prefix(f.member, f.name)) != std::string::npos;
      EXPECT_EQ(tree.at(f.name), failed ? starting_tree().at(f.name) : f.content) << f.name;
    }
    EXPECT_TRUE(temporary_names(tree).empty());
    EXPECT_TRUE(d.nothing_held());
  }
}

// A sync that fails leaves every waiting file unproven: none replaces its old file, each member
// says why, and the held lines keep their place among them.
TEST(ReplacementBatch, SyncFailureRenamesNothingAndReportsEachWaitingMember) {
  on_disk d(starting_tree());
  std::ostringstream err;
  replacement_batch batch(err, ample_descriptors);
  add(batch, d, 0, "a", "new a");
  batch.report(prefix(1, "x") + "held");
  add(batch, d, 2, "sub/c", "new c");
  const std::uint64_t links = d.calls(call_kind::link_unnamed);
  d.disk.add_fault(disk_fault::at(call_kind::sync_file_system, 1, EIO));
  batch.flush();
  const std::string failure = "can't write the file: Input/output error\n";
  EXPECT_EQ(err.str(),
            prefix(0, "a") + failure + prefix(1, "x") + "held\n" + prefix(2, "sub/c") + failure);
  EXPECT_TRUE(batch.reported_errors());
  EXPECT_EQ(d.calls(call_kind::link_unnamed), links) << "a temporary name was made";
  EXPECT_EQ(d.calls(call_kind::rename), 0U);
  batch.finish();
  EXPECT_EQ(d.disk.visible_tree(), starting_tree());
  EXPECT_TRUE(d.nothing_held());
}

// A waiting file whose name has come to reach the file the run keeps is refused at the flush and
// never renamed.
TEST(ReplacementBatch, KeptNameIsNeverRenamedOver) {
  on_disk d(starting_tree());
  std::ostringstream err;
  replacement_batch batch(err, ample_descriptors);
  add(batch, d, 0, "a", "new a");
  {
    parent_dir parent;
    std::string leaf;
    ASSERT_TRUE(d.dir->resolve("a", &parent, &leaf).ok());
    d.dir->keep(parent.identity_of(leaf));
  }
  batch.finish();
  EXPECT_EQ(err.str(), prefix(0, "a") + "the name is the archive being read; not extracted\n");
  EXPECT_EQ(d.calls(call_kind::rename), 0U);
  EXPECT_EQ(d.disk.visible_tree(), starting_tree());
}

// Of two files waiting for one name, the later member's stays.
TEST(ReplacementBatch, LaterMemberOfANameStays) {
  on_disk d(starting_tree());
  std::ostringstream err;
  replacement_batch batch(err, ample_descriptors);
  add(batch, d, 1, "a", "first");
  add(batch, d, 3, "a", "second");
  batch.finish();
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(d.disk.visible_tree().at("a"), "second");
}

// A member whose path passes through a name a waiting file will replace must wait for it; a held
// line waits on nothing, and after the flush nothing does.
TEST(ReplacementBatch, WaitsOnPathOfNamesAWaitingFileReplaces) {
  on_disk d(starting_tree());
  std::ostringstream err;
  replacement_batch batch(err, ample_descriptors);
  EXPECT_FALSE(batch.waits_on_path_of("d/x"));
  add(batch, d, 0, "d", "new d");
  add(batch, d, 1, "sub/c", "new c");
  batch.report(prefix(2, "b") + "held");
  const struct {
    const char* path;
    bool waits;
  } cases[] = {
      {"d/x", true},    {"./d/x", true},     {"d//x/y", true}, {"D/x", true},
      {"d", false},     {"dx/y", false},     {"x/d", false},   {"sub/c/x", true},
      {"sub/x", false}, {"sub/cc/x", false}, {"b/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(batch.waits_on_path_of(c.path), c.waits) << c.path;
  batch.flush();
  EXPECT_FALSE(batch.waits_on_path_of("d/x"));
  EXPECT_FALSE(batch.waits_on_path_of("sub/c/x"));
}

}  // namespace
