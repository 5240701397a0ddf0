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
  file_.dir = &dir;
  return dir.resolve(name, &file_.parent, &file_.leaf);
}

status output_file::create_temporary() {
  return make_temporary_name(
      *file_.dir, file_.parent, messages::cant_create, naming_what(file_.parent, file_.leaf),
      [this](const std::string& temp) { return create_exclusive(file_.parent, temp, &file_.fd); },
      &file_.temp_name, &file_.pending);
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
  status outcome = unnamed_ ? name_unnamed(replacing) : name_temporary(replacing);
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

status output_file::name_temporary(pending_replacement* replacing) {
  if (file_.parent.has(file_.leaf)) {
    if (status flushed = flush_for_replacement(); !flushed.ok()) return flushed;
    if (status closed = close_file(); !closed.ok()) return closed;
    return hand_over(replacing);
  }
  if (status closed = close_file(); !closed.ok()) return closed;
  if (status refused = refuse_kept(*file_.dir, file_.parent, file_.leaf); !refused.ok())
    return refused;
  return file_.rename_over_leaf();
}

status output_file::name_unnamed(pending_replacement* replacing) {
  const system_code failure = link_descriptor(*file_.dir, file_.fd, file_.parent, file_.leaf);
  if (failure.name_taken()) {
    // The name exists: the file waits, still unnamed, to replace it once it is on disk.
    return hand_over(replacing);
  }
  if (failure.is_errno(ENOENT) && directory_exists(file_.parent)) {
    // Neither way could link the file, yet its directory exists: the system can't link unnamed
    // files at all (no /proc). The caller makes the file again under a temporary name.
    file_.dir->disable_unnamed_files();
    return status::unsupported();
  }
  if (failure.failed()) return status::io(messages::cant_create, failure);
  // A close that fails means the system could not complete the last writes: the new name, already
  // linked, is removed again.
  if (status closed = close_file(); !closed.ok()) {
    remove_temporary(file_.parent, file_.leaf);
    return closed;
  }
  return {};
}

status output_file::hand_over(pending_replacement* replacing) {
  if (status refused = refuse_kept(*file_.dir, file_.parent, file_.leaf); !refused.ok())
    return refused;
  replacing->discard();
  replacing->file_ = std::move(file_);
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
  const system_code failure = close_descriptor(std::exchange(file_.fd, -1));
  return failure.failed() ? status::io(messages::cant_write, failure) : status();
}

void file_on_its_way::let_go() noexcept {
  if (fd >= 0) (void)close_descriptor(fd);
  fd = -1;
  // The name goes before its registration, so an interrupt in between finds nothing left to do.
  if (!temp_name.empty()) remove_temporary(parent, temp_name);
  temp_name.clear();
  pending.reset();
}

status file_on_its_way::rename_over_leaf() {
  if (status renamed = rename_over(parent, temp_name, leaf); !renamed.ok()) return renamed;
  temp_name.clear();
  pending.reset();
  return {};
}

void output_file::discard() {
  file_.let_go();
  file_.parent = parent_dir();
  file_.leaf.clear();
  unnamed_ = false;
}

pending_replacement::~pending_replacement() { discard(); }

status pending_replacement::link_temporary() {
  return make_temporary_name(
      *file_.dir, file_.parent, messages::cant_replace, messages::cant_replace,
      [this](const std::string& temp) {
        return link_descriptor(*file_.dir, file_.fd, file_.parent, temp);
      },
      &file_.temp_name, &file_.pending);
}

status pending_replacement::put_in_place() {
  // Asked again at the rename: the name may have come to reach the archive since the file was
  // handed over.
  if (status refused = refuse_kept(*file_.dir, file_.parent, file_.leaf); !refused.ok())
    return refused;
  if (file_.fd >= 0) {
    // The unnamed file gets its temporary name only now, so no more than this one exists. It is
    // closed before the old file is replaced: a close that fails means the system could not
    // complete the last writes, and the old file must then stay.
    if (status named = link_temporary(); !named.ok()) return named;
    const system_code closed = close_descriptor(std::exchange(file_.fd, -1));
    if (closed.failed()) {
      discard();
      return status::io(messages::cant_write, closed);
    }
  }
  return file_.rename_over_leaf();
}

void pending_replacement::discard() noexcept {
  // The directory stays held, for the sync that makes a rename durable.
  file_.let_go();
}
