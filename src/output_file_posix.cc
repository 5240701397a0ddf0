// output_file on POSIX: unnamed files (O_TMPFILE) linked into place, or temporary files renamed
// into place where the file system has no unnamed files; every call relative to the descriptor of
// the member's directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "interrupt.h"
#include "messages.h"
#include "output_file.h"

namespace {

status failed(std::string_view what, int error_number = errno) {
  return status::io(what, system_code::from_errno(error_number));
}

}  // namespace

status output_file::create_unnamed() {
#ifdef O_TMPFILE
  if (dir_->unnamed_files()) {
    fd_ = ::openat(parent_.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      unnamed_ = true;
      return {};
    }
    // EISDIR: a kernel without O_TMPFILE; EOPNOTSUPP: a file system without it.
    if (errno != EISDIR && errno != EOPNOTSUPP && errno != EINVAL) {
      return failed(messages::cant_create);
    }
  }
#endif
  return status::unsupported();
}

system_code output_file::create_exclusive(const std::string& temp) {
  fd_ = ::openat(parent_.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 0666);
  return fd_ >= 0 ? system_code() : system_code::from_errno(errno);
}

status output_file::write(std::span<const unsigned char> data) {
  const unsigned char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(messages::cant_write);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

status output_file::copy_from(int in_fd, std::int64_t pos, std::int64_t len, std::int64_t* copied) {
  *copied = 0;
#ifdef __linux__
  while (*copied < len) {
    loff_t in_pos = pos + *copied;
    const ssize_t n =
        ::copy_file_range(in_fd, &in_pos, fd_, nullptr, static_cast<std::size_t>(len - *copied), 0);
    if (n == 0) return {};  // end of the input
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP) {
        return status::unsupported();
      }
      return failed(messages::cant_write);
    }
    *copied += n;
  }
  return {};
#else
  (void)in_fd;
  (void)pos;
  (void)len;
  return status::unsupported();
#endif
}

system_code close_descriptor(int fd) {
  return ::close(fd) == 0 ? system_code() : system_code::from_errno(errno);
}

// Links the unnamed file fd_ as `name` in parent_; returns 0 or the errno of the failure.
// AT_EMPTY_PATH links the descriptor itself; kernels before 6.10 refuse it without privilege
// (ENOENT), and then the file's /proc/self/fd entry is linked instead.
static int link_descriptor(output_dir& dir, int fd, int parent, const std::string& name) {
  if (!dir.link_by_proc()) {
    if (::linkat(fd, "", parent, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT) return errno;
  }
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), parent, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    dir.use_link_by_proc();
    return 0;
  }
  return errno;
}

status output_file::link_unnamed() {
  const int failure = link_descriptor(*dir_, fd_, parent_.fd(), leaf_);
  if (failure == 0) return {};

  if (failure == EEXIST) {
    // Replace the existing name in one step: link under a fresh temporary name beside it, which
    // name_unnamed renames over it once the file is closed. Until then the old file stands
    // untouched.
    if (status refused = may_make_temporary_name(messages::cant_replace); !refused.ok()) {
      return refused;
    }
    return make_temporary_name(messages::cant_replace, [this](const std::string& temp) {
      const int linked = link_descriptor(*dir_, fd_, parent_.fd(), temp);
      return linked == 0 ? system_code() : system_code::from_errno(linked);
    });
  }

  if (failure == ENOENT) {
    // Neither way could link the file. If its directory still exists, the system can't link
    // unnamed files at all (no /proc): the caller makes the file again under a temporary name.
    struct stat st {};
    if (::fstat(parent_.fd(), &st) == 0 && st.st_nlink > 0) {
      dir_->disable_unnamed_files();
      return status::unsupported();
    }
  }
  return failed(messages::cant_create, failure);
}

status output_file::name_unnamed(pending_replacement* replacing) {
  if (status linked = link_unnamed(); !linked.ok()) return linked;
  // Closed before an existing file is replaced: a close that fails means the system could not
  // complete the last writes, and the old file must then stay (discard removes the temporary
  // name). A new name, already linked, is removed again.
  if (status closed = close_file(); !closed.ok()) {
    if (temp_name_.empty()) ::unlinkat(parent_.fd(), leaf_.c_str(), 0);
    return closed;
  }
  if (temp_name_.empty()) return {};
  if (replacing != nullptr) return hand_over(replacing);
  return rename_into_place();
}

// syncfs writes every dirty file of the file system and commits its journal: one call makes a
// whole batch durable, where an fsync per file would commit the journal once per file.
status output_file::flush_for_replacement() { return {}; }

status sync_file_systems(const std::vector<const parent_dir*>& directories) {
  std::vector<dev_t> synced;
  for (const parent_dir* dir : directories) {
    struct stat st {};
    if (::fstat(dir->fd(), &st) == 0 &&
        std::find(synced.begin(), synced.end(), st.st_dev) != synced.end()) {
      continue;
    }
#ifdef __linux__
    // The directory is held as an O_PATH descriptor, which syncfs refuses: it needs one opened
    // for reading. Where none can be had (no read permission, no descriptor free), sync() does
    // the same for every file system.
    const int fd = ::openat(dir->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      const int sync_failure = ::syncfs(fd) == 0 ? 0 : errno;
      ::close(fd);
      if (sync_failure != 0) return failed(messages::cant_write, sync_failure);
    } else {
      ::sync();
    }
#else
    ::sync();
#endif
    synced.push_back(st.st_dev);
  }
  return {};
}

system_code rename_file(const parent_dir& parent, const std::string& temp,
                        const std::string& leaf) {
  if (::renameat(parent.fd(), temp.c_str(), parent.fd(), leaf.c_str()) == 0) return {};
  return system_code::from_errno(errno);
}

void remove_temporary(const parent_dir& parent, const std::string& temp) {
  ::unlinkat(parent.fd(), temp.c_str(), 0);
}
