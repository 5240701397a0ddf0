// The phrases of failed steps, put together from messages.h: status::io and status::out_of_memory.
#include "messages.h"

#include <cerrno>

status status::io(std::string_view what, system_code code) {
  return status(kind::failed, messages::io_error(what, code), code);
}

status status::out_of_memory() {
  return status(kind::failed, std::string(messages::out_of_memory),
                system_code::from_errno(ENOMEM));
}
