// output_dir: the working directory as a handle, and member paths resolved beneath it.
//
// A member's name is a path relative to the working directory. Its directory part is resolved
// from a descriptor of the working directory without following any symbolic link (on Windows,
// refusing any reparse point: symlinks and junctions), and the directory found is held open, so
// that creating, naming and removing the member's file all happen relative to it and no later
// step resolves the path again. A link planted in the working directory can therefore never send
// a file elsewhere.
#ifndef VOSTREL_DAT_OUTPUT_DIR_H_
#define VOSTREL_DAT_OUTPUT_DIR_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_identity.h"
#include "output_disk.h"
#include "status.h"

// A yes or no the system gave, or the failure that kept it from answering.
struct answer {
  bool yes = false;
  system_code failure;
  bool failed() const { return failure.failed(); }
};

// The directory that holds one member's file, open for as long as the file is on its way.
class parent_dir {
 public:
  parent_dir() = default;
  ~parent_dir();
  parent_dir(parent_dir&& other) noexcept;
  parent_dir& operator=(parent_dir&& other) noexcept;
  parent_dir(const parent_dir&) = delete;
  parent_dir& operator=(const parent_dir&) = delete;

  // The disk the directory is on, and its handle there (owned, or borrowed from the output_dir).
  // REQUIRES: resolved (output_dir::resolve succeeded).
  output_disk& disk() const { return *disk_; }
  int handle() const { return handle_; }
  // Whether handle() is one of its own, as for a directory beneath the working directory.
  bool owns_handle() const { return owns_handle_; }
  // The directory part of the member's name beneath the working directory: "" or "sub/dir/".
  const std::string& path() const { return path_; }

  // Whether a file, directory or link of the name `leaf` is in this directory; a failure where
  // the system can't say.
  answer has(const std::string& leaf) const {
    std::optional<file_identity> found;
    const system_code failure = disk_->look_up(handle_, leaf, &found);
    return answer{found.has_value(), failure};
  }

  // Which file `leaf` in this directory is, not following a symbolic link; nullopt when there is
  // none of that name or the system can't say.
  std::optional<file_identity> identity_of(const std::string& leaf) const {
    std::optional<file_identity> found;
    (void)disk_->look_up(handle_, leaf, &found);
    return found;
  }

  // Whether the directory takes new names but lets none be removed or replaced (Linux's
  // append-only attribute): a failure where the question could not be asked for want of a
  // descriptor; any other failure to ask is taken as no, as on a system without the attribute.
  answer append_only() const;

  // The bytes still free to an ordinary user on the directory's file system; nullopt where the
  // system can't say.
  std::optional<std::int64_t> free_bytes() const { return disk_->free_bytes(handle_); }

  // Whether this directory and `other` are on one file system, so that syncing one syncs both.
  // Where the system can't tell file systems apart, all are taken as one.
  bool same_file_system(const parent_dir& other) const {
    return disk_->file_system_of(handle_) == other.disk_->file_system_of(other.handle_);
  }

  // Whether this is the working directory itself rather than one beneath it.
  bool is_working_directory() const { return disk_ != nullptr && !owns_handle_; }

 private:
  friend class output_dir;
  void reset();

  output_disk* disk_ = nullptr;
  int handle_ = -1;
  bool owns_handle_ = false;
  std::string path_;
};

class output_dir {
 public:
  // The refusal of a directory part that passes through a link.
  static status through_a_link();

  // The working directory on `disk`; nullptr, with *failure set, when it can't be opened.
  static std::unique_ptr<output_dir> open_current(output_disk& disk, status* failure);
  ~output_dir();
  output_dir(const output_dir&) = delete;
  output_dir& operator=(const output_dir&) = delete;

  output_disk& disk() const { return disk_; }

  // Opens the directory that holds `name` and sets *leaf to the name's last component. Fails
  // when the directory part passes through a symbolic link or reparse point, through something
  // that is not a directory, or does not exist, or when the name ends in a directory ("sub/",
  // "sub/."); the status's code tells a shortage of descriptors apart.
  // REQUIRES: `name` is not absolute and has no ".." component (unsafe_name_reason is empty).
  status resolve(std::string_view name, parent_dir* parent, std::string* leaf) const;

  // Whether files can be filled without a name here. Starts as the disk says; turned off for the
  // rest of the run when the system shows it can't create or link such files.
  bool unnamed_files() const { return unnamed_files_.load(std::memory_order_relaxed); }
  void disable_unnamed_files() { unnamed_files_.store(false, std::memory_order_relaxed); }

  // A file no member may replace, whatever name reaches it: the archive being read, whose loss
  // would be the user's, not the run's. Set before any member is placed.
  void keep(const std::optional<file_identity>& file) { kept_ = file; }
  const std::optional<file_identity>& kept() const { return kept_; }

  // parent.append_only(), asked only once per run of the working directory, where most members
  // land, so that replacing many files there costs no more calls. A failure is not kept: the
  // question is asked again next time.
  answer append_only(const parent_dir& parent);

 private:
  output_dir(output_disk& disk, int handle);

  // Opens `dir_part` ("" or a path ending in a separator) beneath the working directory into
  // *parent: in one call where the disk can, else a component at a time.
  status open_directory(std::string_view dir_part, parent_dir* parent) const;
  // Opens `dir_part` a component at a time, following no link, into *handle.
  status open_by_walking(std::string_view dir_part, int* handle) const;

  output_disk& disk_;
  int handle_;  // the working directory's
  std::atomic<bool> unnamed_files_;
  // Set once the disk has shown it can't open a path beneath a directory in one call.
  mutable std::atomic<bool> walk_only_{false};
  std::optional<file_identity> kept_;
  std::atomic<int> working_directory_append_only_{-1};  // -1 until asked, then 0 or 1
};

#endif  // VOSTREL_DAT_OUTPUT_DIR_H_
