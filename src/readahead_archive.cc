// readahead_archive: small reads served from a window over the archive.
#include "readahead_archive.h"

#include <algorithm>

readahead_archive::readahead_archive(archive_source& inner, std::size_t window_size)
    : inner_(inner),
      window_size_(window_size),
      // A small archive needs no more window than its own length.
      window_(static_cast<std::size_t>(std::min(static_cast<std::int64_t>(window_size),
                                                std::max<std::int64_t>(inner.length(), 0)))) {}

archive_read readahead_archive::read_at(std::int64_t pos, std::span<unsigned char> dst) {
  // Reads end where the archive ends, so a read small enough for the window never wants more
  // room than it has: the window is as long as the archive, or window_size_ long.
  dst = within_length(length(), pos, dst);
  const auto wanted = static_cast<std::int64_t>(dst.size());
  if (dst.size() > window_size_ / 4) return inner_.read_at(pos, dst);
  if (holds(pos, wanted)) return copy_out(pos, dst);
  // Behind the window: filling it here and again at the next read ahead would read a whole
  // window per member of an archive whose members alternate between two places.
  if (pos < window_pos_) return inner_.read_at(pos, dst);

  const archive_read filled = inner_.read_at(pos, window_);
  window_pos_ = pos;
  window_len_ = filled.failed() ? 0 : filled.bytes;
  if (filled.failed()) return filled;
  return copy_out(pos, dst);
}

archive_read readahead_archive::probe_at(std::int64_t pos, std::span<unsigned char> dst) {
  if (holds(pos, static_cast<std::int64_t>(dst.size()))) return copy_out(pos, dst);
  if (dst.size() > probed_bytes) return inner_.read_at(pos, dst);
  // Fibonacci hashing: places a power of two apart, as an archive's are likely to be, still take
  // different entries.
  const std::uint64_t hash = static_cast<std::uint64_t>(pos) * 0x9e3779b97f4a7c15U;
  probe_answer& answer = probes_[static_cast<std::size_t>(hash >> 58)];
  if (answer.pos != pos || answer.asked != dst.size()) {
    const archive_read read = inner_.read_at(pos, std::span(answer.bytes).first(dst.size()));
    if (read.failed()) {
      answer.pos = -1;
      return read;
    }
    answer.pos = pos;
    answer.asked = dst.size();
    answer.got = read.bytes;
  }
  std::copy_n(answer.bytes.begin(), answer.got, dst.begin());
  return {answer.got, {}};
}

archive_read readahead_archive::copy_out(std::int64_t pos, std::span<unsigned char> dst) const {
  const std::int64_t available = std::max<std::int64_t>(
      0, std::min(static_cast<std::int64_t>(dst.size()), window_pos_ + window_len_ - pos));
  const auto from = window_.begin() + static_cast<std::ptrdiff_t>(pos - window_pos_);
  std::copy(from, from + static_cast<std::ptrdiff_t>(available), dst.begin());
  return {available, {}};
}
