// output_file on POSIX: unnamed files (O_TMPFILE) linked into place, or temporary files renamed
// into place where the file system has no unnamed files; every call relative to the descriptor of
// the member's directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "interrupt.h"
#include "output_file.h"
#include "temporary_name.h"

namespace {

std::string errno_text(int error_number = errno) { return std::strerror(error_number); }

// How many temporary names to try before giving up: each is random, so a clash means another
// program left files of that pattern, and a few tries get past them.
constexpr int temporary_name_attempts = 100;

}  // namespace

output_file::result output_file::create_unnamed(std::string* error) {
#ifdef O_TMPFILE
  if (dir_->unnamed_files()) {
    fd_ = ::openat(parent_.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      unnamed_ = true;
      return result::ok;
    }
    // EISDIR: a kernel without O_TMPFILE; EOPNOTSUPP: a file system without it.
    if (errno != EISDIR && errno != EOPNOTSUPP && errno != EINVAL) {
      out_of_descriptors_ = descriptor_shortage(errno);
      *error = "can't create the file: " + errno_text();
      return result::failed;
    }
  }
#endif
  (void)error;
  return result::unsupported;
}

bool output_file::create_named(std::string* error) {
  // Refused as the rename would refuse it: replacing an existing file, or creating a new name.
  const char* failure =
      leaf_exists() ? "can't replace the existing file: " : "can't create the file: ";
  if (!may_make_temporary_name(failure, error)) return false;
  for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
    std::string temp = temporary_name();
    auto pending = std::make_unique<pending_name>(parent_.fd(), temp);
    fd_ = ::openat(parent_.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0666);
    if (fd_ >= 0) {
      temp_name_ = std::move(temp);
      pending_ = std::move(pending);
      return true;
    }
    if (errno != EEXIST) break;
  }
  out_of_descriptors_ = descriptor_shortage(errno);
  *error = "can't create the file: " + errno_text();
  return false;
}

bool output_file::write(std::span<const unsigned char> data, std::string* error) {
  const unsigned char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = "can't write the file: " + errno_text();
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

bool output_file::copy_from(int in_fd, std::int64_t pos, std::int64_t len, std::int64_t* copied,
                            bool* unsupported, std::string* error) {
  *copied = 0;
#ifdef __linux__
  *unsupported = false;
  while (*copied < len) {
    loff_t in_pos = pos + *copied;
    const ssize_t n =
        ::copy_file_range(in_fd, &in_pos, fd_, nullptr, static_cast<std::size_t>(len - *copied), 0);
    if (n == 0) return true;  // end of the input
    if (n < 0) {
      if (errno == EINTR) continue;
      *unsupported = errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP;
      if (!*unsupported) *error = "can't write the file: " + errno_text();
      return false;
    }
    *copied += n;
  }
  return true;
#else
  (void)in_fd;
  (void)pos;
  (void)len;
  (void)error;
  *unsupported = true;
  return false;
#endif
}

bool output_file::close_file(std::string* error) {
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) == 0) return true;
  *error = "can't write the file: " + errno_text();
  return false;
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

output_file::result output_file::link_unnamed(std::string* error) {
  int failure = link_descriptor(*dir_, fd_, parent_.fd(), leaf_);
  if (failure == 0) return result::ok;

  if (failure == EEXIST) {
    // Replace the existing name in one step: link under a fresh temporary name beside it, which
    // name_unnamed renames over it once the file is closed. Until then the old file stands
    // untouched.
    if (!may_make_temporary_name("can't replace the existing file: ", error)) {
      return result::failed;
    }
    for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
      std::string temp = temporary_name();
      pending_ = std::make_unique<pending_name>(parent_.fd(), temp);
      failure = link_descriptor(*dir_, fd_, parent_.fd(), temp);
      if (failure == 0) {
        temp_name_ = std::move(temp);
        break;
      }
      pending_.reset();
      if (failure != EEXIST) break;
    }
    if (failure == 0) return result::ok;
    *error = "can't replace the existing file: " + errno_text(failure);
    return result::failed;
  }

  if (failure == ENOENT) {
    // Neither way could link the file. If its directory still exists, the system can't link
    // unnamed files at all (no /proc): the caller makes the file again under a temporary name.
    struct stat st {};
    if (::fstat(parent_.fd(), &st) == 0 && st.st_nlink > 0) {
      dir_->disable_unnamed_files();
      return result::unsupported;
    }
  }
  *error = "can't create the file: " + errno_text(failure);
  return result::failed;
}

output_file::result output_file::name_unnamed(std::string* error, pending_replacement* replacing) {
  const result outcome = link_unnamed(error);
  if (outcome != result::ok) return outcome;
  // Closed before an existing file is replaced: a close that fails means the system could not
  // complete the last writes, and the old file must then stay (discard removes the temporary
  // name). A new name, already linked, is removed again.
  if (!close_file(error)) {
    if (temp_name_.empty()) ::unlinkat(parent_.fd(), leaf_.c_str(), 0);
    return result::failed;
  }
  if (temp_name_.empty()) return result::ok;
  if (replacing != nullptr) return hand_over(replacing, error) ? result::ok : result::failed;
  return rename_into_place(error) ? result::ok : result::failed;
}

bool output_file::leaf_exists() const {
  struct stat st {};
  return ::fstatat(parent_.fd(), leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// syncfs writes every dirty file of the file system and commits its journal: one call makes a
// whole batch durable, where an fsync per file would commit the journal once per file.
bool output_file::flush_for_replacement(std::string* /*error*/) { return true; }

bool sync_file_systems(const std::vector<const parent_dir*>& directories, std::string* error) {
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
      const int failed = ::syncfs(fd) == 0 ? 0 : errno;
      ::close(fd);
      if (failed != 0) {
        *error = "can't write the file: " + errno_text(failed);
        return false;
      }
    } else {
      ::sync();
    }
#else
    ::sync();
#endif
    synced.push_back(st.st_dev);
  }
  return true;
}

bool rename_over(const parent_dir& parent, const std::string& temp, const std::string& leaf,
                 std::string* error) {
  if (::renameat(parent.fd(), temp.c_str(), parent.fd(), leaf.c_str()) == 0) return true;
  const int failure = errno;
  // A failed rename leaves the name as it was: if it exists now, it existed before, and it was
  // the replacing that failed; otherwise the name itself could not be made (one the file
  // system refuses, such as "a?b" on exFAT).
  struct stat st {};
  const bool existed = ::fstatat(parent.fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  *error = (existed ? "can't replace the existing file: " : "can't create the file: ") +
           errno_text(failure);
  return false;
}

void output_file::close_quietly() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void remove_temporary(const parent_dir& parent, const std::string& temp) {
  ::unlinkat(parent.fd(), temp.c_str(), 0);
}
