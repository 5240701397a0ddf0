// output_disk on POSIX: each call of the interface made relative to a directory descriptor, with
// nothing decided here beyond which system call does the job.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "output_disk.h"

#ifdef __linux__
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#endif

namespace {

system_code last_error() { return system_code::from_errno(errno); }

system_code result(int returned) { return returned == 0 ? system_code() : last_error(); }

class posix_disk final : public output_disk {
 public:
  bool unnamed_files() const override {
#ifdef O_TMPFILE
    return true;
#else
    return false;
#endif
  }

  bool syncs_file_systems() const override { return true; }

  system_code open_working_directory(int* dir) override {
    *dir = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return *dir >= 0 ? system_code() : last_error();
  }

  system_code open_beneath(int base, const std::string& path, int* dir) override {
#ifdef __linux__
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long opened = ::syscall(SYS_openat2, base, path.c_str(), &how, sizeof how);
    *dir = static_cast<int>(opened);
    return opened >= 0 ? system_code() : last_error();
#else
    (void)base;
    (void)path;
    *dir = -1;
    return system_code::from_errno(ENOSYS);
#endif
  }

  system_code open_component(int dir, const std::string& name, int* next, bool* is_link) override {
    *is_link = false;
    *next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (*next >= 0) return {};
    const system_code failure = last_error();
    // O_NOFOLLOW refuses a link as ELOOP, O_DIRECTORY (on O_PATH) as ENOTDIR.
    if (failure.is_errno(ENOTDIR) || failure.is_errno(ELOOP)) {
      struct stat st {};
      *is_link = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    }
    return failure;
  }

  void close_directory(int dir) noexcept override { ::close(dir); }

  bool directory_exists(int dir) override {
    struct stat st {};
    return ::fstat(dir, &st) == 0 && st.st_nlink > 0;
  }

  system_code look_up(int dir, const std::string& name,
                      std::optional<file_identity>* found) override {
    found->reset();
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? system_code() : last_error();
    }
    *found = identity_from(st);
    return {};
  }

  system_code append_only(int dir, bool* yes) override {
    *yes = false;
#ifdef FS_IOC_GETFLAGS
    // The attribute is read through a descriptor that can do more than name the directory (dir is
    // O_PATH, which ioctl refuses).
    const int readable = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable < 0) return last_error();
    int flags = 0;  // the kernel reads and writes an int here, whatever the call's declared type
    const system_code asked = result(::ioctl(readable, FS_IOC_GETFLAGS, &flags));
    ::close(readable);
    *yes = !asked.failed() && (flags & FS_APPEND_FL) != 0;
    return asked;
#else
    (void)dir;
    return {};
#endif
  }

  std::optional<std::int64_t> free_bytes(int dir) override {
    struct statvfs st {};
    if (::fstatvfs(dir, &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
  }

  std::optional<std::uint64_t> file_system_of(int dir) override {
    struct stat st {};
    if (::fstat(dir, &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_dev);
  }

  system_code sync_file_system(int dir) override {
#ifdef __linux__
    // syncfs writes every dirty file of the file system and commits its journal once. It needs a
    // descriptor opened for reading (dir is O_PATH); where none can be had (no read permission,
    // no descriptor free), sync() does the same for every file system.
    const int readable = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable >= 0) {
      const system_code synced = result(::syncfs(readable));
      ::close(readable);
      return synced;
    }
#else
    (void)dir;
#endif
    ::sync();
    return {};
  }

  system_code create_unnamed(int dir, int* file) override {
#ifdef O_TMPFILE
    *file = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    return *file >= 0 ? system_code() : last_error();
#else
    (void)dir;
    *file = -1;
    return system_code::from_errno(EOPNOTSUPP);
#endif
  }

  system_code create_exclusive(int dir, const std::string& name, int* file) override {
    *file = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    return *file >= 0 ? system_code() : last_error();
  }

  system_code write(int file, const unsigned char* data, std::size_t size,
                    std::size_t* written) override {
    const ssize_t n = ::write(file, data, size);
    *written = n > 0 ? static_cast<std::size_t>(n) : 0;
    return n >= 0 ? system_code() : last_error();
  }

  system_code copy_range(int in_fd, std::int64_t pos, int file, std::int64_t size,
                         std::int64_t* copied) override {
    *copied = 0;
#ifdef __linux__
    loff_t in_pos = pos;
    const ssize_t n =
        ::copy_file_range(in_fd, &in_pos, file, nullptr, static_cast<std::size_t>(size), 0);
    if (n < 0) return last_error();
    *copied = n;
    return {};
#else
    (void)in_fd;
    (void)pos;
    (void)file;
    (void)size;
    return system_code::from_errno(ENOSYS);
#endif
  }

  system_code sync_file(int file) override { return result(::fsync(file)); }

  // AT_EMPTY_PATH links the descriptor itself; kernels before 6.10 refuse it without privilege
  // (ENOENT), and then the file's /proc/self/fd entry is linked instead, from then on.
  system_code link_unnamed(int file, int dir, const std::string& name) override {
    if (!link_by_proc_.load(std::memory_order_relaxed)) {
      if (::linkat(file, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return {};
      if (errno != ENOENT) return last_error();
    }
    const std::string proc = "/proc/self/fd/" + std::to_string(file);
    if (::linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return last_error();
    }
    link_by_proc_.store(true, std::memory_order_relaxed);
    return {};
  }

  system_code rename(int dir, const std::string& from, const std::string& to) override {
    return result(::renameat(dir, from.c_str(), dir, to.c_str()));
  }

  system_code remove(int dir, const std::string& name) noexcept override {
    return result(::unlinkat(dir, name.c_str(), 0));
  }

  system_code close_file(int file) override { return result(::close(file)); }

  std::unique_ptr<pending_name> mark_pending(int dir, std::string_view /*dir_path*/,
                                             const std::string& name) override {
    return std::make_unique<pending_name>(dir, name);
  }

 private:
  std::atomic<bool> link_by_proc_{false};
};

}  // namespace

output_disk& system_disk() {
  static posix_disk disk;
  return disk;
}
