// status::io: a failed step's phrase, put together from messages.h.
#include "messages.h"

status status::io(std::string_view what, system_code code) {
  return status(kind::failed, messages::io_error(what, code), code);
}
