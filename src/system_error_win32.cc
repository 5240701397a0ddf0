// The system's errors on Windows: the C runtime's errno values and the API's error codes, their
// text and what they mean to the tool.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "file_identity.h"
#include "messages.h"
#include "status.h"

bool system_code::name_taken() const {
  return is_errno(EEXIST) ||
         (from == scheme::windows && (value == ERROR_FILE_EXISTS || value == ERROR_ALREADY_EXISTS));
}

// The API's own codes for a full disk and for memory. (Descriptors run short only in the C
// runtime's count; the API's calls that open files are not counted against a limit the run could
// ease by holding fewer at once.)
bool system_code::platform_shortage() const {
  return from == scheme::windows &&
         (value == ERROR_DISK_FULL || value == ERROR_HANDLE_DISK_FULL ||
          value == ERROR_NOT_ENOUGH_MEMORY || value == ERROR_OUTOFMEMORY);
}

std::string messages::system_text(system_code code) {
  if (code.from != system_code::scheme::windows) {
    return std::strerror(static_cast<int>(code.value));
  }
  // The system's message as one line, without the trailing period and line break, so that it
  // reads like the strerror() texts.
  std::array<char, 512> text{};
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
      nullptr, code.value, 0, text.data(), static_cast<DWORD>(text.size()), nullptr);
  std::string message(text.data(), length);
  while (!message.empty() && (message.back() == '.' || message.back() == ' ' ||
                              message.back() == '\r' || message.back() == '\n')) {
    message.pop_back();
  }
  if (message.empty()) return std::string(unknown_windows_error) + std::to_string(code.value);
  return message;
}

file_identity identity_from(const BY_HANDLE_FILE_INFORMATION& info) {
  return file_identity{
      info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
      static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow),
      static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                info.ftLastWriteTime.dwLowDateTime),
      0};
}
