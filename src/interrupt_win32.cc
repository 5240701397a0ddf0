// interrupt on Windows: a console control handler that removes the pending names and ends the
// process as Ctrl-C would.
//
// The handler runs on a thread of its own, so the pending name is guarded by a lock; the handler
// keeps holding it while the process ends, so no name can be registered or released meanwhile.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstddef>

#include "interrupt.h"

namespace {

SRWLOCK pending_lock = SRWLOCK_INIT;
bool pending_armed[pending_name::max_pending_names] = {};
char pending_path[pending_name::max_pending_names][pending_name::max_pending_name] = {};
std::size_t next_slot = 0;  // where the search for a free slot starts

// The file is open with delete sharing: it goes as soon as the process's handles close.
void delete_pending_paths() {
  for (std::size_t i = 0; i < pending_name::max_pending_names; ++i) {
    if (pending_armed[i]) ::DeleteFileA(pending_path[i]);
  }
}

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::AcquireSRWLockExclusive(&pending_lock);
      delete_pending_paths();
      ::ExitProcess(STATUS_CONTROL_C_EXIT);
    default:
      return FALSE;
  }
}

}  // namespace

void remove_pending_names() noexcept {
  // The lock is kept, as the console handler keeps it: the process is ending. When this thread
  // already holds it (the runtime gave up inside a registration) the names are deleted as they
  // stand.
  (void)::TryAcquireSRWLockExclusive(&pending_lock);
  delete_pending_paths();
}

void install_interrupt_handlers() { ::SetConsoleCtrlHandler(on_console_event, TRUE); }

pending_name::pending_name(int /*dir_fd*/, std::string_view name) {
  ::AcquireSRWLockExclusive(&pending_lock);
  slot_ = take_pending_slot(next_slot, [](std::size_t i) { return pending_armed[i]; });
  const std::size_t n = std::min(name.size(), max_pending_name - 1);
  std::copy_n(name.data(), n, pending_path[slot_]);
  pending_path[slot_][n] = '\0';
  pending_armed[slot_] = true;
  ::ReleaseSRWLockExclusive(&pending_lock);
}

pending_name::~pending_name() {
  ::AcquireSRWLockExclusive(&pending_lock);
  pending_armed[slot_] = false;
  ::ReleaseSRWLockExclusive(&pending_lock);
}
