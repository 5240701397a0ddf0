// output_file: one member's file on its way to disk. Its name never shows a partial file, an
// existing file of that name is never damaged, and nothing lands outside the working directory.
//
// The steps, in this order (each may run on another thread than the one before, as long as one
// step ends before the next begins):
//   place()           resolve the name's directory beneath the working directory (output_dir)
//                     and hold it open;
//   create_unnamed()  start the file without a name (Linux O_TMPFILE), so that no interruption,
//                     not even SIGKILL or a power loss, can leave it behind; or
//   create_temporary()    where the system can't do that, start it under a temporary name beside
//   the
//                     real one, registered for removal should the run be interrupted;
//   write(), copy_from()  fill it;
//   commit()          give it its name: link an unnamed file there, or rename a named temporary
//                     file there. A file whose name exists already is handed over as a
//                     pending_replacement instead, to replace the old file once it is on disk.
// discard() or destruction before commit() removes whatever was created.
//
// create_temporary() and pending_replacement::put_in_place() may create a temporary name, which is
// registered as a pending_name (interrupt.h): call them only on the thread that handles
// interrupts.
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

// What a file on its way to a name holds: the directory of the name and the name's last
// component, the file's descriptor while it is open, and its temporary name while it has one,
// registered for removal on interrupt. Moving it moves all of it, leaving the source holding
// nothing; output_file hands it to a pending_replacement that way.
struct file_on_its_way {
  output_dir* dir = nullptr;
  parent_dir parent;
  std::string leaf;
  int handle = -1;  // the open file's, on the directory's disk
  std::string temp_name;
  std::unique_ptr<pending_name> pending;

  file_on_its_way() = default;
  file_on_its_way(file_on_its_way&& other) noexcept { *this = std::move(other); }
  // REQUIRES: this holds no open file and no temporary name.
  file_on_its_way& operator=(file_on_its_way&& other) noexcept {
    dir = other.dir;
    parent = std::move(other.parent);
    leaf = std::move(other.leaf);
    handle = std::exchange(other.handle, -1);
    temp_name = std::exchange(other.temp_name, std::string());
    pending = std::move(other.pending);
    return *this;
  }
  file_on_its_way(const file_on_its_way&) = delete;
  file_on_its_way& operator=(const file_on_its_way&) = delete;

  output_disk& disk() const { return parent.disk(); }
  // Closes the file and removes the temporary name, if any, keeping the directory. Makes no
  // allocation and reports nothing.
  void let_go() noexcept;
  // Closes the file; a failure means the system could not complete the last writes.
  status close();
  // Renames the temporary name over the leaf; afterwards the file has no temporary name.
  status rename_over_leaf();
};

// A finished file that is to replace an existing name, waiting until its content is on disk
// (sync_file_systems), so that a power cut leaves the name with its old content or the new, never
// a file the disk has not received yet. Where the system has unnamed files it waits without a name,
// held open: nothing is left behind if the process dies meanwhile, and put_in_place() gives it a
// temporary name beside the old file only just before renaming it over, so at most one such name
// exists at a time. Elsewhere it waits closed under its temporary name. Destruction or discard()
// before put_in_place() succeeds lets the file go, and the old file stays.
class pending_replacement {
 public:
  pending_replacement() = default;
  ~pending_replacement();
  pending_replacement(pending_replacement&& other) noexcept { *this = std::move(other); }
  pending_replacement& operator=(pending_replacement&& other) noexcept {
    if (this != &other) {
      discard();
      file_ = std::move(other.file_);
    }
    return *this;
  }
  pending_replacement(const pending_replacement&) = delete;
  pending_replacement& operator=(const pending_replacement&) = delete;

  bool active() const { return file_.handle >= 0 || !file_.temp_name.empty(); }
  // The directory of the name, held until destruction.
  const parent_dir& directory() const { return file_.parent; }
  // Descriptors the file holds while it waits: its own, and its directory's where that is one
  // beneath the working directory.
  int descriptors() const {
    return (file_.handle >= 0 ? 1 : 0) + (file_.parent.owns_handle() ? 1 : 0);
  }

  // Puts the file in place of the existing name. On failure nothing has changed: the file still
  // waits and may be tried again, or let go with discard(); the old file stands.
  // REQUIRES: active(); on the thread that handles interrupts.
  status put_in_place();

  // Lets go of the file; the old file stays. Makes no allocation and reports nothing.
  void discard() noexcept;

  // Hands over the directory, once the file needs it no more.
  parent_dir take_directory() { return std::move(file_.parent); }

 private:
  friend class output_file;
  // Gives the unnamed file a fresh temporary name beside the old file.
  status link_temporary();

  file_on_its_way file_;  // open while unnamed; with a temporary name once it has one
};

// Makes the content of every file written so far on the file systems that hold `directories`
// durable: the step between filling a batch of replacing files and renaming them. One sync per
// file system; nothing where the disk makes each such file durable on its own instead. Fails when
// the system reports that it could not.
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
  // files here: then discard, create_temporary() and fill the file again.
  // REQUIRES: place() succeeded, nothing created yet.
  status create_unnamed();

  // Starts the file under a temporary name in its directory. REQUIRES: place() succeeded,
  // nothing created yet; called on the thread that handles interrupts.
  status create_temporary();

  // Appends `data` to the file. REQUIRES: a create call succeeded.
  status write(std::span<const unsigned char> data);

  // Appends up to `len` bytes of the file `in_fd` from position `pos`, copied by the kernel.
  // Sets *copied to the count appended, which is short only where the input ends. Unsupported
  // when the platform or file systems can't copy this way: the caller copies the rest itself
  // from pos + *copied. REQUIRES: a create call succeeded.
  status copy_from(int in_fd, std::int64_t pos, std::int64_t len, std::int64_t* copied);

  // Whether an earlier file waits to be put in place under this file's name
  // (replacement_batch::waits_for): then this one must wait behind it, even where the name looks
  // free, so that the earlier file can't replace it afterwards.
  enum class earlier_waits : unsigned char { no, yes };

  // Gives the finished file its name and closes it, or, where the name exists or `earlier` says
  // one waits for it, hands the file to *replacing (ok, with replacing->active()), to replace
  // the old file later. On failure or `unsupported` (as for create_unnamed) the output is
  // discarded. REQUIRES: a create call succeeded; called on the thread that handles interrupts.
  status commit(pending_replacement* replacing, earlier_waits earlier = earlier_waits::no);

  // Closes and removes whatever was created, and lets go of the directory. Safe at any time.
  void discard();

 private:
  // Closes a named temporary file and renames it over leaf_, or hands it to `replacing`.
  status name_temporary(pending_replacement* replacing, earlier_waits earlier);
  // Moves the file, unnamed or under its temporary name, to `replacing`; fails where the name may
  // not be replaced (refuse_kept).
  status hand_over(pending_replacement* replacing);

  // Links the unnamed file as leaf_, then closes it; see commit() for `replacing`.
  status name_unnamed(pending_replacement* replacing, earlier_waits earlier);

  file_on_its_way file_;
  bool unnamed_ = false;
};

// The rules shared by output_file and pending_replacement.

// Fails, as a refusal, when `leaf` in `parent` is the file the run must keep (output_dir::kept).
status refuse_kept(const output_dir& dir, const parent_dir& parent, const std::string& leaf);
// Makes a fresh temporary name in `parent` with `make`, which returns the system's code of its
// failure, trying again while the names it meets are taken. The name is registered for removal
// before it can exist, and ends in *temp and *pending. `what` opens the failure's phrase. In an
// append-only directory, which takes the name but lets neither a rename nor a removal take it away
// again, nothing is made and the call fails with what the rename would have said (`refused_as`).
status make_temporary_name(output_dir& dir, const parent_dir& parent, std::string_view what,
                           std::string_view refused_as,
                           const std::function<system_code(const std::string&)>& make,
                           std::string* temp, std::unique_ptr<pending_name>* pending);
// Renames `temp` over `leaf` in `parent`.
status rename_over(const parent_dir& parent, const std::string& temp, const std::string& leaf);

#endif  // VOSTREL_DAT_OUTPUT_FILE_H_
