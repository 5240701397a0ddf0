// output_dir: the platform-neutral part of parent_dir. Resolution and the file calls are in
// output_dir_posix.cc and output_dir_win32.cc.
#include "output_dir.h"

#include <utility>

parent_dir::~parent_dir() { reset(); }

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
