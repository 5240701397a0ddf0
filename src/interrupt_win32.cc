// interrupt on Windows: a console control handler that removes the one pending name and ends the
// process as Ctrl-C would.
//
// The handler runs on a thread of its own, so the pending name is guarded by a lock; the handler
// keeps holding it while the process ends, so no name can be registered or released meanwhile.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>

#include "interrupt.h"

namespace {

SRWLOCK pending_lock = SRWLOCK_INIT;
bool pending_armed = false;
char pending_path[pending_name::max_pending_name] = {};

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::AcquireSRWLockExclusive(&pending_lock);
      // The file is open with delete sharing: it goes as soon as the process's handles close.
      if (pending_armed) ::DeleteFileA(pending_path);
      ::ExitProcess(STATUS_CONTROL_C_EXIT);
    default:
      return FALSE;
  }
}

}  // namespace

void install_interrupt_handlers() { ::SetConsoleCtrlHandler(on_console_event, TRUE); }

pending_name::pending_name(int /*dir_fd*/, std::string_view name) {
  ::AcquireSRWLockExclusive(&pending_lock);
  const std::size_t n = std::min(name.size(), max_pending_name - 1);
  std::copy_n(name.data(), n, pending_path);
  pending_path[n] = '\0';
  pending_armed = true;
  ::ReleaseSRWLockExclusive(&pending_lock);
}

pending_name::~pending_name() {
  ::AcquireSRWLockExclusive(&pending_lock);
  pending_armed = false;
  ::ReleaseSRWLockExclusive(&pending_lock);
}
