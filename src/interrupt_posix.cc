// interrupt on POSIX: signal handlers that remove the pending names and re-raise the signal.
//
// Everything the handler touches is a plain static written before `armed` is set, and the handler
// calls only async-signal-safe functions (unlinkat, raise).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "interrupt.h"

namespace {

// Every signal whose default action ends the process and that a user, a shell, a scheduler or a
// resource limit sends from outside: the named ones below, SIGSTKFLT where it exists, and the
// real-time signals the C library leaves to programs (SIGRTMIN to SIGRTMAX, which are only known
// at run time). Faults of the process itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) are left
// alone: after one of them nothing the process holds can be trusted. SIGPIPE and SIGXFSZ are
// ignored instead (see install_interrupt_handlers), and SIGKILL and SIGSTOP can't be caught.
sigset_t interrupt_set() {
  constexpr int named_signals[] = {
      SIGINT,    SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGPWR
      SIGPWR,
#endif
#ifdef SIGPOLL
      SIGPOLL,
#elif defined(SIGIO)
      SIGIO,
#endif
#ifdef SIGSTKFLT
      SIGSTKFLT,
#endif
  };
  sigset_t set;
  sigemptyset(&set);
  for (const int s : named_signals) sigaddset(&set, s);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
#endif
  return set;
}

struct pending_slot {
  volatile sig_atomic_t armed = 0;
  int dir_fd = -1;
  char name[pending_name::max_pending_name] = {};
};
pending_slot slots[pending_name::max_pending_names];
std::size_t next_slot = 0;  // where the search for a free slot starts

void on_interrupt(int signal_number) {
  remove_pending_names();
  // SA_RESETHAND has restored the default action. The signal is blocked while this handler runs,
  // so it stays pending and ends the process the moment the handler returns, by its default
  // action: the status a shell expects for it, and a core dump for SIGQUIT and SIGXCPU where
  // core dumps are on. Nothing the interrupted code would see (errno) needs restoring.
  (void)::raise(signal_number);
}

}  // namespace

void remove_pending_names() noexcept {
  for (const pending_slot& slot : slots) {
    if (slot.armed != 0) ::unlinkat(slot.dir_fd, slot.name, 0);
  }
}

void install_interrupt_handlers() {
  for (const int s : {SIGPIPE, SIGXFSZ}) (void)::signal(s, SIG_IGN);
  const sigset_t interrupting = interrupt_set();
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&interrupting, s) != 1) continue;
    struct sigaction old {};
    if (::sigaction(s, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    action.sa_mask = interrupting;  // one handler at a time
    action.sa_flags = SA_RESETHAND;
    ::sigaction(s, &action, nullptr);
  }
}

interrupts_blocked::interrupts_blocked() {
  const sigset_t set = interrupt_set();
  ::pthread_sigmask(SIG_BLOCK, &set, &saved_mask_);
}

interrupts_blocked::~interrupts_blocked() { ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr); }

pending_name::pending_name(int dir_fd, std::string_view name) {
  // Only the thread that handles interrupts registers names, so no other thread takes a slot
  // meanwhile.
  slot_ = take_pending_slot(next_slot, [](std::size_t i) { return slots[i].armed != 0; });
  pending_slot& slot = slots[slot_];
  slot.dir_fd = dir_fd;
  const std::size_t n = std::min(name.size(), max_pending_name - 1);
  std::copy_n(name.data(), n, slot.name);
  slot.name[n] = '\0';
  // The name must be complete before the handler can see the slot armed.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  slot.armed = 1;
}

pending_name::~pending_name() {
  slots[slot_].armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}
