// replacement_batch: the batch's bookkeeping; the sync and the calls that put a file in place are
// output_file's.
#include "replacement_batch.h"

#include <optional>
#include <utility>

#include "name_components.h"

bool replacement_batch::waits_on_path_of(std::string_view name) const {
  if (files_ == 0 || !has_directory_part(name)) return false;
  for (const entry& e : entries_) {
    if (e.file.active() && passes_through(name, e.name)) return true;
  }
  return false;
}

bool replacement_batch::waits_for(std::string_view name) const {
  return files_ != 0 && waiting_names_.count(path_key(name)) != 0;
}

void replacement_batch::add(pending_replacement file, std::int64_t member, std::string_view name,
                            std::int64_t size, std::string prefix, std::string line) {
  ++files_;
  descriptors_ += file.descriptors();
  bytes_ += size;
  // The old files keep their room until the renames: a batch that held more new bytes than are
  // still free would leave the renames none (btrfs needs room to rename).
  const std::optional<std::int64_t> free = file.directory().free_bytes();
  waiting_names_.insert(path_key(name));
  entries_.push_back(
      entry{std::move(file), member, std::string(name), std::move(prefix), std::move(line), {}});
  if (files_ >= max_files || descriptors_ >= max_descriptors_ || bytes_ >= max_bytes ||
      (free && bytes_ > *free)) {
    flush();
  }
}

void replacement_batch::report(std::string line) {
  if (entries_.empty()) {
    err_ << line << std::endl;
    return;
  }
  ++held_lines_;
  held_line_bytes_ += line.size();
  entries_.push_back(entry{pending_replacement(), -1, {}, {}, std::move(line), {}});
  // Lines are held only to keep their order; a stranger's archive must not make them hold memory.
  if (held_lines_ >= max_held_lines || held_line_bytes_ >= max_held_line_bytes) flush();
}

void replacement_batch::put_in_place(entry& e, bool* synced_again) {
  status placed = e.file.put_in_place();
  // A file system that ran out of room for a rename (btrfs, whose metadata needs room of its own)
  // gets it back once the run lets go of the members in flight and a sync has committed what
  // they and the renames before freed: once per flush, and the file is tried once more. A file
  // whose close failed is gone, and is reported.
  if (!placed.ok() && placed.shortage() && e.file.active() && !*synced_again) {
    *synced_again = true;
    if (make_room_) make_room_();
    (void)sync_all();
    placed = e.file.put_in_place();
  }
  if (!placed.ok()) {
    e.failure = placed.text();
    e.file.discard();
  }
  // Keep what the final sync needs, one directory of each file system: the rename to make
  // durable, or, where the file could not be put in place, the removal of the temporary name it
  // may have had, so that no power cut after the run brings that name back.
  parent_dir dir = e.file.take_directory();
  bool covered = false;
  for (const parent_dir& held : unsynced_) covered = covered || held.same_file_system(dir);
  if (!covered) unsynced_.push_back(std::move(dir));
}

status replacement_batch::sync_all() const {
  std::vector<const parent_dir*> dirs;
  dirs.reserve(entries_.size() + unsynced_.size());
  for (const entry& e : entries_) {
    if (e.file.active()) dirs.push_back(&e.file.directory());
  }
  for (const parent_dir& d : unsynced_) dirs.push_back(&d);
  return sync_file_systems(dirs);
}

void replacement_batch::flush() {
  if (entries_.empty()) return;
  const calls_for_member for_the_run(-1);
  const status synced = sync_all();
  if (synced.ok()) unsynced_.clear();  // the renames before are durable now
  bool synced_again = false;
  for (entry& e : entries_) {
    // In member order, so that of two files for one name the later one stays.
    if (e.file.active()) {
      if (synced.ok()) {
        const calls_for_member for_its_member(e.member);
        put_in_place(e, &synced_again);
      } else {
        // Content the system could not make durable must not replace the old file.
        e.failure = synced.text();
        e.file.discard();
      }
    }
    if (!e.failure.empty()) {
      err_ << e.prefix << e.failure << std::endl;
      reported_errors_ = true;
    } else if (!e.line.empty()) {
      err_ << e.line << std::endl;
    }
  }
  forget_entries();
}

void replacement_batch::forget_entries() {
  entries_.clear();
  waiting_names_.clear();
  files_ = 0;
  descriptors_ = 0;
  bytes_ = 0;
  held_lines_ = 0;
  held_line_bytes_ = 0;
}

void replacement_batch::finish() {
  flush();
  if (unsynced_.empty()) return;
  // The files are on disk already; this sync only settles their names, so a failure changes
  // nothing the run could report.
  const calls_for_member for_the_run(-1);
  (void)sync_all();
  unsynced_.clear();
}
