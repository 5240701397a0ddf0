// output_file: a member's file from its creation to its name, and what each step decides: when a
// file can be made without a name, when a name may be replaced, what a failed call means, how
// temporary names are found. Every call goes to the directory's disk (output_disk).
#include "output_file.h"

#include <algorithm>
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
  return parent.has(leaf).yes ? messages::cant_replace : messages::cant_create;
}

}  // namespace

output_file::~output_file() { discard(); }

status output_file::place(output_dir& dir, std::string_view name) {
  file_.dir = &dir;
  return dir.resolve(name, &file_.parent, &file_.leaf);
}

status output_file::create_unnamed() {
  if (!file_.dir->unnamed_files()) return status::unsupported();
  const system_code failure = file_.disk().create_unnamed(file_.parent.handle(), &file_.handle);
  if (!failure.failed()) {
    unnamed_ = true;
    return {};
  }
  file_.handle = -1;
  // EISDIR: a kernel without O_TMPFILE; EOPNOTSUPP: a file system without it.
  if (failure.is_errno(EISDIR) || failure.is_errno(EOPNOTSUPP) || failure.is_errno(EINVAL)) {
    return status::unsupported();
  }
  return status::io(messages::cant_create, failure);
}

status output_file::create_temporary() {
  return make_temporary_name(
      *file_.dir, file_.parent, messages::cant_create, naming_what(file_.parent, file_.leaf),
      [this](const std::string& temp) {
        const system_code failure =
            file_.disk().create_exclusive(file_.parent.handle(), temp, &file_.handle);
        if (failure.failed()) file_.handle = -1;
        return failure;
      },
      &file_.temp_name, &file_.pending);
}

status output_file::write(std::span<const unsigned char> data) {
  while (!data.empty()) {
    std::size_t written = 0;
    const system_code failure =
        file_.disk().write(file_.handle, data.data(), data.size(), &written);
    if (failure.is_errno(EINTR)) continue;
    if (failure.failed()) return status::io(messages::cant_write, failure);
    // A disk file never takes nothing without saying why; never loop on it.
    if (written == 0) return status::io(messages::cant_write, system_code::from_errno(EIO));
    data = data.subspan(std::min(written, data.size()));
  }
  return {};
}

status output_file::copy_from(int in_fd, std::int64_t pos, std::int64_t len, std::int64_t* copied) {
  *copied = 0;
  while (*copied < len) {
    std::int64_t n = 0;
    const system_code failure =
        file_.disk().copy_range(in_fd, pos + *copied, file_.handle, len - *copied, &n);
    if (failure.is_errno(EINTR)) continue;
    if (failure.is_errno(ENOSYS) || failure.is_errno(EXDEV) || failure.is_errno(EINVAL) ||
        failure.is_errno(EOPNOTSUPP)) {
      return status::unsupported();
    }
    if (failure.failed()) return status::io(messages::cant_write, failure);
    if (n == 0) return {};  // the end of the input
    *copied += n;
  }
  return {};
}

status sync_file_systems(const std::vector<const parent_dir*>& directories) {
  std::vector<std::optional<std::uint64_t>> synced;  // the file systems synced so far
  for (const parent_dir* dir : directories) {
    output_disk& disk = dir->disk();
    if (!disk.syncs_file_systems()) continue;
    const std::optional<std::uint64_t> file_system = disk.file_system_of(dir->handle());
    if (std::find(synced.begin(), synced.end(), file_system) != synced.end()) continue;
    if (const system_code failure = disk.sync_file_system(dir->handle()); failure.failed()) {
      return status::io(messages::cant_write, failure);
    }
    synced.push_back(file_system);
  }
  return {};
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
    std::string name = temporary_name();
    std::unique_ptr<pending_name> registered =
        parent.disk().mark_pending(parent.handle(), parent.path(), name);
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

status output_file::commit(pending_replacement* replacing, earlier_waits earlier) {
  status outcome = unnamed_ ? name_unnamed(replacing, earlier) : name_temporary(replacing, earlier);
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

status output_file::name_temporary(pending_replacement* replacing, earlier_waits earlier) {
  // A name the system can't say exists or not is taken as existing: the file then waits with
  // the replacements, which keeps it behind an earlier member of its name that waits there, and
  // renaming over a name that turns out absent costs nothing but the wait.
  const answer exists =
      earlier == earlier_waits::yes ? answer{true, {}} : file_.parent.has(file_.leaf);
  if (exists.yes || exists.failed()) {
    // Where the disk can't make a whole file system durable at once, the file is made durable
    // on its own before it waits to replace the old one.
    if (!file_.disk().syncs_file_systems()) {
      if (const system_code failure = file_.disk().sync_file(file_.handle); failure.failed()) {
        return status::io(messages::cant_write, failure);
      }
    }
    if (status closed = file_.close(); !closed.ok()) return closed;
    return hand_over(replacing);
  }
  if (status closed = file_.close(); !closed.ok()) return closed;
  if (status refused = refuse_kept(*file_.dir, file_.parent, file_.leaf); !refused.ok())
    return refused;
  return file_.rename_over_leaf();
}

status output_file::name_unnamed(pending_replacement* replacing, earlier_waits earlier) {
  if (earlier == earlier_waits::yes) return hand_over(replacing);
  const system_code failure =
      file_.disk().link_unnamed(file_.handle, file_.parent.handle(), file_.leaf);
  if (failure.name_taken()) {
    // The name exists: the file waits, still unnamed, to replace it once it is on disk.
    return hand_over(replacing);
  }
  if (failure.is_errno(ENOENT) && file_.disk().directory_exists(file_.parent.handle())) {
    // Neither way could link the file, yet its directory exists: the system can't link unnamed
    // files at all (no /proc). The caller makes the file again under a temporary name.
    file_.dir->disable_unnamed_files();
    return status::unsupported();
  }
  if (failure.failed()) return status::io(messages::cant_create, failure);
  // A close that fails means the system could not complete the last writes: the new name, already
  // linked, is removed again.
  if (status closed = file_.close(); !closed.ok()) {
    (void)file_.disk().remove(file_.parent.handle(), file_.leaf);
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
  const system_code failure = parent.disk().rename(parent.handle(), temp, leaf);
  if (!failure.failed()) return {};
  // A failed rename leaves the name as it was: if it exists now, it existed before, and it was
  // the replacing that failed; otherwise the name itself could not be made (one the file
  // system refuses, such as "a?b" on exFAT).
  return status::io(naming_what(parent, leaf), failure);
}

status file_on_its_way::close() {
  const system_code failure = disk().close_file(std::exchange(handle, -1));
  return failure.failed() ? status::io(messages::cant_write, failure) : status();
}

void file_on_its_way::let_go() noexcept {
  if (handle >= 0) (void)disk().close_file(handle);
  handle = -1;
  // The name goes before its registration, so an interrupt in between finds nothing left to do.
  // A removal that fails is tried once more: a name left here is litter the user must find.
  if (!temp_name.empty() && disk().remove(parent.handle(), temp_name).failed()) {
    (void)disk().remove(parent.handle(), temp_name);
  }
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
        return file_.disk().link_unnamed(file_.handle, file_.parent.handle(), temp);
      },
      &file_.temp_name, &file_.pending);
}

status pending_replacement::put_in_place() {
  // Asked again at the rename: the name may have come to reach the archive since the file was
  // handed over.
  if (status refused = refuse_kept(*file_.dir, file_.parent, file_.leaf); !refused.ok())
    return refused;
  if (file_.handle >= 0) {
    // The unnamed file gets its temporary name only now, so no more than this one exists. It is
    // closed before the old file is replaced: a close that fails means the system could not
    // complete the last writes, and the old file must then stay.
    if (status named = link_temporary(); !named.ok()) return named;
    if (status closed = file_.close(); !closed.ok()) {
      discard();
      return closed;
    }
  }
  return file_.rename_over_leaf();
}

void pending_replacement::discard() noexcept {
  // The directory stays held, for the sync that makes a rename durable.
  file_.let_go();
}
