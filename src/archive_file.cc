// What every platform's file_archive shares: reads end at the archive's length. file_archive's
// file calls are in archive_file_posix.cc and archive_file_win32.cc.
#include "archive_file.h"

#include <algorithm>

std::span<unsigned char> within_length(std::int64_t length, std::int64_t pos,
                                       std::span<unsigned char> dst) {
  if (pos >= length) return dst.first(0);
  return dst.first(
      static_cast<std::size_t>(std::min(static_cast<std::int64_t>(dst.size()), length - pos)));
}

archive_read file_archive::read_at(std::int64_t pos, std::span<unsigned char> dst) {
  return read_span(pos, within_length(length_, pos, dst));
}
