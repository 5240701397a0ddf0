// Test archive composition.
#include "archive_writer.h"

// Little-endian: 0x01020304 becomes the bytes 04 03 02 01.
std::string u32le(std::uint32_t value) {
  std::string bytes(4, '\0');
  for (int k = 0; k < 4; ++k) bytes[k] = static_cast<char>((value >> (8 * k)) & 0xff);
  return bytes;
}

std::string directory_record(std::string_view name, std::int32_t offset, std::int32_t size,
                             std::string_view tail) {
  // The name is cut to 16 bytes and NUL-padded, so a 16-byte name carries no terminator.
  std::string record(name.substr(0, 16));
  record.resize(16, '\0');
  record += u32le(static_cast<std::uint32_t>(offset));
  record += u32le(static_cast<std::uint32_t>(size));
  // Up to 8 bytes of tail fill the record's end; the rest is zeros, making 32 in all.
  record += tail.substr(0, 8);
  record.resize(32, '\0');
  return record;
}

std::span<const unsigned char> byte_span(const std::string& bytes) {
  return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
}

std::string with_stream_prefix(std::string_view stream) {
  // 64 bytes ahead of the stream, so a stream beginning "OggS" lands 64 bytes into the member's
  // data.
  std::string body = filler(64, 'p');
  body += stream;
  return body;
}

std::string filler(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(seed + static_cast<char>(i % 23));
  return bytes;
}

std::string patterned(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // The i / 4096 term makes each 4096-byte block differ from the one before.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096 + seed);
  return bytes;
}

std::string make_archive(const std::vector<test_member>& members, const archive_options& options) {
  std::string header = options.header;
  header.resize(12, '\0');
  // An explicit count may differ from the number of records written, declaring a directory longer
  // or shorter than it is.
  const auto count = options.count.value_or(static_cast<std::int32_t>(members.size()));

  std::string directory;
  directory.reserve(32 * members.size());
  std::string data;
  for (const test_member& m : members) {
    // Unless overridden, the offset is the data written so far, so members lie back to back; the
    // data is appended even when an offset or size is given.
    directory += directory_record(m.name, m.offset.value_or(static_cast<std::int32_t>(data.size())),
                                  m.size.value_or(static_cast<std::int32_t>(m.data.size())),
                                  options.record_tail);
    data += m.data;
  }

  std::string archive = header + u32le(static_cast<std::uint32_t>(count)) + directory + data;
  if (options.truncate_to && *options.truncate_to < archive.size()) {
    archive.resize(*options.truncate_to);
  }
  return archive;
}
