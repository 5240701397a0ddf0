// messages: every text the tool prints, and the formatters that put its lines together. A message
// is changed here and nowhere else: scripts/check_messages.py takes every string literal of this
// file as a piece of a message, compares the messages with the README's and the man page's
// tables, and fails where another source file spells a piece.
#ifndef VOSTREL_DAT_MESSAGES_H_
#define VOSTREL_DAT_MESSAGES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "status.h"

namespace messages {

// Whole lines, and the openings of lines that a value completes.
inline constexpr std::string_view usage = "usage: ./vostrel_dat [infile]";
inline constexpr std::string_view error = "error: ";  // opens every line on standard error
inline constexpr std::string_view cant_open_file = "can't open file";
inline constexpr std::string_view number_of_files = "number of files: ";
inline constexpr std::string_view finished = "finished";
inline constexpr std::string_view out_of_memory = "out of memory";
inline constexpr std::string_view count_cut = "the archive ends before its member count";
inline constexpr std::string_view cant_read_archive = "can't read the archive: ";
inline constexpr std::string_view cant_read_directory = "can't read the archive's directory: ";
inline constexpr std::string_view cant_open_current_directory =
    "can't open the current directory: ";
inline constexpr std::string_view cant_write_standard_output = "can't write to standard output: ";

inline std::string directory_cut(std::int64_t whole, std::int32_t count) {
  return "the archive ends inside its directory: " + std::to_string(whole) + " of " +
         std::to_string(count) + " records are whole";
}

// The opening of a member's line, `shown_name` already made printable; the problem follows.
inline std::string member_error(std::int64_t index, std::string_view shown_name) {
  return "error: member " + std::to_string(index) + " \"" + std::string(shown_name) + "\": ";
}

// The problems a member's line ends with.
inline std::string negative_size(std::int64_t size) {
  return "negative size " + std::to_string(size);
}
inline std::string starts_before_archive(std::int64_t offset) {
  return "its data would start before the archive (offset " + std::to_string(offset) + ")";
}
inline constexpr std::string_view starts_past_end = "its data starts past the end of the archive";
inline std::string member_cut(std::int64_t wrote, std::int64_t size) {
  return "the archive ends inside the member: wrote " + std::to_string(wrote) + " of " +
         std::to_string(size) + " bytes";
}
// A refusal: the member's name is never created.
inline std::string not_extracted(std::string_view reason) {
  return std::string(reason) + "; not extracted";
}
inline constexpr std::string_view absolute_path = "the name is an absolute path";
inline constexpr std::string_view dot_dot_component = "the name has a \"..\" component";
inline constexpr std::string_view through_a_link = "the name passes through a symbolic link";
inline constexpr std::string_view the_archive_itself = "the name is the archive being read";
inline constexpr std::string_view windows_characters =
    "Windows does not allow the name: it has one of : < > \" | ? * or a control character";
inline constexpr std::string_view device_name = "the name has a component that is a device name";
inline constexpr std::string_view dot_or_space =
    "the name has a component ending in a dot or space, which would be dropped";
// The openings of a failed step's problem, which the system's text completes (io_error).
inline constexpr std::string_view cant_create = "can't create the file: ";
inline constexpr std::string_view cant_write = "can't write the file: ";
inline constexpr std::string_view cant_replace = "can't replace the existing file: ";

// The system's descriptions, as a message's `...`.
// The system's text for `code`: strerror() for an errno value, the system's message for a
// Windows error code (one line, without its closing period). One implementation per platform.
std::string system_text(system_code code);
// A Windows error code the system has no text for: this and the number.
inline constexpr std::string_view unknown_windows_error = "Windows error ";
// Why standard output failed when the console did not record it.
inline constexpr std::string_view stream_failed = "the stream failed";

// `what` followed by the system's text for `code`.
inline std::string io_error(std::string_view what, system_code code) {
  return std::string(what) + system_text(code);
}

}  // namespace messages

#endif  // VOSTREL_DAT_MESSAGES_H_
