// output_file: the steps every platform shares, and what they decide: when a name may be
// replaced, what a failed rename means, how temporary names are found. The file calls are in
// output_file_posix.cc and output_file_win32.cc.
#include "output_file.h"

#include <cerrno>
#include <optional>
#include <utility>

#include "interrupt.h"
#include "messages.h"
#include "temporary_name.h"

namespace {

// How many temporary names to try before giving up: each is random, so a clash means another
// program left files of that pattern, and a few tries get past them.
constexpr int temporary_name_attempts = 100;

}  // namespace

output_file::~output_file() { discard(); }

status output_file::place(output_dir& dir, std::string_view name) {
  dir_ = &dir;
  return dir.resolve(name, &parent_, &leaf_);
}

status output_file::create_named() {
  // Refused as the rename would refuse it: replacing an existing file, or creating a new name.
  const std::string_view what = parent_.has(leaf_) ? messages::cant_replace : messages::cant_create;
  if (status refused = may_make_temporary_name(what); !refused.ok()) return refused;
  return make_temporary_name(messages::cant_create,
                             [this](const std::string& temp) { return create_exclusive(temp); });
}

status output_file::make_temporary_name(
    std::string_view what, const std::function<system_code(const std::string&)>& make) {
  system_code failure;
  for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
    std::string temp = parent_.path() + temporary_name();
    auto pending = std::make_unique<pending_name>(parent_.fd(), temp);
    failure = make(temp);
    if (!failure.failed()) {
      temp_name_ = std::move(temp);
      pending_ = std::move(pending);
      return {};
    }
    if (!failure.name_taken()) break;
  }
  return status::io(what, failure);
}

status output_file::commit(pending_replacement* replacing) {
  status outcome = unnamed_ ? name_unnamed(replacing) : name_named(replacing);
  discard();
  return outcome;
}

status output_file::may_replace() const {
  const std::optional<file_identity>& kept = dir_->kept();
  if (!kept || parent_.identity_of(leaf_) != kept) return {};
  return status::refused(messages::not_extracted(messages::the_archive_itself));
}

status output_file::may_make_temporary_name(std::string_view what) {
  // An append-only directory takes the temporary name but lets neither the rename nor the
  // removal take it away again: the name would stay beside the old file for good. The member is
  // refused before anything is made, with what the rename would have said.
  if (!dir_->append_only(parent_)) return {};
  return status::io(what, system_code::from_errno(EPERM));
}

status output_file::name_named(pending_replacement* replacing) {
  if (replacing != nullptr && parent_.has(leaf_)) {
    if (status flushed = flush_for_replacement(); !flushed.ok()) return flushed;
    if (status closed = close_file(); !closed.ok()) return closed;
    return hand_over(replacing);
  }
  if (status closed = close_file(); !closed.ok()) return closed;
  return rename_into_place();
}

status output_file::hand_over(pending_replacement* replacing) {
  if (status refused = may_replace(); !refused.ok()) return refused;
  replacing->remove();
  replacing->parent_ = std::move(parent_);
  replacing->leaf_ = std::move(leaf_);
  replacing->temp_name_ = std::exchange(temp_name_, std::string());
  replacing->pending_ = std::move(pending_);
  return {};
}

status output_file::rename_into_place() {
  if (status refused = may_replace(); !refused.ok()) return refused;
  if (status renamed = rename_over(parent_, temp_name_, leaf_); !renamed.ok()) return renamed;
  temp_name_.clear();
  pending_.reset();
  return {};
}

status rename_over(const parent_dir& parent, const std::string& temp, const std::string& leaf) {
  const system_code failure = rename_file(parent, temp, leaf);
  if (!failure.failed()) return {};
  // A failed rename leaves the name as it was: if it exists now, it existed before, and it was
  // the replacing that failed; otherwise the name itself could not be made (one the file
  // system refuses, such as "a?b" on exFAT).
  return status::io(parent.has(leaf) ? messages::cant_replace : messages::cant_create, failure);
}

status output_file::close_file() {
  const system_code failure = close_descriptor(std::exchange(fd_, -1));
  return failure.failed() ? status::io(messages::cant_write, failure) : status();
}

void output_file::close_quietly() {
  if (fd_ >= 0) (void)close_descriptor(fd_);
  fd_ = -1;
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

status pending_replacement::rename() {
  status renamed = rename_over(parent_, temp_name_, leaf_);
  if (renamed.ok()) temp_name_.clear();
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
