// output_dir on POSIX: the working directory's descriptor, and directory parts resolved beneath it
// by openat2 (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where the kernel has it, otherwise one
// component at a time with O_NOFOLLOW.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "messages.h"
#include "name_components.h"
#include "output_dir.h"

#ifdef __linux__
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#endif

namespace {

status cant_create(int error_number) {
  return status::io(messages::cant_create, system_code::from_errno(error_number));
}

// Whether the component `component` of `parent`, which openat refused as a directory, is a
// symbolic link.
bool is_link(int parent, const std::string& component) {
  struct stat st {};
  return ::fstatat(parent, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens `dir_part` beneath `base` one component at a time, following no symbolic link, into *fd.
// A component that is a link is refused.
status open_by_walking(int base, std::string_view dir_part, int* fd) {
  int current = base;
  bool owned = false;
  name_components walk(dir_part);
  while (walk.next()) {
    const std::string component(walk.component());
    const int next =
        ::openat(current, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int open_errno = errno;
    const bool through_link =
        next < 0 && (open_errno == ENOTDIR || open_errno == ELOOP) && is_link(current, component);
    if (owned) ::close(current);
    if (through_link) return output_dir::through_a_link();
    if (next < 0) return cant_create(open_errno);
    current = next;
    owned = true;
  }
  *fd = current;
  return {};
}

#ifdef __linux__
// openat2 with the kernel refusing every symbolic link and every escape from `base`, into *fd.
// Unsupported when the kernel lacks openat2 (or a filter forbids it): the caller walks the
// components instead.
status open_beneath(int base, const std::string& dir_part, int* fd) {
  static std::atomic<bool> unavailable{false};
  if (unavailable.load(std::memory_order_relaxed)) return status::unsupported();
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long opened = ::syscall(SYS_openat2, base, dir_part.c_str(), &how, sizeof how);
  if (opened >= 0) {
    *fd = static_cast<int>(opened);
    return {};
  }
  switch (errno) {
    case ENOSYS:
    case EPERM:  // a seccomp filter that forbids the call
    case E2BIG:
    case EINVAL:
      unavailable.store(true, std::memory_order_relaxed);
      return status::unsupported();
    case ELOOP:  // RESOLVE_NO_SYMLINKS met a link
      return output_dir::through_a_link();
    default:
      // RESOLVE_BENEATH is the kernel's guard, not a check the tool relies on to report: a
      // directory part here has no leading '/' and no ".." component (unsafe_name_reason) and
      // its links are refused above, so nothing is left for it to refuse (EXDEV). Were it to,
      // the member would still fail here, with the system's text.
      return cant_create(errno);
  }
}
#endif

}  // namespace

void parent_dir::reset() {
  if (owns_fd_) ::close(fd_);
  fd_ = -1;
  owns_fd_ = false;
  path_.clear();
  pins_.clear();
}

bool parent_dir::has(const std::string& leaf) const {
  struct stat st {};
  return ::fstatat(fd_, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<std::int64_t> parent_dir::free_bytes() const {
  struct statvfs st {};
  if (::fstatvfs(fd_, &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

bool parent_dir::same_file_system(const parent_dir& other) const {
  struct stat mine {};
  struct stat theirs {};
  return ::fstat(fd_, &mine) == 0 && ::fstat(other.fd_, &theirs) == 0 &&
         mine.st_dev == theirs.st_dev;
}

std::optional<file_identity> parent_dir::identity_of(const std::string& leaf) const {
  struct stat st {};
  if (::fstatat(fd_, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return identity_from(st);
}

answer parent_dir::append_only() const {
#ifdef FS_IOC_GETFLAGS
  // The attribute is read through a descriptor that can do more than name the directory (fd_ is
  // O_PATH, which ioctl refuses).
  const int dir = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    const system_code failure = system_code::from_errno(errno);
    // No descriptor free to ask with: no answer, rather than a wrong one. Anything else (no read
    // permission on the directory) leaves no way to ask, and such a directory is taken as an
    // ordinary one, as before there was an attribute to ask about.
    return failure.shortage() ? answer{false, failure} : answer{};
  }
  int flags = 0;  // the kernel reads and writes an int here, whatever the call's declared type
  const bool append = ::ioctl(dir, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
  ::close(dir);
  return answer{append, {}};
#else
  return answer{};
#endif
}

std::unique_ptr<output_dir> output_dir::open_current(status* failure) {
  const int fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *failure = status::io(messages::cant_open_current_directory, system_code::from_errno(errno));
    return nullptr;
  }
  return std::unique_ptr<output_dir>(new output_dir(fd));
}

output_dir::~output_dir() { ::close(fd_); }

status output_dir::open_directory(std::string_view dir_part, parent_dir* parent) const {
  if (!name_components(dir_part).next()) {  // nothing but "." and empty components
    parent->fd_ = fd_;
    return {};
  }
  int fd = -1;
#ifdef __linux__
  status opened = open_beneath(fd_, std::string(dir_part), &fd);
  if (opened.is_unsupported()) opened = open_by_walking(fd_, dir_part, &fd);
#else
  const status opened = open_by_walking(fd_, dir_part, &fd);
#endif
  if (!opened.ok()) return opened;
  parent->fd_ = fd;
  parent->owns_fd_ = true;
  return {};
}
