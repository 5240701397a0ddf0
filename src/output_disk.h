// output_disk: every call the output side makes to the system, behind one interface.
//
// The extraction decides; the disk only calls. Each method is one system call (or the few a
// platform needs to do that one thing) and returns the system's code for its failure; what a
// failure means (a link in the path, a shortage to wait out, a name taken by a race) is decided
// by the shared code that called it. posix_disk (output_disk_posix.cc) and win32_disk
// (output_disk_win32.cc) are the only code that makes these calls; the tests put a simulated disk
// in their place (tests/memory_disk.h), which can fail any call or lose power at any call.
//
// Directories and files are named by handles, plain ints the disk gives out and takes back:
// descriptors on POSIX, entries of a table on Windows, nodes of a tree in the simulated disk.
// A directory handle stays valid until close_directory(); a file handle until close_file(), which
// ends it whether or not it fails. Names passed with a directory handle are single components.
//
// Every method may be called from several threads at once.
#ifndef VOSTREL_DAT_OUTPUT_DISK_H_
#define VOSTREL_DAT_OUTPUT_DISK_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "file_identity.h"
#include "interrupt.h"
#include "status.h"

class output_disk {
 public:
  virtual ~output_disk() = default;

  // --- What the disk can do -------------------------------------------------------------------

  // Whether the system may make files without a name (create_unnamed) at all. A file system
  // that can't says so when asked (EOPNOTSUPP).
  virtual bool unnamed_files() const = 0;
  // Whether one call makes every file written so far on a directory's file system durable
  // (sync_file_system). Where it can't, each file that will replace another is made durable on
  // its own (sync_file) before it is closed.
  virtual bool syncs_file_systems() const = 0;

  // --- Directories ----------------------------------------------------------------------------

  // The process's working directory.
  virtual system_code open_working_directory(int* dir) = 0;
  // Opens the directory `path` (components joined by '/', relative, no ".." component) beneath
  // `base` in one call, refusing any symbolic link on the way (ELOOP) and any escape from `base`.
  // ENOSYS where the system has no such call: the caller walks the components instead.
  virtual system_code open_beneath(int base, const std::string& path, int* dir) = 0;
  // Opens the directory `name` in `dir`, not following a link. When it fails, *is_link says
  // whether `name` is a symbolic link (or, on Windows, any reparse point).
  virtual system_code open_component(int dir, const std::string& name, int* next,
                                     bool* is_link) = 0;
  virtual void close_directory(int dir) noexcept = 0;
  // Whether `dir` still exists, rather than having been removed since it was opened.
  virtual bool directory_exists(int dir) = 0;

  // The file, directory or link called `name` in `dir`, not following a link, into *found:
  // nullopt when there is none of that name (not a failure). Fails when the system can't say.
  virtual system_code look_up(int dir, const std::string& name,
                              std::optional<file_identity>* found) = 0;
  // Whether `dir` takes new names but lets none be removed or replaced (Linux's append-only
  // attribute). Sets *yes; fails where the question could not be asked.
  virtual system_code append_only(int dir, bool* yes) = 0;
  // The bytes still free to an ordinary user on the file system of `dir`; nullopt where the
  // system can't say.
  virtual std::optional<std::int64_t> free_bytes(int dir) = 0;
  // Which file system `dir` is on; nullopt where the system can't say.
  virtual std::optional<std::uint64_t> file_system_of(int dir) = 0;
  // Makes every file written so far on the file system of `dir` durable, names included.
  virtual system_code sync_file_system(int dir) = 0;

  // --- Files ----------------------------------------------------------------------------------

  // A new file in `dir` without a name (Linux O_TMPFILE), open for writing. EOPNOTSUPP where the
  // system or the file system has no such files.
  virtual system_code create_unnamed(int dir, int* file) = 0;
  // A new file called `name` in `dir`, open for writing; EEXIST when the name is taken.
  virtual system_code create_exclusive(int dir, const std::string& name, int* file) = 0;
  // Writes up to `size` bytes of `data` at the end of `file`; sets *written to the count taken.
  virtual system_code write(int file, const unsigned char* data, std::size_t size,
                            std::size_t* written) = 0;
  // Appends up to `size` bytes of the open file `in_fd` from position `pos` to `file`, copied by
  // the kernel; sets *copied (0 at the end of the input). EXDEV, EOPNOTSUPP, EINVAL or ENOSYS
  // where it can't copy this way.
  virtual system_code copy_range(int in_fd, std::int64_t pos, int file, std::int64_t size,
                                 std::int64_t* copied) = 0;
  // Makes `file`'s content durable (see syncs_file_systems).
  virtual system_code sync_file(int file) = 0;
  // Gives the unnamed `file` the name `name` in `dir`; EEXIST when the name is taken.
  virtual system_code link_unnamed(int file, int dir, const std::string& name) = 0;
  // Renames `from` over `to`, both in `dir`, replacing whatever `to` was.
  virtual system_code rename(int dir, const std::string& from, const std::string& to) = 0;
  // Removes the name `name` from `dir`.
  virtual system_code remove(int dir, const std::string& name) noexcept = 0;
  // Closes `file`; a failure means the system could not complete the last writes.
  virtual system_code close_file(int file) = 0;

  // --- Bookkeeping ----------------------------------------------------------------------------

  // Registers `name` in `dir` (whose path beneath the working directory is `dir_path`, "" or
  // ending in '/') for removal should the process be interrupted before the registration is
  // destroyed. REQUIRES: called on the thread that handles interrupts.
  virtual std::unique_ptr<pending_name> mark_pending(int dir, std::string_view dir_path,
                                                     const std::string& name) = 0;
};

// Which member of the archive the calling thread's output calls are made for, from the object's
// construction to its destruction (then the one before again; -1 for the run as a whole). Only a
// disk that tells members apart, the simulated one, reads it, so that a fault meant for one member
// lands on that member whichever thread makes its calls.
class calls_for_member {
 public:
  explicit calls_for_member(std::int64_t index) : previous_(current_) { current_ = index; }
  ~calls_for_member() { current_ = previous_; }
  calls_for_member(const calls_for_member&) = delete;
  calls_for_member& operator=(const calls_for_member&) = delete;

  // The member the calling thread's calls are for now.
  static std::int64_t now() { return current_; }

 private:
  std::int64_t previous_;
  static inline thread_local std::int64_t current_ = -1;
};

// The system's own disk: posix_disk or win32_disk.
output_disk& system_disk();

#endif  // VOSTREL_DAT_OUTPUT_DISK_H_
