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
  if (file_.dir->unnamed_files()) {
    file_.fd = ::openat(file_.parent.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (file_.fd >= 0) {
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

system_code create_exclusive(const parent_dir& parent, const std::string& temp, int* fd) {
  *fd = ::openat(parent.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 0666);
  return *fd >= 0 ? system_code() : system_code::from_errno(errno);
}

status output_file::write(std::span<const unsigned char> data) {
  const unsigned char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(file_.fd, p, left);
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
    const ssize_t n = ::copy_file_range(in_fd, &in_pos, file_.fd, nullptr,
                                        static_cast<std::size_t>(len - *copied), 0);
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

// AT_EMPTY_PATH links the descriptor itself; kernels before 6.10 refuse it without privilege
// (ENOENT), and then the file's /proc/self/fd entry is linked instead.
system_code link_descriptor(output_dir& dir, int fd, const parent_dir& parent,
                            const std::string& name) {
  if (!dir.link_by_proc()) {
    if (::linkat(fd, "", parent.fd(), name.c_str(), AT_EMPTY_PATH) == 0) return {};
    if (errno != ENOENT) return system_code::from_errno(errno);
  }
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), parent.fd(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    dir.use_link_by_proc();
    return {};
  }
  return system_code::from_errno(errno);
}

bool directory_exists(const parent_dir& parent) {
  struct stat st {};
  return ::fstat(parent.fd(), &st) == 0 && st.st_nlink > 0;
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

void remove_temporary(const parent_dir& parent, const std::string& temp) noexcept {
  ::unlinkat(parent.fd(), temp.c_str(), 0);
}
