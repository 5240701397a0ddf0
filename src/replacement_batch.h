// replacement_batch: finished files that replace existing names, put in place a batch at a time
// once their content is on disk.
//
// A file that replaces an existing name must reach the disk before its rename does: a file system
// may commit the rename first, and a power cut in between leaves the name with neither the old
// content nor the new. Syncing each file costs a journal commit and a flush of the disk's cache
// per file; the batch syncs the file system once for many files and then puts them in place in
// member order. New names are never held: a power cut leaves them absent, empty or complete, as
// for any file written without a sync (or, cut while a batch's sync writes them too, with zeros).
//
// Where the system has unnamed files, a waiting file has no name at all (pending_replacement), so
// a kill or a power cut leaves nothing of it; it is given a temporary name only at the flush, just
// before its rename, one file at a time.
//
// While files wait here their names show the old files, and the lines later members report are
// held back with them, so that every line still comes out in member order, after the outcome of
// the replacements before it. What the batch holds is bounded by the run, never by the archive:
// files by the descriptors the run set aside for them, bytes (old and new files both take disk
// space until the renames: never more than the room still free, so the renames find room), and
// held lines, past which the batch is flushed early.
//
// The renames themselves become durable with the next batch's sync, and the last batch's with a
// sync of its own at the end of the run.
#ifndef VOSTREL_DAT_REPLACEMENT_BATCH_H_
#define VOSTREL_DAT_REPLACEMENT_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "interrupt.h"
#include "output_file.h"

class replacement_batch {
 public:
  // Files held at most: where the system has no unnamed files each holds a registered temporary
  // name, and the member being named may need one more.
  static constexpr std::size_t max_files = pending_name::max_pending_names - 1;
  // Bytes held at most: both the old and the new files take disk space until the renames.
  static constexpr std::int64_t max_bytes = std::int64_t{64} << 20;
  // Lines of later members held behind waiting files at most, and their bytes.
  static constexpr std::size_t max_held_lines = 4096;
  static constexpr std::size_t max_held_line_bytes = std::size_t{256} << 10;

  // `descriptors`: how many descriptors the waiting files may hold at once (each holds its own,
  // and its directory's where that is one beneath the working directory); with too few for one
  // file, every file is put in place as soon as it is added.
  replacement_batch(std::ostream& err, long descriptors)
      : err_(err), max_descriptors_(descriptors) {}
  // Lets go of whatever still waits, leaving the old files as they are. Syncs, renames and prints
  // nothing: it may run while an exception unwinds.
  ~replacement_batch() = default;
  replacement_batch(const replacement_batch&) = delete;
  replacement_batch& operator=(const replacement_batch&) = delete;

  // Whether the path `name` (a member's output name) passes through a name that a waiting file
  // will replace: such a member must wait until that name holds its new file.
  bool waits_on_path_of(std::string_view name) const;

  // Whether a waiting file will be put in place as `name` (a member's output name): a later file
  // of that name must then wait behind it, whatever the disk says of the name meanwhile.
  bool waits_for(std::string_view name) const;

  // Holds `file` (`size` bytes) of the member at `member` in the directory, whose output name is
  // `name`, until the next flush, which comes at once when the batch is full. Should it fail to
  // be put in place, the member's line is `prefix` and the reason; once in place, `line` is
  // printed, if any.
  void add(pending_replacement file, std::int64_t member, std::string_view name, std::int64_t size,
           std::string prefix, std::string line);

  // Prints a member's line, after those of the files waiting here.
  void report(std::string line);

  // Makes the waiting files durable, puts them in place in member order, and prints every held
  // line.
  void flush();

  // The last flush of a run, or of what the run lets go of when it runs short: also makes the
  // renames durable, and lets go of every directory held.
  void finish();

  // What the run does to make room when a waiting file runs short of it at a flush: let go of
  // what else it holds (the members in flight). Unset, the flush only syncs before trying again.
  void set_room_maker(std::function<void()> make_room) { make_room_ = std::move(make_room); }

  // Whether a flush reported a member's error.
  bool reported_errors() const { return reported_errors_; }

 private:
  struct entry {
    pending_replacement file;  // inactive for a line of a later member
    std::int64_t member;       // the file's member, whose calls putting it in place are
    std::string name;          // the member's output name, for waits_on_path_of
    std::string prefix;
    std::string line;
    std::string failure;  // why the file could not be put in place
  };

  // Puts one waiting file in place, or keeps why it could not be; *synced_again says whether
  // this flush has already made room and synced once more for a file that ran short of it.
  void put_in_place(entry& e, bool* synced_again);
  // Syncs the file systems of the waiting files and of the renames not yet durable.
  status sync_all() const;
  void forget_entries();

  std::ostream& err_;
  long max_descriptors_;
  std::function<void()> make_room_;
  std::vector<entry> entries_;
  // Directories whose renames are not yet durable: one per file system other than the working
  // directory's, and the working directory's own (which holds no descriptor of its own).
  std::vector<parent_dir> unsynced_;
  // The path_key of every file added since the last flush, for waits_for: one lookup per member,
  // however many files wait.
  std::unordered_set<std::string> waiting_names_;
  std::size_t files_ = 0;
  long descriptors_ = 0;
  std::int64_t bytes_ = 0;
  std::size_t held_lines_ = 0;
  std::size_t held_line_bytes_ = 0;
  bool reported_errors_ = false;
};

#endif  // VOSTREL_DAT_REPLACEMENT_BATCH_H_
