// replacement_batch: the batch's bookkeeping; the sync and rename calls are output_file's.
#include "replacement_batch.h"

#include <utility>

void replacement_batch::add(pending_replacement file, std::int64_t size, std::string prefix,
                            std::string line) {
  ++files_;
  if (file.directory().owns_fd()) ++directories_;
  bytes_ += size;
  entries_.push_back(entry{std::move(file), std::move(prefix), std::move(line)});
  if (files_ >= max_files || directories_ >= max_directories || bytes_ >= max_bytes) flush();
}

void replacement_batch::report(std::string line) {
  if (entries_.empty()) {
    err_ << line << std::endl;
  } else {
    entries_.push_back(entry{pending_replacement(), std::string(), std::move(line)});
  }
}

std::vector<const parent_dir*> replacement_batch::directories() const {
  std::vector<const parent_dir*> held;
  for (const std::vector<entry>* list : {&entries_, &renamed_}) {
    for (const entry& e : *list) {
      if (e.file.directory().fd() >= 0) held.push_back(&e.file.directory());
    }
  }
  return held;
}

void replacement_batch::flush() {
  if (entries_.empty()) return;
  const status synced = sync_file_systems(directories());
  renamed_.clear();
  for (entry& e : entries_) {
    if (e.file.active()) {
      // Content the system could not make durable must not replace the old file.
      const status renamed = synced.ok() ? e.file.rename() : synced;
      if (!renamed.ok()) {
        e.file = pending_replacement();
        err_ << e.prefix << renamed.text() << std::endl;
        reported_errors_ = true;
        continue;
      }
      renamed_.push_back(entry{std::move(e.file), std::string(), std::string()});
    }
    if (!e.line.empty()) err_ << e.line << std::endl;
  }
  entries_.clear();
  files_ = directories_ = 0;
  bytes_ = 0;
}

void replacement_batch::finish() {
  flush();
  if (renamed_.empty()) return;
  // The files are on disk already; this sync only settles their names, so a failure changes
  // nothing the run could report.
  (void)sync_file_systems(directories());
  renamed_.clear();
}
