// file_archive on POSIX: open, fstat, pread, and lseek to find holes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "archive_file.h"

std::unique_ptr<file_archive> file_archive::open(const std::string& path) {
  // O_NONBLOCK: opening a FIFO with no writer would otherwise wait for one forever. It has no
  // effect on the regular files and block devices that are kept.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // Only a regular file or a block device has a fixed length to read an archive from. A
  // directory, a FIFO, a socket or a character device such as /dev/urandom does not.
  struct stat st {};
  std::int64_t bytes = -1;
  if (::fstat(fd, &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      bytes = static_cast<std::int64_t>(st.st_size);
    } else if (S_ISBLK(st.st_mode)) {
      bytes = static_cast<std::int64_t>(::lseek(fd, 0, SEEK_END));
    }
  }
  if (bytes < 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<file_archive>(fd, bytes);
}

file_archive::~file_archive() { ::close(fd_); }

std::optional<file_identity> file_archive::identity() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return identity_from(st);
}

archive_read file_archive::read_span(std::int64_t pos, std::span<unsigned char> dst) const {
  std::size_t done = 0;
  while (done < dst.size()) {
    const ssize_t n = ::pread(fd_, dst.data() + done, dst.size() - done,
                              static_cast<off_t>(pos + static_cast<std::int64_t>(done)));
    if (n == 0) break;  // the archive ends here (it may have shrunk since it was opened)
    if (n < 0) {
      if (errno == EINTR) continue;
      return {static_cast<std::int64_t>(done), system_code::from_errno(errno)};
    }
    done += static_cast<std::size_t>(n);
  }
  return {static_cast<std::int64_t>(done), {}};
}

std::int64_t file_archive::next_data(std::int64_t pos) const {
  // lseek moves the descriptor's own offset, which nothing else uses: every read and copy of the
  // archive names its position.
  const off_t data = ::lseek(fd_, static_cast<off_t>(pos), SEEK_DATA);
  if (data >= 0) return std::min(static_cast<std::int64_t>(data), length_);
  // Anything but ENXIO (a file system or device that can't say): assume data.
  if (errno != ENXIO) return pos;
  // ENXIO: no data from pos to the end of the file, or the file ends before pos. A file that
  // shrank since it was opened is not a hole: its reads come up short and say so.
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= length_) return length_;
  return pos;
}
