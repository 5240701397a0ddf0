// The system's errors on POSIX: errno values, their text and what they mean to the tool.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "file_identity.h"
#include "messages.h"
#include "status.h"

bool system_code::name_taken() const { return is_errno(EEXIST); }

bool system_code::platform_shortage() const { return is_errno(EDQUOT); }

std::string messages::system_text(system_code code) {
  return std::strerror(static_cast<int>(code.value));
}

file_identity identity_from(const struct stat& st) {
  constexpr std::int64_t ns_per_s = 1000000000;
  return file_identity{
      static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
      static_cast<std::int64_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * ns_per_s + st.st_mtim.tv_nsec,
      static_cast<std::int64_t>(st.st_ctim.tv_sec) * ns_per_s + st.st_ctim.tv_nsec};
}
