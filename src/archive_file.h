// file_archive: the archive file on disk, as an archive_source.
#ifndef VOSTREL_DAT_ARCHIVE_FILE_H_
#define VOSTREL_DAT_ARCHIVE_FILE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "archive_source.h"
#include "file_identity.h"
#include "status.h"

// An archive file on disk, opened read-only in binary mode and closed on destruction.
class file_archive final : public archive_source {
 public:
  // Opens `path` (on Windows: in UTF-8, as tool_process passes it); returns nullptr when it cannot
  // be opened for reading or is not a regular file or block device (a directory, a FIFO, a socket,
  // a character device). Never waits for a writer to a FIFO.
  static std::unique_ptr<file_archive> open(const std::string& path);
  // Takes ownership of the open descriptor `fd`; open() is the usual way in.
  file_archive(int fd, std::int64_t length) : fd_(fd), length_(length) {}
  ~file_archive() override;
  file_archive(const file_archive&) = delete;
  file_archive& operator=(const file_archive&) = delete;

  std::int64_t length() const override { return length_; }
  archive_read read_at(std::int64_t pos, std::span<unsigned char> dst) override;
  std::int64_t next_data(std::int64_t pos) const override;
  int native_handle() const override { return fd_; }

  std::optional<file_identity> identity() const override;

 private:
  // The platform's read of all of `dst` from `pos`, short only where the file ends.
  archive_read read_span(std::int64_t pos, std::span<unsigned char> dst) const;

  int fd_;
  std::int64_t length_;
};

#endif  // VOSTREL_DAT_ARCHIVE_FILE_H_
