// The archive layout and read_directory, which reads the member count and sizes up the directory.
//
// Layout (integers are 32-bit little-endian):
//   0   12        header bytes, not read
//   12  4         member count, signed
//   16  32*count  directory: one entry_record per member
//   ... to end    data area; member offsets count from its first byte, data_start
//
// The records themselves are read a batch at a time as extraction advances (directory_cursor.h),
// so nothing here grows with the count.
#ifndef VOSTREL_DAT_ARCHIVE_READER_H_
#define VOSTREL_DAT_ARCHIVE_READER_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "archive_file.h"
#include "entry_list.h"

inline constexpr std::int64_t count_position = 12;
inline constexpr std::int64_t directory_position = 16;
inline constexpr std::int64_t entry_record_size = 32;

// A member whose bytes 64..67 are "OggS" carries an Ogg stream behind a prefix of this size.
inline constexpr std::int64_t stream_prefix_size = 64;
// A member shorter than this can't hold the signature behind its prefix.
inline constexpr std::int64_t ogg_probe_end = stream_prefix_size + 4;

// Decodes a 32-bit little-endian field: byte k supplies bits 8k to 8k+7.
// REQUIRES: p points to at least 4 readable bytes.
inline std::uint32_t read_u32le(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// One 32-byte directory record: name[16], offset, size, then 8 bytes nothing interprets.
struct entry_record {
  std::string_view name;  // all 16 name bytes; the name ends at the first zero byte, if any
  std::int32_t offset;
  std::int32_t size;
};

// REQUIRES: p points to at least entry_record_size readable bytes, which outlive the result.
entry_record decode_entry_record(const unsigned char* p);

struct directory_info {
  std::int32_t count = 0;       // as stored; zero or less means no records
  std::int64_t data_start = 0;  // absolute position of the data area
  std::int64_t records = 0;     // records the archive's length says it holds whole: at most count
  status count_failure;         // the count could not be read; nothing else is known then
};

// Reads the member count and prints "number of files: N" on `out`. Everything else it tells
// follows from the count and the archive's length alone, without reading a record. A directory
// cut short is reported by the directory_cursor, which knows how many records the archive really
// held once it has read them.
directory_info read_directory(archive_source& archive, std::ostream& out);

#endif  // VOSTREL_DAT_ARCHIVE_READER_H_
