// force_fallback: runs a command with chosen kernel features taken away, so the tool's fallback
// paths can be tested on a system that has the features.
//
//   force_fallback [--no-tmpfile] [--no-openat2] COMMAND [ARG...]
//
// --no-tmpfile  open and openat with O_TMPFILE fail with EOPNOTSUPP, as on a file system without
//               unnamed files (exFAT, NFS, FUSE): every member goes through a temporary name.
// --no-openat2  openat2 fails with ENOSYS, as on a kernel before 5.6: directories are resolved
//               one component at a time.
//
// A seccomp filter does it, installed in this process and kept across exec by the command and
// everything it starts; it needs no privilege. Linux on x86-64 and AArch64 only. Exits 125 when
// the filter can't be installed, 127 when the command can't be run.
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned int audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned int audit_arch = AUDIT_ARCH_AARCH64;
#else
#error "force_fallback knows the system call numbers of x86-64 and AArch64 only"
#endif

#ifndef __O_TMPFILE
#define __O_TMPFILE (O_TMPFILE & ~O_DIRECTORY)
#endif

sock_filter statement(unsigned short code, unsigned int k) { return BPF_STMT(code, k); }
sock_filter jump(unsigned short code, unsigned int k, unsigned char yes, unsigned char no) {
  return BPF_JUMP(code, k, yes, no);
}

// The low 32 bits of system call argument `n` (flags fit in them).
constexpr unsigned int argument(int n) {
  return static_cast<unsigned int>(offsetof(seccomp_data, args) +
                                   sizeof(__u64) * static_cast<std::size_t>(n));
}

// Appends: a call `number` whose flags argument `flags_arg` has all of `flag`'s bits fails with
// `error`.
void fail_with_flag(std::vector<sock_filter>& f, long number, int flags_arg, unsigned int flag,
                    int error) {
  f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned int>(number), 0, 4));
  f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, argument(flags_arg)));
  f.push_back(statement(BPF_ALU | BPF_AND | BPF_K, flag));
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, flag, 0, 1));
  f.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned int>(error)));
}

// Appends: every call `number` fails with `error`.
void fail_always(std::vector<sock_filter>& f, long number, int error) {
  f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned int>(number), 0, 1));
  f.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned int>(error)));
}

int usage() {
  (void)std::fputs("usage: force_fallback [--no-tmpfile] [--no-openat2] COMMAND [ARG...]\n",
                   stderr);
  return 125;
}

}  // namespace

int main(int argc, char** argv) {
  bool no_tmpfile = false;
  bool no_openat2 = false;
  int first = 1;
  for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
    if (std::strcmp(argv[first], "--no-tmpfile") == 0) {
      no_tmpfile = true;
    } else if (std::strcmp(argv[first], "--no-openat2") == 0) {
      no_openat2 = true;
    } else {
      return usage();
    }
  }
  if (first == argc) return usage();

  std::vector<sock_filter> filter;
  // A call made for another architecture's numbers is refused outright.
  filter.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  filter.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, audit_arch, 1, 0));
  filter.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  if (no_tmpfile) {
    fail_with_flag(filter, SYS_openat, 2, __O_TMPFILE, EOPNOTSUPP);
#ifdef SYS_open
    fail_with_flag(filter, SYS_open, 1, __O_TMPFILE, EOPNOTSUPP);
#endif
  }
  if (no_openat2) fail_always(filter, SYS_openat2, ENOSYS);
  filter.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));

  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    std::perror("force_fallback: can't install the seccomp filter");
    return 125;
  }
  ::execvp(argv[first], argv + first);
  (void)std::fprintf(stderr, "force_fallback: can't run %s: %s\n", argv[first],
                     std::strerror(errno));
  return 127;
}
