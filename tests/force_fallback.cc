// force_fallback: runs a command with system calls taken away, so that the code an older kernel or
// another file system makes the tool run is the code the tests run.
//
//   force_fallback [--no-openat2] [--no-tmpfile] COMMAND [ARG...]
//
// --no-openat2  openat2 fails with ENOSYS, as on kernels before 5.6.
// --no-tmpfile  open and openat with O_TMPFILE fail with EOPNOTSUPP, as on a file system without
//               unnamed files.
//
// A seccomp filter does it, so the command and everything it starts see the same kernel; nothing
// else about them changes. Linux only (x86-64 and arm64).
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned audit_arch = AUDIT_ARCH_AARCH64;
#else
#error "force_fallback knows the system call numbers of x86-64 and arm64 only"
#endif

// O_TMPFILE without O_DIRECTORY: the bit that makes an open create an unnamed file.
constexpr unsigned tmpfile_bit = O_TMPFILE & ~O_DIRECTORY;

constexpr unsigned arg_low_word(int index) {
  // The low 32 bits of a 64-bit argument, on a little-endian machine.
  return static_cast<unsigned>(offsetof(seccomp_data, args) +
                               sizeof(std::uint64_t) * static_cast<unsigned>(index));
}

sock_filter statement(unsigned short code, unsigned k) { return BPF_STMT(code, k); }
sock_filter jump(unsigned short code, unsigned k, unsigned char jt, unsigned char jf) {
  return BPF_JUMP(code, k, jt, jf);
}

constexpr unsigned fail_with(int error_number) {
  return SECCOMP_RET_ERRNO | (static_cast<unsigned>(error_number) & SECCOMP_RET_DATA);
}

// Appends: if the system call is `nr` and its argument `flags_arg` has tmpfile_bit, fail it with
// EOPNOTSUPP. Any other call falls through with the accumulator still holding its number.
void refuse_tmpfile(std::vector<sock_filter>* program, int nr, int flags_arg) {
  program->push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 4));
  program->push_back(statement(BPF_LD | BPF_W | BPF_ABS, arg_low_word(flags_arg)));
  program->push_back(jump(BPF_JMP | BPF_JSET | BPF_K, tmpfile_bit, 0, 1));
  program->push_back(statement(BPF_RET | BPF_K, fail_with(EOPNOTSUPP)));
  program->push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
}

int usage() {
  (void)std::fputs("usage: force_fallback [--no-openat2] [--no-tmpfile] COMMAND [ARG...]\n",
                   stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool no_openat2 = false;
  bool no_tmpfile = false;
  int first = 1;
  for (; first < argc; ++first) {
    const std::string_view arg = argv[first];
    if (arg == "--no-openat2") {
      no_openat2 = true;
    } else if (arg == "--no-tmpfile") {
      no_tmpfile = true;
    } else if (arg.starts_with("--")) {
      return usage();
    } else {
      break;
    }
  }
  if (first == argc) return usage();

  std::vector<sock_filter> program = {
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      jump(BPF_JMP | BPF_JEQ | BPF_K, audit_arch, 1, 0),
      statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  if (no_openat2) {
    program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1));
    program.push_back(statement(BPF_RET | BPF_K, fail_with(ENOSYS)));
  }
  if (no_tmpfile) {
    refuse_tmpfile(&program, SYS_openat, 2);
#ifdef SYS_open
    refuse_tmpfile(&program, SYS_open, 1);
#endif
  }
  program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));

  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    (void)std::fprintf(stderr, "force_fallback: can't install the filter: %s\n",
                       std::strerror(errno));
    return 126;
  }
  ::execvp(argv[first], argv + first);
  (void)std::fprintf(stderr, "force_fallback: can't run %s: %s\n", argv[first],
                     std::strerror(errno));
  return 127;
}
