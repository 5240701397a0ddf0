// The system's errors on POSIX: errno values, their text and what they mean to the tool.
#include <cerrno>
#include <cstring>

#include "messages.h"
#include "status.h"

bool system_code::name_taken() const { return is_errno(EEXIST); }

bool system_code::descriptor_shortage() const { return is_errno(EMFILE) || is_errno(ENFILE); }

std::string messages::system_text(system_code code) {
  return std::strerror(static_cast<int>(code.value));
}
