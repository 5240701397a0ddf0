// readahead_archive: an archive_source that serves small reads from a window read ahead in one
// piece. Extraction walks small members in archive order, so a window holds many of them and
// each costs a copy from memory instead of a read from the file.
#ifndef VOSTREL_DAT_READAHEAD_ARCHIVE_H_
#define VOSTREL_DAT_READAHEAD_ARCHIVE_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "archive_file.h"

class readahead_archive final : public archive_source {
 public:
  // Reads through `inner`, which must outlive this object. Reads larger than a quarter of the
  // window go straight to `inner`, and so does a read that starts before the window: extraction
  // moves forward through the archive, so only a read at or past the window's start fills it
  // again, and members that jump back and forth cost what they read, not a window each.
  // The window is allocated here, before any member is read, so a run that can't have it stops
  // before it starts, however many threads it would use.
  explicit readahead_archive(archive_source& inner, std::size_t window_size = 256 << 10);

  std::int64_t length() const override { return inner_.length(); }
  archive_read read_at(std::int64_t pos, std::span<unsigned char> dst) override;
  int native_handle() const override { return inner_.native_handle(); }
  // Served from the window, or from the answers to recent probes, where they hold the bytes;
  // otherwise read alone. The window stays where it is.
  archive_read probe_at(std::int64_t pos, std::span<unsigned char> dst) override;

 private:
  archive_source& inner_;
  std::size_t window_size_;
  std::vector<unsigned char> window_;
  std::int64_t window_pos_ = 0;  // archive position of window_[0]
  std::int64_t window_len_ = 0;  // bytes of window_ that hold archive data

  // The answer to one probe of at most probed_bytes bytes. Records that make no file may all
  // point at a few places far apart; remembering the answers there saves a read per record,
  // while reading no more than each probe asks for.
  static constexpr std::size_t probed_bytes = 8;
  struct probe_answer {
    std::int64_t pos = -1;  // -1: empty
    std::size_t asked = 0;
    std::int64_t got = 0;
    std::array<unsigned char, probed_bytes> bytes{};
  };
  std::array<probe_answer, 64> probes_{};  // by a hash of the position

  // True when the window holds archive bytes [pos, pos + len).
  bool holds(std::int64_t pos, std::int64_t len) const {
    return pos >= window_pos_ && pos + len <= window_pos_ + window_len_;
  }
  // Copies what the window holds of [pos, pos + dst.size()) into dst; returns the count.
  archive_read copy_out(std::int64_t pos, std::span<unsigned char> dst) const;
};

#endif  // VOSTREL_DAT_READAHEAD_ARCHIVE_H_
