// archive_source: random-access reads from the archive being extracted.
//
// Extraction reads the archive only through this interface, so tests can serve an archive from
// memory (memory_archive, tests/archive_sources.h) and the platform's file calls stay in one place
// (file_archive, archive_file.h).
#ifndef VOSTREL_DAT_ARCHIVE_SOURCE_H_
#define VOSTREL_DAT_ARCHIVE_SOURCE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "file_identity.h"
#include "status.h"

// What one read of the archive gave: the bytes read, short only where the archive ends, or the
// system's code for the read's failure.
struct archive_read {
  std::int64_t bytes = 0;
  system_code failure;
  bool failed() const { return failure.failed(); }
};

class archive_source {
 public:
  virtual ~archive_source() = default;

  // The archive's length in bytes, fixed when it was opened.
  virtual std::int64_t length() const = 0;

  // Reads up to dst.size() bytes starting at absolute position `pos`. file_archive may be read
  // from several threads at once; readahead_archive may not.
  // REQUIRES: 0 <= pos.
  virtual archive_read read_at(std::int64_t pos, std::span<unsigned char> dst) = 0;

  // Reads like read_at, for a few bytes that decide something about the archive rather than
  // begin a run of reads nearby: a source that reads ahead serves them from what it already
  // holds, or reads just these bytes, so a decision never costs a whole window.
  virtual archive_read probe_at(std::int64_t pos, std::span<unsigned char> dst) {
    return read_at(pos, dst);
  }

  // The first position at or after `pos` that may hold a byte other than zero: the end of a hole
  // the file system reports there, or `pos` itself where it can't tell. length() when nothing but
  // a hole follows. Lets a reader pass over a sparse stretch without reading its zeros.
  // REQUIRES: 0 <= pos <= length().
  virtual std::int64_t next_data(std::int64_t pos) const { return pos; }

  // The open file descriptor behind the archive, for copies the kernel can make without passing
  // the bytes through memory; -1 when there is none.
  virtual int native_handle() const { return -1; }

  // Which file the archive is, so that no member replaces it; nullopt when the system can't say
  // or the archive is no file.
  virtual std::optional<file_identity> identity() const { return std::nullopt; }
};

// The part of `dst` that a read at `pos` of an archive of `length` bytes can fill: the archive
// ends where it ended when it was opened, even if the file grows meanwhile. Empty at or past
// the end. REQUIRES: 0 <= pos.
std::span<unsigned char> within_length(std::int64_t length, std::int64_t pos,
                                       std::span<unsigned char> dst);

#endif  // VOSTREL_DAT_ARCHIVE_SOURCE_H_
