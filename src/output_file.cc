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

// Which message a failure to name `leaf` opens with: replacing an existing file, or creating a
// new name.
std::string_view naming_what(const parent_dir& parent, const std::string& leaf) {
  return parent.has(leaf) ? messages::cant_replace : messages::cant_create;
}

}  // namespace

output_file::~output_file() { discard(); }

status output_file::place(output_dir& dir, std::string_view name) {
  dir_ = &dir;
  return dir.resolve(name, &parent_, &leaf_);
}

status output_file::create_named() {
  return make_temporary_name(
      *dir_, parent_, messages::cant_create, naming_what(parent_, leaf_),
      [this](const std::string& temp) { return create_exclusive(parent_, temp, &fd_); },
      &temp_name_, &pending_);
}

status make_temporary_name(output_dir& dir, const parent_dir& parent, std::string_view what,
                           std::string_view refused_as,
                           const std::function<system_code(const std::string&)>& make,
                           std::string* temp, std::unique_ptr<pending_name>* pending) {
  const answer append_only = dir.append_only(parent);
  if (append_only.failed()) return status::io(refused_as, append_only.failure);
  if (append_only.yes) return status::io(refused_as, system_code::from_errno(EPERM));
  system_code failure;
  for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
    std::string name = parent.path() + temporary_name();
    auto registered = std::make_unique<pending_name>(parent.fd(), name);
    failure = make(name);
    if (!failure.failed()) {
      *temp = std::move(name);
      *pending = std::move(registered);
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

status refuse_kept(const output_dir& dir, const parent_dir& parent, const std::string& leaf) {
  const std::optional<file_identity>& kept = dir.kept();
  if (!kept) return {};
  const std::optional<file_identity> found = parent.identity_of(leaf);
  if (!found || !same_file(*found, *kept)) return {};
  return status::refused(messages::not_extracted(messages::the_archive_itself));
}

status output_file::name_named(pending_replacement* replacing) {
  if (parent_.has(leaf_)) {
    if (status flushed = flush_for_replacement(); !flushed.ok()) return flushed;
    if (status closed = close_file(); !closed.ok()) return closed;
    return hand_over(replacing);
  }
  if (status closed = close_file(); !closed.ok()) return closed;
  if (status refused = refuse_kept(*dir_, parent_, leaf_); !refused.ok()) return refused;
  if (status renamed = rename_over(parent_, temp_name_, leaf_); !renamed.ok()) return renamed;
  temp_name_.clear();
  pending_.reset();
  return {};
}

status output_file::hand_over(pending_replacement* replacing) {
  if (status refused = refuse_kept(*dir_, parent_, leaf_); !refused.ok()) return refused;
  replacing->discard();
  replacing->dir_ = dir_;
  replacing->parent_ = std::move(parent_);
  replacing->leaf_ = std::move(leaf_);
  replacing->fd_ = std::exchange(fd_, -1);
  replacing->temp_name_ = std::exchange(temp_name_, std::string());
  replacing->pending_ = std::move(pending_);
  return {};
}

status rename_over(const parent_dir& parent, const std::string& temp, const std::string& leaf) {
  const system_code failure = rename_file(parent, temp, leaf);
  if (!failure.failed()) return {};
  // A failed rename leaves the name as it was: if it exists now, it existed before, and it was
  // the replacing that failed; otherwise the name itself could not be made (one the file
  // system refuses, such as "a?b" on exFAT).
  return status::io(naming_what(parent, leaf), failure);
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

void output_file::discard() {
  close_quietly();
  // The name goes before its registration, so an interrupt in between finds nothing left to do.
  remove_temporary_name();
  pending_.reset();
  parent_ = parent_dir();
  leaf_.clear();
  unnamed_ = false;
}

pending_replacement::~pending_replacement() { discard(); }

pending_replacement& pending_replacement::operator=(pending_replacement&& other) noexcept {
  if (this != &other) {
    discard();
    dir_ = other.dir_;
    parent_ = std::move(other.parent_);
    leaf_ = std::move(other.leaf_);
    fd_ = std::exchange(other.fd_, -1);
    temp_name_ = std::exchange(other.temp_name_, std::string());
    pending_ = std::move(other.pending_);
  }
  return *this;
}

status pending_replacement::link_temporary() {
  return make_temporary_name(
      *dir_, parent_, messages::cant_replace, messages::cant_replace,
      [this](const std::string& temp) { return link_descriptor(*dir_, fd_, parent_, temp); },
      &temp_name_, &pending_);
}

status pending_replacement::put_in_place() {
  // Asked again at the rename: the name may have come to reach the archive since the file was
  // handed over.
  if (status refused = refuse_kept(*dir_, parent_, leaf_); !refused.ok()) return refused;
  if (fd_ >= 0) {
    // The unnamed file gets its temporary name only now, so no more than this one exists. It is
    // closed before the old file is replaced: a close that fails means the system could not
    // complete the last writes, and the old file must then stay.
    if (status named = link_temporary(); !named.ok()) return named;
    const system_code closed = close_descriptor(std::exchange(fd_, -1));
    if (closed.failed()) {
      discard();
      return status::io(messages::cant_write, closed);
    }
  }
  if (status renamed = rename_over(parent_, temp_name_, leaf_); !renamed.ok()) return renamed;
  temp_name_.clear();
  pending_.reset();
  return {};
}

void pending_replacement::discard() noexcept {
  if (fd_ >= 0) (void)close_descriptor(fd_);
  fd_ = -1;
  // The name goes before its registration, so an interrupt in between finds nothing left to do.
  // The directory stays held, for the sync that makes a rename durable.
  if (!temp_name_.empty()) remove_temporary(parent_, temp_name_);
  temp_name_.clear();
  pending_.reset();
}
