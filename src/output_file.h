// output_file: one member's file on its way to disk. Its name never shows a partial file, an
// existing file of that name is never damaged, and nothing lands outside the working directory.
//
// The steps, in this order (each may run on another thread than the one before, as long as one
// step ends before the next begins):
//   place()           resolve the name's directory beneath the working directory (output_dir)
//                     and hold it open;
//   create_unnamed()  start the file without a name (Linux O_TMPFILE), so that no interruption,
//                     not even SIGKILL or a power loss, can leave it behind; or
//   create_named()    where the system can't do that, start it under a temporary name beside the
//                     real one, registered for removal should the run be interrupted;
//   write(), copy_from()  fill it;
//   commit()          give it its name: link an unnamed file there, or, when the name exists,
//                     link it under a temporary name and rename that over the existing file;
//                     rename a named temporary file over its real name. Where the caller asks,
//                     a file that would replace an existing one is handed over as a
//                     pending_replacement instead, to be renamed once it is on disk.
// discard() or destruction before commit() removes whatever was created.
//
// create_named() and commit() may create a temporary name, which is registered as a
// pending_name (interrupt.h): call them only on the thread that handles interrupts.
#ifndef VOSTREL_DAT_OUTPUT_FILE_H_
#define VOSTREL_DAT_OUTPUT_FILE_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interrupt.h"
#include "output_dir.h"

// A finished, closed file under a temporary name beside the existing file it is to replace. The
// rename waits until the file's content is on disk (sync_file_systems), so that a power cut
// leaves the name with its old content or the new, never a file the disk has not received yet.
// Destruction before rename() removes the temporary name, and the old file stays.
class pending_replacement {
 public:
  pending_replacement() = default;
  ~pending_replacement();
  pending_replacement(pending_replacement&& other) noexcept { *this = std::move(other); }
  pending_replacement& operator=(pending_replacement&& other) noexcept;
  pending_replacement(const pending_replacement&) = delete;
  pending_replacement& operator=(const pending_replacement&) = delete;

  bool active() const { return !temp_name_.empty(); }
  // The directory of the name, held until destruction.
  const parent_dir& directory() const { return parent_; }

  // Renames the file over the existing name. On failure the temporary name is removed, and
  // *error says why. REQUIRES: active(); on the thread that handles interrupts.
  bool rename(std::string* error);

 private:
  friend class output_file;
  void remove();

  parent_dir parent_;
  std::string leaf_;
  std::string temp_name_;
  std::unique_ptr<pending_name> pending_;
};

// Makes the content of every file written so far on the file systems that hold `directories`
// durable: the step between filling a batch of replacing files and renaming them. Returns false,
// with *error set, when the system reports that it could not.
bool sync_file_systems(const std::vector<const parent_dir*>& directories, std::string* error);

class output_file {
 public:
  enum class result {
    ok,
    failed,       // *error says why
    unsupported,  // the system can't make or link unnamed files here: discard, create_named()
                  // and fill the file again
  };

  output_file() = default;
  ~output_file();
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  // Each call that fails sets *error to a complete phrase such as "can't write the file: ...".

  // Resolves `name` beneath `dir` (see output_dir::resolve). REQUIRES: nothing placed yet, and
  // `dir` outlives this object.
  bool place(output_dir& dir, std::string_view name, std::string* error);

  // Starts the file without a name. REQUIRES: place() succeeded, nothing created yet.
  result create_unnamed(std::string* error);

  // Starts the file under a temporary name in its directory. REQUIRES: place() succeeded,
  // nothing created yet; called on the thread that handles interrupts.
  bool create_named(std::string* error);

  // Appends `data` to the file. REQUIRES: a create call succeeded.
  bool write(std::span<const unsigned char> data, std::string* error);

  // Appends up to `len` bytes of the file `in_fd` from position `pos`, copied by the kernel.
  // Sets *copied to the count appended, which is short only where the input ends. Returns false
  // on failure: with *unsupported set when the platform or file systems can't copy this way (the
  // caller copies the rest itself from pos + *copied), else with *error set.
  // REQUIRES: a create call succeeded.
  bool copy_from(int in_fd, std::int64_t pos, std::int64_t len, std::int64_t* copied,
                 bool* unsupported, std::string* error);

  // Gives the finished file its name and closes it. On failure or `unsupported` the output is
  // discarded. With `replacing` given, a file that would replace an existing name is closed and
  // moved there instead of renamed (ok, with replacing->active()).
  // REQUIRES: a create call succeeded; called on the thread that handles interrupts.
  result commit(std::string* error, pending_replacement* replacing = nullptr);

  // Closes and removes whatever was created, and lets go of the directory. Safe at any time.
  void discard();

  // Whether the last place() or create call failed for want of file descriptors (EMFILE or
  // ENFILE): a sign that too many files are on their way at once, not that this one can't be.
  bool out_of_descriptors() const { return out_of_descriptors_; }

 private:
  // The platform's pieces, in output_file_posix.cc and output_file_win32.cc.
  // Links the unnamed file as leaf_, then closes it; see commit() for `replacing`.
  result name_unnamed(std::string* error, pending_replacement* replacing);
  // Closes a named temporary file and renames it over leaf_, or hands it to `replacing`.
  bool name_named(std::string* error, pending_replacement* replacing);
  // Moves the temporary name to `replacing`; false, with *error set, where the name may not be
  // replaced (may_replace).
  bool hand_over(pending_replacement* replacing, std::string* error);
  bool leaf_exists() const;
  bool flush_for_replacement(std::string* error);  // see output_file_win32.cc
#ifndef _WIN32
  // name_unnamed's first half: links the file as leaf_, or, where leaf_ exists, as temp_name_.
  result link_unnamed(std::string* error);
#endif
  bool rename_into_place(std::string* error);  // renames temp_name_ over leaf_
  // False, with *error set, when leaf_ is the file the run must keep (output_dir::kept).
  bool may_replace(std::string* error) const;
  // False, with *error set to `failure` and the system's text, where a temporary name could not
  // be removed again.
  bool may_make_temporary_name(const char* failure, std::string* error);
  bool close_file(std::string* error);
  void close_quietly();          // closes fd_, if open, ignoring errors
  void remove_temporary_name();  // removes temp_name_, if any

  output_dir* dir_ = nullptr;
  parent_dir parent_;
  std::string leaf_;  // the name's last component, in parent_
  int fd_ = -1;
  bool unnamed_ = false;
  std::string temp_name_;                  // a temporary name in parent_ that exists now, if any
  std::unique_ptr<pending_name> pending_;  // temp_name_, registered for removal on interrupt
  bool out_of_descriptors_ = false;
};

// True for the errors that say the process or the system has no file descriptor left.
bool descriptor_shortage(int error_number);

// The platform's naming calls, shared by output_file and pending_replacement. `temp` is a
// temporary name as output_file holds it (on Windows, a whole path).
// Renames `temp` over `leaf` in `parent`; on failure sets *error to a complete phrase.
bool rename_over(const parent_dir& parent, const std::string& temp, const std::string& leaf,
                 std::string* error);
// Removes `temp`, ignoring errors.
void remove_temporary(const parent_dir& parent, const std::string& temp);

#endif  // VOSTREL_DAT_OUTPUT_FILE_H_
