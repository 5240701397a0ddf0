// output_file: the steps every platform shares. The file calls are in output_file_posix.cc and
// output_file_win32.cc.
#include "output_file.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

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

output_file::result output_file::commit(std::string* error, pending_replacement* replacing) {
  result outcome = result::ok;
  if (unnamed_) {
    outcome = name_unnamed(error, replacing);
  } else if (!name_named(error, replacing)) {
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

bool output_file::name_named(std::string* error, pending_replacement* replacing) {
  if (replacing != nullptr && leaf_exists()) {
    if (!flush_for_replacement(error) || !close_file(error)) return false;
    return hand_over(replacing, error);
  }
  return close_file(error) && rename_into_place(error);
}

bool output_file::hand_over(pending_replacement* replacing, std::string* error) {
  if (!may_replace(error)) return false;
  replacing->remove();
  replacing->parent_ = std::move(parent_);
  replacing->leaf_ = std::move(leaf_);
  replacing->temp_name_ = std::exchange(temp_name_, std::string());
  replacing->pending_ = std::move(pending_);
  return true;
}

bool output_file::rename_into_place(std::string* error) {
  if (!may_replace(error)) return false;
  if (!rename_over(parent_, temp_name_, leaf_, error)) return false;
  temp_name_.clear();
  pending_.reset();
  return true;
}

void output_file::remove_temporary_name() {
  if (!temp_name_.empty()) remove_temporary(parent_, temp_name_);
  temp_name_.clear();
}

pending_replacement::~pending_replacement() { remove(); }

pending_replacement& pending_replacement::operator=(pending_replacement&& other) noexcept {
  if (this != &other) {
    remove();
    parent_ = std::move(other.parent_);
    leaf_ = std::move(other.leaf_);
    temp_name_ = std::exchange(other.temp_name_, std::string());
    pending_ = std::move(other.pending_);
  }
  return *this;
}

bool pending_replacement::rename(std::string* error) {
  const bool renamed = rename_over(parent_, temp_name_, leaf_, error);
  if (renamed) temp_name_.clear();
  remove();
  return renamed;
}

void pending_replacement::remove() {
  // The name goes before its registration, so an interrupt in between finds nothing left to do.
  // The directory stays held, for the sync that makes the rename durable.
  if (!temp_name_.empty()) remove_temporary(parent_, temp_name_);
  temp_name_.clear();
  pending_.reset();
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
