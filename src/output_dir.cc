// output_dir: the platform-neutral part of parent_dir. Resolution and the file calls are in
// output_dir_posix.cc and output_dir_win32.cc.
#include "output_dir.h"

#include <utility>

parent_dir::~parent_dir() { reset(); }

bool output_dir::append_only(const parent_dir& parent) {
  if (!parent.is_working_directory()) return parent.append_only();
  int known = working_directory_append_only_.load(std::memory_order_relaxed);
  if (known < 0) {
    known = parent.append_only() ? 1 : 0;
    working_directory_append_only_.store(known, std::memory_order_relaxed);
  }
  return known == 1;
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
