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
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interrupt.h"
#include "output_dir.h"
#include "status.h"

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

  // Renames the file over the existing name. On failure the temporary name is removed.
  // REQUIRES: active(); on the thread that handles interrupts.
  status rename();

 private:
  friend class output_file;
  void remove();

  parent_dir parent_;
  std::string leaf_;
  std::string temp_name_;
  std::unique_ptr<pending_name> pending_;
};

// Makes the content of every file written so far on the file systems that hold `directories`
// durable: the step between filling a batch of replacing files and renaming them. Fails when the
// system reports that it could not.
status sync_file_systems(const std::vector<const parent_dir*>& directories);

class output_file {
 public:
  output_file() = default;
  ~output_file();
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  // A call that fails says why with a complete phrase such as "can't write the file: ...".

  // Resolves `name` beneath `dir` (see output_dir::resolve). REQUIRES: nothing placed yet, and
  // `dir` outlives this object.
  status place(output_dir& dir, std::string_view name);

  // Starts the file without a name. Unsupported where the system can't make or link unnamed
  // files here: then discard, create_named() and fill the file again.
  // REQUIRES: place() succeeded, nothing created yet.
  status create_unnamed();

  // Starts the file under a temporary name in its directory. REQUIRES: place() succeeded,
  // nothing created yet; called on the thread that handles interrupts.
  status create_named();

  // Appends `data` to the file. REQUIRES: a create call succeeded.
  status write(std::span<const unsigned char> data);

  // Appends up to `len` bytes of the file `in_fd` from position `pos`, copied by the kernel.
  // Sets *copied to the count appended, which is short only where the input ends. Unsupported
  // when the platform or file systems can't copy this way: the caller copies the rest itself
  // from pos + *copied. REQUIRES: a create call succeeded.
  status copy_from(int in_fd, std::int64_t pos, std::int64_t len, std::int64_t* copied);

  // Gives the finished file its name and closes it. On failure or `unsupported` (as for
  // create_unnamed) the output is discarded. With `replacing` given, a file that would replace an
  // existing name is closed and moved there instead of renamed (ok, with replacing->active()).
  // REQUIRES: a create call succeeded; called on the thread that handles interrupts.
  status commit(pending_replacement* replacing = nullptr);

  // Closes and removes whatever was created, and lets go of the directory. Safe at any time.
  void discard();

 private:
  // Closes a named temporary file and renames it over leaf_, or hands it to `replacing`.
  status name_named(pending_replacement* replacing);
  // Moves the temporary name to `replacing`; fails where the name may not be replaced
  // (may_replace).
  status hand_over(pending_replacement* replacing);
  status rename_into_place();  // renames temp_name_ over leaf_
  // Fails when leaf_ is the file the run must keep (output_dir::kept).
  status may_replace() const;
  // Fails, as `what` and the system's text, where a temporary name could not be removed again.
  status may_make_temporary_name(std::string_view what);
  // Makes a fresh temporary name in parent_ with `make`, which returns the system's code of its
  // failure, trying again while the names it meets are taken; the name is registered for
  // removal before it can exist, and becomes temp_name_. Fails as `what` and the last failure.
  status make_temporary_name(std::string_view what,
                             const std::function<system_code(const std::string&)>& make);

  status close_file();
  void close_quietly();          // closes fd_, if open, ignoring errors
  void remove_temporary_name();  // removes temp_name_, if any

  // The platform's pieces, in output_file_posix.cc and output_file_win32.cc.
  // Links the unnamed file as leaf_, then closes it; see commit() for `replacing`.
  status name_unnamed(pending_replacement* replacing);
#ifndef _WIN32
  // name_unnamed's first half: links the file as leaf_, or, where leaf_ exists, as temp_name_.
  status link_unnamed();
#endif
  // Creates `temp` (a path as temp_name_ holds it), which must not exist yet, and opens it as fd_.
  system_code create_exclusive(const std::string& temp);
  status flush_for_replacement();  // see output_file_win32.cc

  output_dir* dir_ = nullptr;
  parent_dir parent_;
  std::string leaf_;  // the name's last component, in parent_
  int fd_ = -1;
  bool unnamed_ = false;
  std::string temp_name_;                  // a temporary name in parent_ that exists now, if any
  std::unique_ptr<pending_name> pending_;  // temp_name_, registered for removal on interrupt
};

// The naming calls shared by output_file and pending_replacement. `temp` is a temporary name as
// output_file holds it (parent.path() and a name: on Windows, a whole path).
// Renames `temp` over `leaf` in `parent`.
status rename_over(const parent_dir& parent, const std::string& temp, const std::string& leaf);
// The platform's rename of `temp` over `leaf`; the system's code of its failure.
system_code rename_file(const parent_dir& parent, const std::string& temp, const std::string& leaf);
// Closes the descriptor of an output file; the system's code of its failure.
system_code close_descriptor(int fd);
// Removes `temp`, ignoring errors.
void remove_temporary(const parent_dir& parent, const std::string& temp);

#endif  // VOSTREL_DAT_OUTPUT_FILE_H_
