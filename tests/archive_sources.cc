// Archives for tests: reads end at the archive's length, as a file's do.
#include "archive_sources.h"

#include <algorithm>
#include <cstddef>

archive_read memory_archive::read_at(std::int64_t pos, std::span<unsigned char> dst) {
  dst = within_length(length(), pos, dst);
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos), dst.size(), dst.begin());
  return {static_cast<std::int64_t>(dst.size()), {}};
}

archive_read counting_source::read_at(std::int64_t pos, std::span<unsigned char> dst) {
  const archive_read read = inner_.read_at(pos, dst);
  ++reads_;
  if (!read.failed()) bytes_ += read.bytes;
  return read;
}
