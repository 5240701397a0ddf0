// output_file and pending_replacement on the simulated disk: a new name is linked and closed, an
// existing one handed over and replaced only by put_in_place, and every failed call says what
// failed and leaves the old file, no new name, no temporary name and no open file behind.
#include "output_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "memory_disk.h"
#include "output_dir.h"

namespace {

std::span<const unsigned char> bytes_of(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// A simulated disk holding `before`, and its working directory as the run opens it.
struct on_disk {
  memory_disk disk;
  std::unique_ptr<output_dir> dir;
  int working_directory = -1;

  explicit on_disk(const disk_tree& before, bool unnamed_files = true) {
    EXPECT_TRUE(disk.make_tree(before));
    disk.set_unnamed_files(unnamed_files);
    status opened;
    dir = output_dir::open_current(disk, &opened);
    EXPECT_NE(dir, nullptr) << opened.text();
    working_directory = disk.open_handles().front();
  }

  // Only the working directory's handle is open: no file, no subdirectory held.
  bool nothing_held() const { return disk.open_handles() == std::vector<int>{working_directory}; }
  std::size_t temporary_count() const { return temporary_names(disk.visible_tree()).size(); }
  std::uint64_t calls(call_kind kind) const { return disk.counts()[kind]; }
};

// The steps a member takes up to its name: placed, created unnamed or, where that is
// unsupported, under a temporary name, filled with `content`, committed. The first failure.
status make_file(output_file& file, output_dir& dir, const std::string& name,
                 const std::string& content, pending_replacement* replacing) {
  if (status placed = file.place(dir, name); !placed.ok()) return placed;
  status created = file.create_unnamed();
  if (created.is_unsupported()) created = file.create_temporary();
  if (!created.ok()) return created;
  if (status wrote = file.write(bytes_of(content)); !wrote.ok()) return wrote;
  return file.commit(replacing);
}

// What the disks of these tests hold before the calls.
const disk_tree& starting_tree() {
  static const disk_tree tree = {
      {"a", "old a"}, {"sub", "<dir>"}, {"sub/a", "old sub/a"}, {"link", "-> sub"}};
  return tree;
}

struct way {
  const char* what;
  bool unnamed_files;
};
constexpr way ways[] = {{"unnamed files", true}, {"temporary names", false}};

TEST(OutputFile, NewNameIsLinkedAndClosed) {
  for (const way& w : ways) {
    for (const std::string name : {"n", "sub/n"}) {
      SCOPED_TRACE(std::string(w.what) + ", " + name);
      on_disk d(starting_tree(), w.unnamed_files);
      pending_replacement replacing;
      {
        output_file file;
        ASSERT_TRUE(make_file(file, *d.dir, name, "new", &replacing).ok());
      }
      EXPECT_FALSE(replacing.active());
      disk_tree want = starting_tree();
      want[name] = "new";
      EXPECT_EQ(d.disk.visible_tree(), want);
      EXPECT_TRUE(d.nothing_held());
      EXPECT_EQ(d.calls(call_kind::sync_file_system) + d.calls(call_kind::sync_file), 0U)
          << "a new name costs no sync";
    }
  }
}

// The old file stays until put_in_place, which replaces it; a file let go of before that leaves
// it. While it waits, an unnamed file has no name at all, and one under a temporary name keeps
// that one.
TEST(OutputFile, ExistingNameIsHandedOverAndReplacedOnlyInPlace) {
  for (const way& w : ways) {
    for (const std::string name : {"a", "sub/a"}) {
      for (const bool put_in_place : {true, false}) {
        SCOPED_TRACE(std::string(w.what) + ", " + name +
                     (put_in_place ? ", put in place" : ", let go"));
        on_disk d(starting_tree(), w.unnamed_files);
        {
          pending_replacement replacing;
          {
            output_file file;
            ASSERT_TRUE(make_file(file, *d.dir, name, "new", &replacing).ok());
          }
          ASSERT_TRUE(replacing.active());
          EXPECT_EQ(d.disk.visible_tree().at(name), starting_tree().at(name));
          EXPECT_EQ(d.temporary_count(), w.unnamed_files ? 0U : 1U);
          const int own_dir = name == "sub/a" ? 1 : 0;
          EXPECT_EQ(replacing.descriptors(), (w.unnamed_files ? 1 : 0) + own_dir);
          EXPECT_EQ(d.disk.open_handles().size(), 1U + replacing.descriptors());
          if (put_in_place) {
            ASSERT_TRUE(replacing.put_in_place().ok());
            EXPECT_FALSE(replacing.active());
          }
        }
        disk_tree want = starting_tree();
        if (put_in_place) want[name] = "new";
        EXPECT_EQ(d.disk.visible_tree(), want);
        EXPECT_TRUE(d.nothing_held());
      }
    }
  }
}

// Where one sync can't make a whole file system durable, a file that will replace another is
// made durable on its own before it waits; a new name is not.
TEST(OutputFile, WithoutFileSystemSyncsEachReplacingFileIsSyncedBeforeItWaits) {
  on_disk d(starting_tree(), false);
  d.disk.set_syncs_file_systems(false);
  pending_replacement replacing;
  {
    output_file file;
    ASSERT_TRUE(make_file(file, *d.dir, "n", "new", &replacing).ok());
  }
  EXPECT_EQ(d.calls(call_kind::sync_file), 0U);
  {
    output_file file;
    ASSERT_TRUE(make_file(file, *d.dir, "a", "new", &replacing).ok());
  }
  EXPECT_EQ(d.calls(call_kind::sync_file), 1U);
  ASSERT_TRUE(replacing.active());
  // Nothing left for a file-system sync to do: it is not made.
  EXPECT_TRUE(sync_file_systems({&replacing.directory()}).ok());
  EXPECT_EQ(d.calls(call_kind::sync_file_system), 0U);
}

TEST(OutputFile, SyncFileSystemsSyncsEachFileSystemOnceAndSaysWhenItFails) {
  on_disk d(starting_tree());
  pending_replacement in_top;
  pending_replacement in_sub;
  for (auto [name, replacing] : {std::pair{"a", &in_top}, std::pair{"sub/a", &in_sub}}) {
    output_file file;
    ASSERT_TRUE(make_file(file, *d.dir, name, "new", replacing).ok());
  }
  EXPECT_TRUE(sync_file_systems({&in_top.directory(), &in_sub.directory()}).ok());
  EXPECT_EQ(d.calls(call_kind::sync_file_system), 1U) << "one file system, one sync";
  d.disk.add_fault(disk_fault::at(call_kind::sync_file_system, 1, EIO));
  EXPECT_EQ(sync_file_systems({&in_top.directory()}).text(),
            "can't write the file: Input/output error");
}

// A link that finds no directory: where the directory is still there, the system can't link
// unnamed files at all (no /proc), so they are turned off for the run and the member is made
// again; where the directory was removed, it is the member's error.
TEST(OutputFile, LinkFindingNoDirectoryTurnsUnnamedFilesOffOnlyWhereTheDirectoryExists) {
  for (const bool directory_removed : {false, true}) {
    SCOPED_TRACE(directory_removed ? "directory removed" : "directory present");
    on_disk d(starting_tree());
    output_file file;
    pending_replacement replacing;
    ASSERT_TRUE(file.place(*d.dir, "sub/n").ok());
    ASSERT_TRUE(file.create_unnamed().ok());
    ASSERT_TRUE(file.write(bytes_of("new")).ok());
    if (directory_removed) {
      ASSERT_TRUE(d.disk.remove_path("sub"));
    } else {
      d.disk.add_fault(disk_fault::at(call_kind::link_unnamed, 1, ENOENT));
    }
    const status committed = file.commit(&replacing);
    if (directory_removed) {
      EXPECT_EQ(committed.text(), "can't create the file: No such file or directory");
      EXPECT_TRUE(d.dir->unnamed_files());
    } else {
      EXPECT_TRUE(committed.is_unsupported()) << committed.text();
      EXPECT_FALSE(d.dir->unnamed_files());
    }
    EXPECT_FALSE(replacing.active());
    EXPECT_EQ(d.disk.visible_tree().count("sub/n"), 0U);
    EXPECT_TRUE(d.nothing_held());
  }
}

// What each failed call says, and that after it (and the file let go of) the directory is as it
// was: no new name, the old file, no temporary name, nothing open.
TEST(OutputFile, EachFailedCallSaysWhatFailedAndLeavesNothing) {
  const struct {
    const char* what;
    bool unnamed_files;
    std::string name;
    std::optional<disk_fault> fault;
    std::string says;  // "" for success
    bool shortage;
  } cases[] = {
      {"a missing directory",
       true,
       "none/n",
       {},
       "can't create the file: No such file or directory",
       false},
      {"a link on the way",
       true,
       "link/n",
       {},
       "the name passes through a symbolic link; not extracted",
       false},
      {"a name ending in a directory",
       true,
       "sub/",
       {},
       "can't create the file: Is a directory",
       false},
      {"no descriptor for the directory", true, "sub/n",
       disk_fault::at(call_kind::open_beneath, 1, EMFILE),
       "can't create the file: Too many open files", true},
      {"create fails", true, "n", disk_fault::at(call_kind::create_unnamed, 1, EIO),
       "can't create the file: Input/output error", false},
      {"create finds no room", true, "n", disk_fault::at(call_kind::create_unnamed, 1, ENOSPC),
       "can't create the file: No space left on device", true},
      {"a temporary name refused", false, "n",
       disk_fault::at(call_kind::create_exclusive, 1, EACCES),
       "can't create the file: Permission denied", false},
      {"a temporary name taken by a race is passed over", false, "n",
       disk_fault::at(call_kind::create_exclusive, 1, EEXIST), "", false},
      {"a full disk", true, "n", disk_fault::at(call_kind::write, 1, ENOSPC),
       "can't write the file: No space left on device", true},
      {"a quota", true, "a", disk_fault::at(call_kind::write, 1, EDQUOT),
       "can't write the file: Disk quota exceeded", true},
      {"a file-size limit", true, "n", disk_fault::at(call_kind::write, 1, EFBIG),
       "can't write the file: File too large", false},
      {"the link refused", true, "n", disk_fault::at(call_kind::link_unnamed, 1, EACCES),
       "can't create the file: Permission denied", false},
      {"the close after the link", true, "n", disk_fault::at(call_kind::close_file, 1, EIO),
       "can't write the file: Input/output error", false},
      {"the close of a temporary file", false, "n", disk_fault::at(call_kind::close_file, 1, EIO),
       "can't write the file: Input/output error", false},
      {"the rename to a new name", false, "n", disk_fault::at(call_kind::rename, 1, EIO),
       "can't create the file: Input/output error", false},
      {"the sync of a file to wait", false, "a", disk_fault::at(call_kind::sync_file, 1, EIO),
       "can't write the file: Input/output error", false},
      {"the temporary link at put_in_place", true, "a",
       disk_fault::at(call_kind::link_unnamed, 2, ENOSPC),
       "can't replace the existing file: No space left on device", true},
      {"the close at put_in_place", true, "a", disk_fault::at(call_kind::close_file, 1, EIO),
       "can't write the file: Input/output error", false},
      {"the rename at put_in_place", true, "a", disk_fault::at(call_kind::rename, 1, EIO),
       "can't replace the existing file: Input/output error", false},
      {"the rename of a temporary file at put_in_place", false, "sub/a",
       disk_fault::at(call_kind::rename, 1, EDQUOT),
       "can't replace the existing file: Disk quota exceeded", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    on_disk d(starting_tree(), c.unnamed_files);
    // The sync_file case needs a disk that syncs files one by one.
    if (c.fault && c.fault->kind == call_kind::sync_file) d.disk.set_syncs_file_systems(false);
    if (c.fault) d.disk.add_fault(*c.fault);
    status outcome;
    {
      pending_replacement replacing;
      output_file file;
      outcome = make_file(file, *d.dir, c.name, "new", &replacing);
      if (outcome.ok() && replacing.active()) outcome = replacing.put_in_place();
      file.discard();
    }
    EXPECT_EQ(outcome.text(), c.says);
    EXPECT_EQ(outcome.shortage(), c.shortage);
    disk_tree want = starting_tree();
    if (c.says.empty()) want[c.name] = "new";
    EXPECT_EQ(d.disk.visible_tree(), want);
    EXPECT_TRUE(d.nothing_held());
  }
}

// A put_in_place that fails leaves the file waiting, to be tried again.
TEST(OutputFile, PutInPlaceThatFailsCanBeTriedAgain) {
  for (const call_kind kind : {call_kind::link_unnamed, call_kind::rename}) {
    SCOPED_TRACE(name_of(kind));
    on_disk d(starting_tree());
    pending_replacement replacing;
    output_file file;
    ASSERT_TRUE(make_file(file, *d.dir, "a", "new", &replacing).ok());
    d.disk.add_fault(disk_fault::at(kind, 1, ENOSPC));
    EXPECT_TRUE(replacing.put_in_place().shortage());
    EXPECT_TRUE(replacing.active());
    EXPECT_EQ(d.disk.visible_tree().at("a"), "old a");
    EXPECT_LE(d.temporary_count(), 1U);
    ASSERT_TRUE(replacing.put_in_place().ok());
    EXPECT_EQ(d.disk.visible_tree().at("a"), "new");
    EXPECT_EQ(d.temporary_count(), 0U);
  }
}

// Waiting files have no name; each gets a temporary name only inside its own put_in_place, so
// between any two calls none exists.
TEST(OutputFile, NoTemporaryNameExistsBetweenCallsWhileUnnamedFilesWait) {
  disk_tree before;
  for (int i = 0; i < 5; ++i) before["f" + std::to_string(i)] = "old";
  on_disk d(before);
  std::vector<pending_replacement> waiting(5);
  for (int i = 0; i < 5; ++i) {
    output_file file;
    ASSERT_TRUE(make_file(file, *d.dir, "f" + std::to_string(i), "new", &waiting[i]).ok());
    ASSERT_TRUE(waiting[i].active());
    EXPECT_EQ(d.temporary_count(), 0U) << "after handing over file " << i;
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(waiting[i].put_in_place().ok());
    EXPECT_EQ(d.temporary_count(), 0U) << "after putting file " << i << " in place";
    EXPECT_EQ(d.disk.visible_tree().at("f" + std::to_string(i)), "new");
  }
}

// An append-only directory would keep a temporary name for good: none is made there, and the
// member says what the rename would have said. Each directory's own attribute counts, whichever
// directory was asked first.
TEST(OutputFile, AppendOnlyDirectoryRefusesBeforeAnyTemporaryNameIsMade) {
  const struct {
    const char* what;
    bool unnamed_files;
    const char* append_only;  // the directory set append-only
    const char* asked_first;  // a directory whose attribute the run asked for before
    std::string name;
    std::string says;
  } cases[] = {
      {"a replacement in the working directory", true, ".", nullptr, "a",
       "can't replace the existing file: Operation not permitted"},
      {"a replacement under a temporary name", false, ".", nullptr, "a",
       "can't replace the existing file: Operation not permitted"},
      {"a new name under a temporary name", false, ".", nullptr, "n",
       "can't create the file: Operation not permitted"},
      {"a new name, unnamed", true, ".", nullptr, "n", ""},
      {"a subdirectory, the working directory asked first", true, "sub", "n", "sub/a",
       "can't replace the existing file: Operation not permitted"},
      {"a subdirectory, under a temporary name", false, "sub", "n", "sub/a",
       "can't replace the existing file: Operation not permitted"},
      {"the working directory append-only and asked first, not its subdirectory", true, ".", "n",
       "sub/a", ""},
      {"a subdirectory asked first, not the working directory", true, "sub", "sub/n", "a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    on_disk d(starting_tree(), c.unnamed_files);
    ASSERT_TRUE(d.disk.set_append_only(c.append_only, true));
    if (c.asked_first != nullptr) {
      parent_dir parent;
      std::string leaf;
      ASSERT_TRUE(d.dir->resolve(c.asked_first, &parent, &leaf).ok());
      (void)d.dir->append_only(parent);
    }
    const std::uint64_t names_made_before =
        d.calls(call_kind::link_unnamed) + d.calls(call_kind::create_exclusive);
    status outcome;
    {
      pending_replacement replacing;
      output_file file;
      outcome = make_file(file, *d.dir, c.name, "new", &replacing);
      if (outcome.ok() && replacing.active()) outcome = replacing.put_in_place();
    }
    EXPECT_EQ(outcome.text(), c.says);
    disk_tree want = starting_tree();
    if (c.says.empty()) {
      want[c.name] = "new";
    } else {
      // The one link made is the unnamed file's attempt at the name itself, which EEXIST refused.
      EXPECT_EQ(d.calls(call_kind::link_unnamed) + d.calls(call_kind::create_exclusive),
                names_made_before + (c.unnamed_files ? 1 : 0))
          << "a temporary name was made";
    }
    EXPECT_EQ(d.disk.visible_tree(), want);
    EXPECT_TRUE(d.nothing_held());
  }
}

// With no descriptor free to ask the attribute, the member is short of descriptors, no name is
// made, and the question is asked again next time rather than answered from the failure.
TEST(OutputFile, AppendOnlyQuestionWithoutADescriptorIsAShortageAndAskedAgain) {
  on_disk d(starting_tree());
  d.disk.add_fault(disk_fault::at(call_kind::append_only, 1, EMFILE));
  pending_replacement replacing;
  output_file file;
  ASSERT_TRUE(make_file(file, *d.dir, "a", "new", &replacing).ok());
  const status first = replacing.put_in_place();
  EXPECT_EQ(first.text(), "can't replace the existing file: Too many open files");
  EXPECT_TRUE(first.shortage());
  EXPECT_EQ(d.calls(call_kind::link_unnamed), 1U) << "a temporary name was made";
  ASSERT_TRUE(replacing.put_in_place().ok());
  EXPECT_EQ(d.calls(call_kind::append_only), 2U);
  EXPECT_EQ(d.disk.visible_tree().at("a"), "new");
}

// The file the run keeps (the archive) is never replaced, whether its name is known to reach it
// when the file is handed over or comes to reach it while the file waits.
TEST(OutputFile, KeptFileIsRefusedAndNeverRenamedOver) {
  for (const way& w : ways) {
    for (const bool kept_before_commit : {true, false}) {
      SCOPED_TRACE(std::string(w.what) +
                   (kept_before_commit ? ", kept before the commit" : ", kept while it waits"));
      on_disk d(starting_tree(), w.unnamed_files);
      std::optional<file_identity> archive;
      {
        parent_dir parent;
        std::string leaf;
        ASSERT_TRUE(d.dir->resolve("sub/a", &parent, &leaf).ok());
        archive = parent.identity_of(leaf);
      }
      ASSERT_TRUE(archive);
      status outcome;
      {
        pending_replacement replacing;
        output_file file;
        if (kept_before_commit) d.dir->keep(archive);
        outcome = make_file(file, *d.dir, "sub/a", "new", &replacing);
        if (!kept_before_commit) {
          ASSERT_TRUE(replacing.active());
          d.dir->keep(archive);
          outcome = replacing.put_in_place();
        } else {
          EXPECT_FALSE(replacing.active());
        }
      }
      EXPECT_TRUE(outcome.is_refused());
      EXPECT_EQ(outcome.text(), "the name is the archive being read; not extracted");
      EXPECT_EQ(d.calls(call_kind::rename), 0U);
      EXPECT_EQ(d.disk.visible_tree(), starting_tree());
      EXPECT_TRUE(d.nothing_held());
    }
  }
}

}  // namespace
