// Composes archives for tests from (name, bytes) lists, with every raw field open to override so
// damaged and hostile archives are as easy to write as good ones; directory_record and u32le give
// the raw pieces for archives no member list describes.
//
// Part of the test-support library (no gtest): the unit tests, the process tests, the fuzzer and
// the benchmarks all use it.
#ifndef VOSTREL_DAT_TESTS_ARCHIVE_WRITER_H_
#define VOSTREL_DAT_TESTS_ARCHIVE_WRITER_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct test_member {
  std::string name;  // stored name bytes; 16 bytes leave the field without a terminator
  std::string data;  // placed in the data area right after the previous member's data
  std::optional<std::int32_t> offset = std::nullopt;  // stored instead of the real offset
  std::optional<std::int32_t> size = std::nullopt;    // stored instead of data.size()
};

struct archive_options {
  std::optional<std::int32_t> count = std::nullopt;       // stored instead of the number of members
  std::optional<std::size_t> truncate_to = std::nullopt;  // cut the finished archive here
  std::string header = "vostrel test";                    // the 12 unread header bytes
  std::string record_tail = std::string(8, '\0');         // each record's 8 unread bytes
};

// The archive bytes for `members` in directory order.
std::string make_archive(const std::vector<test_member>& members,
                         const archive_options& options = {});

// The 32-bit little-endian encoding of `value`.
std::string u32le(std::uint32_t value);

// One 32-byte directory record: `name` cut or padded with zeros to 16 bytes, then `offset` and
// `size` as stored, then `tail` (the 8 unread bytes) cut or padded to 8.
std::string directory_record(std::string_view name, std::int32_t offset, std::int32_t size,
                             std::string_view tail = std::string_view("\0\0\0\0\0\0\0\0", 8));

// `bytes` as the unsigned bytes an in-memory archive reads; valid while `bytes` is unchanged.
std::span<const unsigned char> byte_span(const std::string& bytes);

// A member body that carries `stream` behind a 64-byte prefix.
std::string with_stream_prefix(std::string_view stream);

// `size` bytes of a repeating pattern that holds no "OggS" anywhere.
std::string filler(std::size_t size, char seed = 'a');

// `size` bytes of a pattern that changes with `seed` and from one 4 KiB block to the next, so a
// piece of one member found in place of another's, or a block out of place, stands out.
std::string patterned(std::size_t size, unsigned seed);

#endif  // VOSTREL_DAT_TESTS_ARCHIVE_WRITER_H_
