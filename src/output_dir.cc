// output_dir: the working directory on a disk, and what every platform decides about a member's
// directory: how its path is opened beneath the working directory, and what each failure means.
#include "output_dir.h"

#include <cerrno>
#include <utility>

#include "messages.h"
#include "name_components.h"

namespace {

status cant_create(system_code failure) { return status::io(messages::cant_create, failure); }

// Whether open_beneath's failure says the disk can't open a path in one call at all: a kernel
// without openat2 (ENOSYS), a filter that forbids it (EPERM), or one that knows it only in part.
bool one_call_unavailable(system_code failure) {
  return failure.is_errno(ENOSYS) || failure.is_errno(EPERM) || failure.is_errno(E2BIG) ||
         failure.is_errno(EINVAL);
}

}  // namespace

parent_dir::~parent_dir() { reset(); }

void parent_dir::reset() {
  if (owns_handle_) disk_->close_directory(handle_);
  disk_ = nullptr;
  handle_ = -1;
  owns_handle_ = false;
  path_.clear();
}

parent_dir::parent_dir(parent_dir&& other) noexcept { *this = std::move(other); }

parent_dir& parent_dir::operator=(parent_dir&& other) noexcept {
  if (this != &other) {
    reset();
    disk_ = std::exchange(other.disk_, nullptr);
    handle_ = std::exchange(other.handle_, -1);
    owns_handle_ = std::exchange(other.owns_handle_, false);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

answer parent_dir::append_only() const {
  bool yes = false;
  const system_code failure = disk_->append_only(handle_, &yes);
  if (!failure.failed()) return answer{yes, {}};
  // No descriptor free to ask with: no answer, rather than a wrong one. Anything else (no read
  // permission on the directory) leaves no way to ask, and such a directory is taken as an
  // ordinary one, as before there was an attribute to ask about.
  return failure.shortage() ? answer{false, failure} : answer{};
}

output_dir::output_dir(output_disk& disk, int handle)
    : disk_(disk), handle_(handle), unnamed_files_(disk.unnamed_files()) {}

output_dir::~output_dir() { disk_.close_directory(handle_); }

std::unique_ptr<output_dir> output_dir::open_current(output_disk& disk, status* failure) {
  int handle = -1;
  if (const system_code opened = disk.open_working_directory(&handle); opened.failed()) {
    *failure = status::io(messages::cant_open_current_directory, opened);
    return nullptr;
  }
  return std::unique_ptr<output_dir>(new output_dir(disk, handle));
}

status output_dir::resolve(std::string_view name, parent_dir* parent, std::string* leaf) const {
  parent->reset();
  const std::size_t split = name.find_last_of(path_separators);
  const std::string_view dir_part =
      split == std::string_view::npos ? std::string_view() : name.substr(0, split + 1);
  *leaf = std::string(name.substr(dir_part.size()));
  if (status opened = open_directory(dir_part, parent); !opened.ok()) {
    parent->reset();
    return opened;
  }
  // "sub/" and "sub/." name a directory, which no member can become. Asked after the directory
  // is opened, so that a missing or linked directory is what the member's line says.
  if (leaf->empty() || *leaf == ".") {
    parent->reset();
    return cant_create(system_code::from_errno(EISDIR));
  }
  return {};
}

status output_dir::open_directory(std::string_view dir_part, parent_dir* parent) const {
  parent->disk_ = &disk_;
  if (!name_components(dir_part).next()) {  // nothing but "." and empty components
    parent->handle_ = handle_;
    return {};
  }
  int handle = -1;
  status opened = status::unsupported();
  if (!walk_only_.load(std::memory_order_relaxed)) {
    const system_code failure = disk_.open_beneath(handle_, std::string(dir_part), &handle);
    if (!failure.failed()) {
      opened = {};
    } else if (one_call_unavailable(failure)) {
      walk_only_.store(true, std::memory_order_relaxed);
    } else if (failure.is_errno(ELOOP)) {  // a link refused on the way
      return through_a_link();
    } else {
      // The refusal to leave the working directory (EXDEV) is the kernel's guard, not a check the
      // tool relies on to report: a directory part here has no leading '/' and no ".."
      // component (unsafe_name_reason) and its links are refused above. Were it to come, the
      // member would still fail here, with the system's text.
      return cant_create(failure);
    }
  }
  if (opened.is_unsupported()) opened = open_by_walking(dir_part, &handle);
  if (!opened.ok()) return opened;
  parent->handle_ = handle;
  parent->owns_handle_ = true;
  parent->path_ = std::string(dir_part);
  return {};
}

status output_dir::open_by_walking(std::string_view dir_part, int* handle) const {
  int current = handle_;
  bool owned = false;
  name_components walk(dir_part);
  while (walk.next()) {
    int next = -1;
    bool is_link = false;
    const system_code failure =
        disk_.open_component(current, std::string(walk.component()), &next, &is_link);
    if (owned) disk_.close_directory(current);
    if (is_link) return through_a_link();
    if (failure.failed()) return cant_create(failure);
    current = next;
    owned = true;
  }
  *handle = current;
  return {};
}

status output_dir::through_a_link() {
  return status::refused(messages::not_extracted(messages::through_a_link));
}

answer output_dir::append_only(const parent_dir& parent) {
  if (!parent.is_working_directory()) return parent.append_only();
  const int known = working_directory_append_only_.load(std::memory_order_relaxed);
  if (known >= 0) return answer{known == 1, {}};
  const answer asked = parent.append_only();
  if (!asked.failed()) {
    working_directory_append_only_.store(asked.yes ? 1 : 0, std::memory_order_relaxed);
  }
  return asked;
}
