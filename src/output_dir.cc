// output_dir: what every platform decides about a member's directory, and the platform-neutral
// part of parent_dir. The system calls are in output_dir_posix.cc and output_dir_win32.cc.
#include "output_dir.h"

#include <cerrno>
#include <utility>

#include "messages.h"
#include "name_components.h"

parent_dir::~parent_dir() { reset(); }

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
    return status::io(messages::cant_create, system_code::from_errno(EISDIR));
  }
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

parent_dir::parent_dir(parent_dir&& other) noexcept { *this = std::move(other); }

parent_dir& parent_dir::operator=(parent_dir&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    owns_fd_ = std::exchange(other.owns_fd_, false);
    path_ = std::move(other.path_);
    pins_ = std::move(other.pins_);
    other.path_.clear();
    other.pins_.clear();
  }
  return *this;
}
