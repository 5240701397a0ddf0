// interrupt: what an interrupted run must clean up, and the handlers that clean it up.
//
// Output files are filled without a name and named only once complete, so an interrupted run
// leaves nothing behind with one exception: temporary names that finished files carry while they
// wait to replace existing files, or, where the file system can't make unnamed files, while a
// member is written. The thread that names files registers each such name here before creating
// it; on any signal that ends a process by default and comes from outside it
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU,
// SIGPWR, SIGPOLL, SIGSTKFLT and SIGRTMIN to SIGRTMAX; on Windows: Ctrl-C, Ctrl-Break, closing the
// console, log-off and shut-down)
// the handler removes them and ends the process the way the signal would have.
//
// SIGKILL and power loss can't be handled: between a temporary name's creation and the rename
// that gives the file its real name, they leave the file under that temporary name.
#ifndef VOSTREL_DAT_INTERRUPT_H_
#define VOSTREL_DAT_INTERRUPT_H_

#include <cstddef>
#include <string_view>

#ifndef _WIN32
#include <signal.h>
#endif

// Installs the interrupt handlers for the process, and on POSIX ignores SIGPIPE and SIGXFSZ so
// that a vanished pipe reader or a file-size limit makes the failing call return an error instead
// of killing the process. A signal that was ignored when the process started (as under nohup)
// stays ignored. Call once, before any other thread starts.
void install_interrupt_handlers();

// Removes every pending name at once, for a process that is ending without unwinding (an
// interrupt, or the C++ runtime giving up). Async-signal-safe on POSIX; afterwards no name can be
// registered or released on Windows.
void remove_pending_names() noexcept;

// Blocks the interrupting signals on the calling thread while it exists. Threads started in its
// lifetime inherit the mask, so the signals are always handled by the thread that registers
// pending names and never by a thread that is filling a file. No effect on Windows, whose
// handler runs on a thread of its own.
class interrupts_blocked {
 public:
#ifdef _WIN32
  interrupts_blocked() = default;
  ~interrupts_blocked() = default;
#else
  interrupts_blocked();
  ~interrupts_blocked();
#endif
  interrupts_blocked(const interrupts_blocked&) = delete;
  interrupts_blocked& operator=(const interrupts_blocked&) = delete;

 private:
#ifndef _WIN32
  sigset_t saved_mask_{};  // the caller's mask, restored on destruction
#endif
};

// A name that an interrupt must remove: `name` in the directory `dir_fd` (on Windows, where
// there are no directory descriptors, `name` is the whole path and `dir_fd` is unused). Register
// it before the name is created and destroy the object once the name is gone or has become the
// member's real name.
// REQUIRES: at most max_pending_names exist at a time, all made on the thread that handles
// interrupts; name.size() < max_pending_name.
class pending_name {
 public:
  static constexpr std::size_t max_pending_name = 512;
  // One for the member being named, the rest for finished files waiting to replace existing ones
  // (replacement_batch).
  static constexpr std::size_t max_pending_names = 1025;
  pending_name(int dir_fd, std::string_view name);
  ~pending_name();
  pending_name(const pending_name&) = delete;
  pending_name& operator=(const pending_name&) = delete;

 private:
  std::size_t slot_ = 0;  // where the name is registered
};

// Where a new pending name goes: the first slot at or after `next` that `armed` says is free.
// Names are mostly released in the order they were registered, so the search starts after the
// slot taken last, and `next` moves past the slot found. REQUIRES: a slot is free.
template <typename Armed>
std::size_t take_pending_slot(std::size_t& next, Armed armed) {
  std::size_t slot = next;
  while (armed(slot)) slot = (slot + 1) % pending_name::max_pending_names;
  next = (slot + 1) % pending_name::max_pending_names;
  return slot;
}

#endif  // VOSTREL_DAT_INTERRUPT_H_
