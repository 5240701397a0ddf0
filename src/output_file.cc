// output_file: the steps every platform shares. The file calls are in output_file_posix.cc and
// output_file_win32.cc.
#include "output_file.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "interrupt.h"

output_file::~output_file() { discard(); }

bool output_file::place(output_dir& dir, std::string_view name, std::string* error) {
  dir_ = &dir;
  errno = 0;
  const bool placed = dir.resolve(name, &parent_, &leaf_, error);
  out_of_descriptors_ = !placed && descriptor_shortage(errno);
  return placed;
}

bool descriptor_shortage(int error_number) {
  return error_number == EMFILE || error_number == ENFILE;
}

output_file::result output_file::commit(std::string* error) {
  result outcome = result::ok;
  if (unnamed_) {
    outcome = name_unnamed(error);
  } else if (!close_file(error) || !rename_into_place(error)) {
    outcome = result::failed;
  }
  discard();
  return outcome;
}

bool output_file::may_replace(std::string* error) const {
  const std::optional<file_identity>& kept = dir_->kept();
  if (!kept || parent_.identity_of(leaf_) != kept) return true;
  *error = "the name is the archive being read; not extracted";
  return false;
}

bool output_file::may_make_temporary_name(const char* failure, std::string* error) {
  // An append-only directory takes the temporary name but lets neither the rename nor the
  // removal take it away again: the name would stay beside the old file for good. The member is
  // refused before anything is made, with what the rename would have said.
  if (!dir_->append_only(parent_)) return true;
  *error = std::string(failure) + std::strerror(EPERM);
  return false;
}

void output_file::discard() {
  close_quietly();
  // The name goes before its registration, so an interrupt in between finds nothing left to do.
  remove_temporary_name();
  pending_.reset();
  parent_ = parent_dir();
  leaf_.clear();
  unnamed_ = false;
}
