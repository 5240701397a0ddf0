// File systems a test makes for itself under its scratch directory: a tmpfs, an overlay, or an
// image file formatted and attached to a loop device. Each guard takes its part down again when it
// goes, however the test ends, and says why when it could not be made, so that the test can skip
// with that reason. Linux only, and mostly root only.
#ifndef VOSTREL_DAT_TESTS_MOUNTED_FS_H_
#define VOSTREL_DAT_TESTS_MOUNTED_FS_H_

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"

// The path of system program `name` (mkfs.ext4, losetup), or "" when none is installed.
inline std::filesystem::path system_program(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// A mount made with mount(2), undone on destruction. Something still using it (a child being
// killed) makes the unmount wait a little, then detach lazily: a failing test never leaves it
// mounted for the next.
class mount_guard {
 public:
  mount_guard(const std::string& source, std::filesystem::path target, const std::string& type,
              const std::string& options)
      : target_(std::move(target)) {
    if (::mount(source.c_str(), target_.c_str(), type.c_str(), 0, options.c_str()) != 0) {
      failure_ = "can't mount " + type + " at " + target_.string() + ": " + std::strerror(errno);
      target_.clear();
    }
  }
  ~mount_guard() {
    if (target_.empty()) return;
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (::umount2(target_.c_str(), 0) == 0 || errno != EBUSY) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::umount2(target_.c_str(), MNT_DETACH);
  }
  mount_guard(const mount_guard&) = delete;
  mount_guard& operator=(const mount_guard&) = delete;

  bool mounted() const { return !target_.empty(); }
  const std::string& failure() const { return failure_; }

 private:
  std::filesystem::path target_;  // empty when nothing was mounted
  std::string failure_;
};

// A read-write loop device over an image file, detached on destruction (by the kernel once the
// last mount of it has gone, when that is later).
class loop_guard {
 public:
  explicit loop_guard(const std::filesystem::path& image) {
    if (losetup_.empty()) {
      failure_ = "losetup missing (util-linux)";
      return;
    }
    const child_result r = run_child({losetup_.string(), "--find", "--show", image.string()},
                                     {.cwd = image.parent_path()});
    std::string said = r.out;
    while (!said.empty() && said.back() == '\n') said.pop_back();
    if (r.status == 0 && said.starts_with("/dev/")) {
      device_ = said;
    } else {
      failure_ = "can't attach a loop device: " + (r.err.empty() ? "losetup failed" : r.err);
    }
  }
  ~loop_guard() {
    if (!device_.empty()) run_child({losetup_.string(), "-d", device_}, {.cwd = "/"});
  }
  loop_guard(const loop_guard&) = delete;
  loop_guard& operator=(const loop_guard&) = delete;

  const std::string& device() const { return device_; }  // "" when none was attached
  const std::string& failure() const { return failure_; }

 private:
  std::filesystem::path losetup_ = system_program("losetup");
  std::string device_;
  std::string failure_;
};

// How to make a file system on an image.
struct image_format {
  std::string type;                                // as mount(2) takes it: "ext4", "xfs", "btrfs"
  std::string mkfs;                                // the program, looked up with system_program
  std::vector<std::string> mkfs_options = {};      // given before the image's path
  std::vector<std::string> mkfs_environment = {};  // added to its environment, "NAME=value"
  std::string package = {};  // where the program comes from, for a skip message
};

// A sparse image file of `bytes` at `image`, formatted as `format` says and mounted at `target`
// (an existing directory) on a loop device; unmounted and detached on destruction.
class mounted_image {
 public:
  mounted_image(const image_format& format, const std::filesystem::path& image,
                std::uintmax_t bytes, const std::filesystem::path& target) {
    const std::filesystem::path mkfs = system_program(format.mkfs);
    if (mkfs.empty()) {
      failure_ = format.mkfs + " missing (" + format.package + ")";
      return;
    }
    if (!make_sparse(image, bytes)) return;
    std::vector<std::string> argv = {mkfs.string()};
    argv.insert(argv.end(), format.mkfs_options.begin(), format.mkfs_options.end());
    argv.push_back(image.string());
    const child_result made =
        run_child(argv, {.cwd = image.parent_path(), .environment = format.mkfs_environment});
    if (made.status != 0) {
      failure_ = format.mkfs + " failed: " + made.err;
      return;
    }
    loop_.emplace(image);
    if (loop_->device().empty()) {
      failure_ = loop_->failure();
      return;
    }
    mount_.emplace(loop_->device(), target, format.type, "");
    if (!mount_->mounted()) failure_ = mount_->failure();
  }
  mounted_image(const mounted_image&) = delete;
  mounted_image& operator=(const mounted_image&) = delete;

  bool mounted() const { return mount_.has_value() && mount_->mounted(); }
  const std::string& failure() const { return failure_; }

 private:
  // A new file of `bytes` at `image` that takes no room until written.
  bool make_sparse(const std::filesystem::path& image, std::uintmax_t bytes) {
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool made = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    if (!made) failure_ = "can't make " + image.string() + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return made;
  }

  std::string failure_;
  // Declared in this order so the mount goes before its loop device.
  std::optional<loop_guard> loop_;
  std::optional<mount_guard> mount_;
};

#endif  // VOSTREL_DAT_TESTS_MOUNTED_FS_H_
