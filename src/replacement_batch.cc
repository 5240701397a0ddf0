// replacement_batch: the batch's bookkeeping; the sync and the calls that put a file in place are
// output_file's.
#include "replacement_batch.h"

#include <utility>

#include "name_components.h"

bool replacement_batch::waits_on_path_of(std::string_view name) const {
  if (files_ == 0) return false;
  for (const entry& e : entries_) {
    if (e.file.active() && passes_through(name, e.name)) return true;
  }
  return false;
}

void replacement_batch::add(pending_replacement file, std::string_view name, std::int64_t size,
                            std::string prefix, std::string line) {
  ++files_;
  descriptors_ += file.descriptors();
  bytes_ += size;
  entries_.push_back(
      entry{std::move(file), std::string(name), std::move(prefix), std::move(line), {}});
  if (files_ >= max_files || descriptors_ >= max_descriptors_ || bytes_ >= max_bytes) flush();
}

void replacement_batch::report(std::string line) {
  if (entries_.empty()) {
    err_ << line << std::endl;
    return;
  }
  ++held_lines_;
  held_line_bytes_ += line.size();
  entries_.push_back(entry{pending_replacement(), {}, {}, std::move(line), {}});
  // Lines are held only to keep their order; a stranger's archive must not make them hold memory.
  if (held_lines_ >= max_held_lines || held_line_bytes_ >= max_held_line_bytes) flush();
}

std::size_t replacement_batch::put_in_place(attempt which) {
  std::size_t short_of_room = 0;
  for (entry& e : entries_) {
    if (!e.file.active()) continue;
    const status placed = e.file.put_in_place();
    if (placed.ok()) {
      // Keep what the final sync needs: one directory of each file system.
      parent_dir dir = e.file.take_directory();
      bool covered = false;
      for (const parent_dir& held : unsynced_) covered = covered || held.same_file_system(dir);
      if (!covered) unsynced_.push_back(std::move(dir));
      continue;
    }
    // A file that ran short and still waits may be tried again; one whose close failed is gone.
    if (placed.shortage() && which == attempt::first && e.file.active()) {
      ++short_of_room;
      continue;
    }
    e.failure = placed.text();
    e.file.discard();
    (void)e.file.take_directory();
  }
  return short_of_room;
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
  const status synced = sync_all();
  if (synced.ok()) {
    unsynced_.clear();  // the renames before are durable now
    // A file system that ran out of room for a rename (btrfs, whose metadata needs room of its
    // own) gets it back once the renames before it have freed the old files and a sync has
    // committed that: the files that ran short are tried once more then.
    if (put_in_place(attempt::first) > 0) {
      (void)sync_all();
      put_in_place(attempt::last);
    }
  }
  for (entry& e : entries_) {
    if (e.file.active()) {
      // Content the system could not make durable must not replace the old file.
      e.failure = synced.text();
      e.file.discard();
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
  (void)sync_all();
  unsynced_.clear();
}
