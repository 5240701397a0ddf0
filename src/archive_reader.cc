// read_directory: the member count, and what the archive's length says about the directory.
#include "archive_reader.h"

#include <algorithm>
#include <array>

#include "messages.h"

entry_record decode_entry_record(const unsigned char* p) {
  entry_record record;
  record.name = std::string_view(reinterpret_cast<const char*>(p), entry_name_size);
  record.offset = static_cast<std::int32_t>(read_u32le(p + 16));
  record.size = static_cast<std::int32_t>(read_u32le(p + 20));
  return record;
}

directory_info read_directory(archive_source& archive, std::ostream& out) {
  directory_info info;
  info.data_start = directory_position;

  std::array<unsigned char, 4> count_field{};
  const archive_read got = archive.read_at(count_position, count_field);
  if (got.failed()) {
    info.count_failure = status::io(messages::cant_read_archive, got.failure);
    return info;
  }
  if (got.bytes != static_cast<std::int64_t>(count_field.size())) {
    info.count_failure = status::failed(std::string(messages::count_cut));
    return info;
  }
  info.count = static_cast<std::int32_t>(read_u32le(count_field.data()));
  out << messages::number_of_files << info.count << std::endl;
  if (info.count <= 0) return info;

  // The data area begins where the directory the count declares would end, whether or not the
  // archive actually holds that much directory.
  info.data_start = directory_position + entry_record_size * info.count;
  const std::int64_t held = (archive.length() - directory_position) / entry_record_size;
  info.records = std::min<std::int64_t>(info.count, held);
  return info;
}
