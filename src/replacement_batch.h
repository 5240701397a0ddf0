// replacement_batch: finished files that replace existing names, renamed a batch at a time once
// their content is on disk.
//
// A file that replaces an existing name must reach the disk before its rename does: a file system
// may commit the rename first, and a power cut in between leaves the name with neither the old
// content nor the new. Syncing each file costs a journal commit and a flush of the disk's cache
// per file; the batch syncs the file system once for many files and then renames them in member
// order. New names are never held: a power cut leaves them absent, empty or complete, as for any
// file written without a sync (or, cut while a batch's sync writes them too, with zeros).
//
// While files wait here their names show the old files, and the lines later members report are
// held back with them, so that every line still comes out in member order, after the outcome of
// the replacements before it.
//
// The renames themselves become durable with the next batch's sync, and the last batch's with a
// sync of its own at the end of the run: a power cut once the run has ended leaves no temporary
// name, and during the run leaves at most the last two batches' temporary names, each holding
// its member's content.
#ifndef VOSTREL_DAT_REPLACEMENT_BATCH_H_
#define VOSTREL_DAT_REPLACEMENT_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "interrupt.h"
#include "output_file.h"

class replacement_batch {
 public:
  // Files held at most: each holds a registered temporary name, and the member being named may
  // need one more.
  static constexpr std::size_t max_files = pending_name::max_pending_names - 1;
  // Held directories other than the working directory, each an open descriptor; those of the
  // batch renamed last are held too, until the sync that makes their renames durable.
  static constexpr std::size_t max_directories = 8;
  static constexpr std::size_t max_held_directories = 2 * max_directories;
  // Bytes held at most: both the old and the new files take disk space until the renames.
  static constexpr std::int64_t max_bytes = std::int64_t{64} << 20;

  explicit replacement_batch(std::ostream& err) : err_(err) {}
  ~replacement_batch() { finish(); }
  replacement_batch(const replacement_batch&) = delete;
  replacement_batch& operator=(const replacement_batch&) = delete;

  bool empty() const { return entries_.empty(); }

  // Holds `file` (`size` bytes) until the next flush, which flushes at once when the batch is
  // full. Should its rename fail, the member's line is `prefix` and the reason; once renamed,
  // `line` is printed, if any.
  void add(pending_replacement file, std::int64_t size, std::string prefix, std::string line);

  // Prints a member's line, after those of the files waiting here.
  void report(std::string line);

  // Makes the waiting files durable, renames them in member order, and prints every held line.
  void flush();

  // The last flush of a run: also makes its renames durable.
  void finish();

  // Whether a flush reported a member's error.
  bool reported_errors() const { return reported_errors_; }

 private:
  struct entry {
    pending_replacement file;  // inactive for a line of a later member
    std::string prefix;
    std::string line;
  };

  std::ostream& err_;
  // The entries' directories and those of the batch renamed last, for sync_file_systems.
  std::vector<const parent_dir*> directories() const;

  std::vector<entry> entries_;
  std::vector<entry> renamed_;  // the batch renamed last, until the next sync
  std::size_t files_ = 0;
  std::size_t directories_ = 0;
  std::int64_t bytes_ = 0;
  bool reported_errors_ = false;
};

#endif  // VOSTREL_DAT_REPLACEMENT_BATCH_H_
