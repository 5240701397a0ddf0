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
#include <cstdio>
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
  if (fds == nullptr || std::sscanf(fds, "%d,%d", &notify, &release) != 2) std::abort();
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

extern "C" {

int renameat(int old_dir, const char* old_name, int new_dir, const char* new_name) {
  static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  const char* leaf = std::strrchr(old_name, '/');
  leaf = leaf == nullptr ? old_name : leaf + 1;
  if (wanted("renameat") && std::strncmp(leaf, ".vostrel_dat-", 13) == 0) hold();
  return real(old_dir, old_name, new_dir, new_name);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
  static const auto real = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
  if (wanted("pread")) hold();
  return real(fd, buffer, count, offset);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  return pread64(fd, buffer, count, offset);
}

}  // extern "C"
