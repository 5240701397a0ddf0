// The system's errors on Windows: the C runtime's errno values and the API's error codes, their
// text and what they mean to the tool.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "messages.h"
#include "status.h"

bool system_code::name_taken() const {
  return is_errno(EEXIST) ||
         (from == scheme::windows && (value == ERROR_FILE_EXISTS || value == ERROR_ALREADY_EXISTS));
}

// Only the C runtime says so; the API's calls that open files are not counted against a limit
// the run could ease by holding fewer at once.
bool system_code::descriptor_shortage() const { return is_errno(EMFILE) || is_errno(ENFILE); }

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
