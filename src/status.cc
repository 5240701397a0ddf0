// status: what the C runtime's error numbers mean to the tool on every platform.
#include "status.h"

#include <cerrno>

bool system_code::shortage() const {
  return is_errno(EMFILE) || is_errno(ENFILE) || is_errno(ENOSPC) || is_errno(ENOMEM) ||
         platform_shortage();
}
