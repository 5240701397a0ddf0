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

  // POSIX: the directory's descriptor (owned, or borrowed from the output_dir).
  int fd() const { return fd_; }
  // Whether fd() is a descriptor of its own, as for a directory beneath the working directory.
  bool owns_fd() const { return owns_fd_; }
  // Windows: the directory part of the name ("" or "sub/dir/"), to prefix the last component.
  const std::string& path() const { return path_; }

  // Whether a file, directory or link of the name `leaf` is in this directory.
  bool has(const std::string& leaf) const;

  // Which file `leaf` in this directory is, not following a symbolic link; nullopt when there is
  // none of that name or the system can't say.
  std::optional<file_identity> identity_of(const std::string& leaf) const;

  // Whether the directory takes new names but lets none be removed or replaced (Linux's
  // append-only attribute): no on a file system without the attribute, and always on Windows; a
  // failure where the question could not be asked (no descriptor free to ask it with).
  answer append_only() const;

  // The bytes still free to an ordinary user on the directory's file system; nullopt where the
  // system can't say.
  std::optional<std::int64_t> free_bytes() const;

  // Whether this directory and `other` are on one file system, so that syncing one syncs both.
  bool same_file_system(const parent_dir& other) const;

  // Whether this is the working directory itself rather than one beneath it.
  bool is_working_directory() const { return !owns_fd_ && path_.empty(); }

 private:
  friend class output_dir;
  void reset();

  int fd_ = -1;
  bool owns_fd_ = false;
  std::string path_;
  // Windows: open handles on each component of the directory part, taken without delete
  // sharing so that no component can be renamed or replaced by a link while they are held.
  std::vector<std::intptr_t> pins_;
};

class output_dir {
 public:
  // The refusal of a directory part that passes through a link.
  static status through_a_link();

  // The process's current working directory; nullptr, with *failure set, when it can't be opened.
  static std::unique_ptr<output_dir> open_current(status* failure);
#ifdef _WIN32
  ~output_dir() = default;
#else
  ~output_dir();
#endif
  output_dir(const output_dir&) = delete;
  output_dir& operator=(const output_dir&) = delete;

  // Opens the directory that holds `name` and sets *leaf to the name's last component. Fails
  // when the directory part passes through a symbolic link or reparse point, through something
  // that is not a directory, or does not exist, or when the name ends in a directory ("sub/",
  // "sub/."); the status's code tells a shortage of descriptors apart.
  // REQUIRES: `name` is not absolute and has no ".." component (unsafe_name_reason is empty).
  status resolve(std::string_view name, parent_dir* parent, std::string* leaf) const;

  // Whether files can be filled without a name here. Starts true on Linux; turned off for the
  // rest of the run when the system shows it can't create or link such files.
  bool unnamed_files() const { return unnamed_files_.load(std::memory_order_relaxed); }
  void disable_unnamed_files() { unnamed_files_.store(false, std::memory_order_relaxed); }

  // How an unnamed file gets its name on Linux: by linkat(AT_EMPTY_PATH) until the kernel refuses
  // that to the process, then through /proc/self/fd.
  bool link_by_proc() const { return link_by_proc_.load(std::memory_order_relaxed); }
  void use_link_by_proc() { link_by_proc_.store(true, std::memory_order_relaxed); }

  // A file no member may replace, whatever name reaches it: the archive being read, whose loss
  // would be the user's, not the run's. Set before any member is placed.
  void keep(const std::optional<file_identity>& file) { kept_ = file; }
  const std::optional<file_identity>& kept() const { return kept_; }

  // parent.append_only(), asked only once per run of the working directory, where most members
  // land, so that replacing many files there costs no more calls. A failure is not kept: the
  // question is asked again next time.
  answer append_only(const parent_dir& parent);

 private:
  explicit output_dir(int fd) : fd_(fd) {}

  // The platform's half of resolve(): opens `dir_part` ("" or a path ending in a separator)
  // beneath the working directory into *parent.
  status open_directory(std::string_view dir_part, parent_dir* parent) const;

  // POSIX: the working directory; -1 on Windows, where paths are relative to it.
  [[maybe_unused]] int fd_;
  std::atomic<bool> unnamed_files_{true};
  std::atomic<bool> link_by_proc_{false};
  std::optional<file_identity> kept_;
  std::atomic<int> working_directory_append_only_{-1};  // -1 until asked, then 0 or 1
};

#endif  // VOSTREL_DAT_OUTPUT_DIR_H_
