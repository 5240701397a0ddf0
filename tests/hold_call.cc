// libvostrel_hold.so: holds a process at one chosen moment, for tests that must act at that very
// moment (send a signal, change a file) rather than at a random one. Preloaded with LD_PRELOAD:
//
//   VOSTREL_HOLD_CALL=renameat   hold at the first renameat whose old name starts with
//                                ".vostrel_dat-": a finished member under its temporary name
//   VOSTREL_HOLD_CALL=pread      hold at the first pread: the archive is open, nothing read yet
//   VOSTREL_HOLD_FDS=N,M         descriptors inherited from the test: one byte is written to N
//                                when the hold begins, and it ends when M gives a byte or EOF
//
// Then the call goes on as usual. Only the first matching call in the process holds.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> held{false};

bool wanted(const char* call) {
  const char* chosen = std::getenv("VOSTREL_HOLD_CALL");
  return chosen != nullptr && std::strcmp(chosen, call) == 0;
}

// Tells the test the hold has begun, and waits for it to let go.
void hold() {
  if (held.exchange(true)) return;
  const int saved = errno;
  int notify = -1;
  int release = -1;
  const char* fds = std::getenv("VOSTREL_HOLD_FDS");
  if (fds == nullptr) std::abort();
  char* comma = nullptr;
  notify = static_cast<int>(std::strtol(fds, &comma, 10));
  if (comma == fds || *comma != ',') std::abort();
  char* end = nullptr;
  release = static_cast<int>(std::strtol(comma + 1, &end, 10));
  if (end == comma + 1 || *end != '\0') std::abort();
  const char byte = 'h';
  while (::write(notify, &byte, 1) < 0 && errno == EINTR) {
  }
  char answer = 0;
  while (::read(release, &answer, 1) < 0 && errno == EINTR) {
  }
  errno = saved;
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// The parameters are named as the C library's headers name them, so the definitions match the
// declarations they replace.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {

int renameat(int __oldfd, const char* __old, int __newfd, const char* __new) {
  static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  const char* leaf = std::strrchr(__old, '/');
  leaf = leaf == nullptr ? __old : leaf + 1;
  if (wanted("renameat") && std::strncmp(leaf, ".vostrel_dat-", 13) == 0) hold();
  return real(__oldfd, __old, __newfd, __new);
}

ssize_t pread64(int __fd, void* __buf, size_t __nbytes, __off64_t __offset) {
  static const auto real = next<ssize_t (*)(int, void*, size_t, __off64_t)>("pread64");
  if (wanted("pread")) hold();
  return real(__fd, __buf, __nbytes, __offset);
}

ssize_t pread(int __fd, void* __buf, size_t __nbytes, __off_t __offset) {
  return pread64(__fd, __buf, __nbytes, __offset);
}

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
