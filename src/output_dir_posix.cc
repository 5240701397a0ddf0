// output_dir on POSIX: the working directory's descriptor, and directory parts resolved beneath it
// by openat2 (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where the kernel has it, otherwise one
// component at a time with O_NOFOLLOW.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "output_dir.h"

#ifdef __linux__
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#endif

namespace {

constexpr const char* through_a_link = "the name passes through a symbolic link; not extracted";

std::string cant_create(int error_number) {
  return std::string("can't create the file: ") + std::strerror(error_number);
}

// True when the directory part holds nothing but "." and empty components: it is the working
// directory itself.
bool is_working_directory(std::string_view dir_part) {
  std::size_t start = 0;
  while (start < dir_part.size()) {
    std::size_t end = dir_part.find('/', start);
    if (end == std::string_view::npos) end = dir_part.size();
    const std::string_view component = dir_part.substr(start, end - start);
    if (!component.empty() && component != ".") return false;
    start = end + 1;
  }
  return true;
}

// Why the component `component` of `parent` could not be opened as a directory; `open_errno` is
// what openat said.
std::string why_not_a_directory(int parent, const std::string& component, int open_errno) {
  struct stat st {};
  if (::fstatat(parent, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return through_a_link;
  }
  return cant_create(open_errno);
}

// Opens `dir_part` beneath `base` one component at a time, following no symbolic link. Returns
// the descriptor, or -1 with *error set.
int open_by_walking(int base, std::string_view dir_part, std::string* error) {
  int current = base;
  bool owned = false;
  std::size_t start = 0;
  while (start < dir_part.size()) {
    std::size_t end = dir_part.find('/', start);
    if (end == std::string_view::npos) end = dir_part.size();
    const std::string component(dir_part.substr(start, end - start));
    start = end + 1;
    if (component.empty() || component == ".") continue;
    const int next =
        ::openat(current, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int open_errno = errno;
    if (next < 0) {
      *error = open_errno == ENOTDIR || open_errno == ELOOP
                   ? why_not_a_directory(current, component, open_errno)
                   : cant_create(open_errno);
    }
    if (owned) ::close(current);
    if (next < 0) return -1;
    current = next;
    owned = true;
  }
  return current;
}

#ifdef __linux__
// openat2 with the kernel refusing every symbolic link and every escape from `base`. Returns the
// descriptor; -1 with *error set on a refusal or failure; or -2 when the kernel lacks openat2 (or a
// filter forbids it), so the caller walks the components instead.
int open_beneath(int base, const std::string& dir_part, std::string* error) {
  static std::atomic<bool> unavailable{false};
  if (unavailable.load(std::memory_order_relaxed)) return -2;
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, base, dir_part.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  switch (errno) {
    case ENOSYS:
    case EPERM:  // a seccomp filter that forbids the call
    case E2BIG:
    case EINVAL:
      unavailable.store(true, std::memory_order_relaxed);
      return -2;
    case ELOOP:  // RESOLVE_NO_SYMLINKS met a link
      *error = through_a_link;
      return -1;
    default:
      // RESOLVE_BENEATH is the kernel's guard, not a check the tool relies on to report: a
      // directory part here has no leading '/' and no ".." component (unsafe_name_reason) and
      // its links are refused above, so nothing is left for it to refuse (EXDEV). Were it to,
      // the member would still fail here, with the system's text.
      *error = cant_create(errno);
      return -1;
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

std::optional<file_identity> parent_dir::identity_of(const std::string& leaf) const {
  struct stat st {};
  if (::fstatat(fd_, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return file_identity{static_cast<std::uint64_t>(st.st_dev),
                       static_cast<std::uint64_t>(st.st_ino)};
}

bool parent_dir::append_only() const {
#ifdef FS_IOC_GETFLAGS
  // The attribute is read through a descriptor that can do more than name the directory (fd_ is
  // O_PATH, which ioctl refuses).
  const int dir = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  int flags = 0;  // the kernel reads and writes an int here, whatever the call's declared type
  const bool append = ::ioctl(dir, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
  ::close(dir);
  return append;
#else
  return false;
#endif
}

std::unique_ptr<output_dir> output_dir::open_current(std::string* error) {
  const int fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("can't open the current directory: ") + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<output_dir>(new output_dir(fd));
}

output_dir::~output_dir() { ::close(fd_); }

bool output_dir::resolve(std::string_view name, parent_dir* parent, std::string* leaf,
                         std::string* error) const {
  parent->reset();
  const std::size_t slash = name.rfind('/');
  const std::string_view dir_part =
      slash == std::string_view::npos ? std::string_view() : name.substr(0, slash + 1);
  *leaf = std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));

  if (is_working_directory(dir_part)) {
    parent->fd_ = fd_;
  } else {
#ifdef __linux__
    int fd = open_beneath(fd_, std::string(dir_part), error);
    if (fd == -2) fd = open_by_walking(fd_, dir_part, error);
#else
    const int fd = open_by_walking(fd_, dir_part, error);
#endif
    if (fd < 0) return false;
    parent->fd_ = fd;
    parent->owns_fd_ = true;
  }
  // "sub/" and "sub/." name a directory, which no member can become.
  if (leaf->empty() || *leaf == ".") {
    parent->reset();
    *error = cant_create(EISDIR);
    return false;
  }
  return true;
}
