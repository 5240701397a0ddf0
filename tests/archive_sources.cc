// Archives for tests: reads end at the archive's length, as a file's do.
#include "archive_sources.h"

#include <algorithm>
#include <cstddef>

std::int64_t memory_archive::read_at(std::int64_t pos, std::span<unsigned char> dst,
                                     system_code* /*failure*/) {
  dst = within_length(length(), pos, dst);
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos), dst.size(), dst.begin());
  return static_cast<std::int64_t>(dst.size());
}

std::int64_t counting_source::read_at(std::int64_t pos, std::span<unsigned char> dst,
                                      system_code* failure) {
  const std::int64_t n = inner_.read_at(pos, dst, failure);
  ++reads_;
  bytes_ += std::max<std::int64_t>(n, 0);
  return n;
}
