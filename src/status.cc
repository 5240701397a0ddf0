// status: a failed step's phrase, put together from messages.h, and what the C runtime's error
// numbers mean to the tool on every platform.
#include "status.h"

#include <cerrno>

#include "messages.h"

status status::io(std::string_view what, system_code code) {
  return status(kind::failed, messages::io_error(what, code), code);
}

status status::out_of_memory() {
  return status(kind::failed, std::string(messages::out_of_memory),
                system_code::from_errno(ENOMEM));
}

bool system_code::shortage() const {
  return is_errno(EMFILE) || is_errno(ENFILE) || is_errno(ENOSPC) || is_errno(ENOMEM) ||
         platform_shortage();
}
