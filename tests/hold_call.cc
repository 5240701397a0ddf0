// libvostrel_hold.so: holds a process at one chosen moment, for tests that must act at that very
// moment (send a signal, change a file) rather than at a random one. Preloaded with LD_PRELOAD:
//
//   VOSTREL_HOLD_CALL=renameat   hold at the first renameat whose old name starts with
//                                ".vostrel_dat-": a finished member under its temporary name
//   VOSTREL_HOLD_CALL=pread      hold at the first pread: the archive is open, nothing read yet
//   VOSTREL_HOLD_CALL=create     hold at the first openat that makes a member's file: one with
//                                O_TMPFILE, or one creating a ".vostrel_dat-" name (on any
//                                thread: workers make files too)
//   VOSTREL_HOLD_CALL=link       hold at the first linkat: an unnamed file given a name, which
//                                the thread that names members does, in member order
//   VOSTREL_HOLD_CALL=KIND:N     hold at the N-th call of KIND (one of the above) instead
//   VOSTREL_HOLD_FDS=N,M         descriptors inherited from the test: one byte is written to N
//                                when the hold begins, and it ends when M gives a byte or EOF
//
// Then the call goes on as usual. Only one call in the process holds, and only its thread waits.
// When the process exits after a hold, the library writes to N, for each kind, how many of its
// calls began once the hold had ended (the held one included), a line "KIND COUNT" each: a test
// can tell that what it changed during the hold met calls still to come.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> held{false};
std::atomic<bool> released{false};

// The kinds of call the library watches, each with the calls seen so far and those that began
// once the hold had ended.
struct call_kind {
  const char* name;
  std::atomic<long> calls{0};
  std::atomic<long> after_release{0};
};

call_kind kinds[] = {{"renameat"}, {"pread"}, {"create"}, {"link"}};
call_kind& renameat_calls = kinds[0];
call_kind& pread_calls = kinds[1];
call_kind& create_calls = kinds[2];
call_kind& link_calls = kinds[3];

// The descriptors of VOSTREL_HOLD_FDS.
struct hold_pipes {
  int notify;
  int release;
};

hold_pipes pipes() {
  const char* fds = std::getenv("VOSTREL_HOLD_FDS");
  if (fds == nullptr) std::abort();
  char* comma = nullptr;
  const int notify = static_cast<int>(std::strtol(fds, &comma, 10));
  if (comma == fds || *comma != ',') std::abort();
  char* end = nullptr;
  const int release = static_cast<int>(std::strtol(comma + 1, &end, 10));
  if (end == comma + 1 || *end != '\0') std::abort();
  return {notify, release};
}

// Whether `call` is the kind VOSTREL_HOLD_CALL chose, and which of its calls holds (`*nth`).
bool chosen(const char* call, long* nth) {
  const char* choice = std::getenv("VOSTREL_HOLD_CALL");
  if (choice == nullptr) return false;
  const std::size_t length = std::strlen(call);
  if (std::strncmp(choice, call, length) != 0) return false;
  *nth = 1;
  if (choice[length] == '\0') return true;
  if (choice[length] != ':') return false;
  char* end = nullptr;
  *nth = std::strtol(choice + length + 1, &end, 10);
  if (*nth < 1 || *end != '\0') std::abort();
  return true;
}

// Tells the test the hold has begun, and waits for it to let go.
void hold() {
  if (held.exchange(true)) return;
  const int saved = errno;
  const hold_pipes p = pipes();
  const char byte = 'h';
  while (::write(p.notify, &byte, 1) < 0 && errno == EINTR) {
  }
  char answer = 0;
  while (::read(p.release, &answer, 1) < 0 && errno == EINTR) {
  }
  released.store(true);
  errno = saved;
}

// A call of `kind` begins: holds when it is the chosen one, and counts it.
void on_call(call_kind& kind) {
  long nth = 0;
  const long number = kind.calls.fetch_add(1) + 1;
  if (chosen(kind.name, &nth) && number == nth) hold();
  if (released.load()) kind.after_release.fetch_add(1);
}

// Reports the calls after the hold as the process exits.
__attribute__((destructor)) void report() {
  if (!released.load()) return;
  const int saved = errno;
  const int notify = pipes().notify;
  for (const call_kind& kind : kinds) {
    char line[64];
    const int length =
        std::snprintf(line, sizeof line, "%s %ld\n", kind.name, kind.after_release.load());
    if (length <= 0) continue;
    while (::write(notify, line, static_cast<std::size_t>(length)) < 0 && errno == EINTR) {
    }
  }
  errno = saved;
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

bool is_temporary_name(const char* path) {
  const char* leaf = std::strrchr(path, '/');
  leaf = leaf == nullptr ? path : leaf + 1;
  return std::strncmp(leaf, ".vostrel_dat-", 13) == 0;
}

bool makes_member_file(const char* path, int flags) {
  return (flags & O_TMPFILE) == O_TMPFILE || ((flags & O_CREAT) != 0 && is_temporary_name(path));
}

// The mode argument, present only where the flags create a file.
mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

}  // namespace

// The parameters are named as the C library's headers name them, so the definitions match the
// declarations they replace.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {

int renameat(int __oldfd, const char* __old, int __newfd, const char* __new) {
  static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  if (is_temporary_name(__old)) on_call(renameat_calls);
  return real(__oldfd, __old, __newfd, __new);
}

ssize_t pread64(int __fd, void* __buf, size_t __nbytes, __off64_t __offset) {
  static const auto real = next<ssize_t (*)(int, void*, size_t, __off64_t)>("pread64");
  on_call(pread_calls);
  return real(__fd, __buf, __nbytes, __offset);
}

ssize_t pread(int __fd, void* __buf, size_t __nbytes, __off_t __offset) {
  return pread64(__fd, __buf, __nbytes, __offset);
}

int openat64(int __fd, const char* __file, int __oflag, ...) {
  static const auto real = next<int (*)(int, const char*, int, ...)>("openat64");
  va_list args;
  va_start(args, __oflag);
  const mode_t mode = mode_of(__oflag, args);
  va_end(args);
  if (makes_member_file(__file, __oflag)) on_call(create_calls);
  return real(__fd, __file, __oflag, mode);
}

int openat(int __fd, const char* __file, int __oflag, ...) {
  va_list args;
  va_start(args, __oflag);
  const mode_t mode = mode_of(__oflag, args);
  va_end(args);
  return openat64(__fd, __file, __oflag, mode);
}

int linkat(int __fromfd, const char* __from, int __tofd, const char* __to, int __flags) {
  static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
  on_call(link_calls);
  return real(__fromfd, __from, __tofd, __to, __flags);
}

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
