// Runs a program as a child process in a chosen directory and captures what it prints.
//
// The child starts with the signals a tool may be asked to handle (tool_signals: those that end
// a process from outside, SIGPIPE and SIGXFSZ) at their default action and unblocked, whatever
// the test runner had: ignored and blocked signals survive exec, and a runner that ignores one
// would hide a tool that does not handle it.
#ifndef VOSTREL_DAT_TESTS_CHILD_PROCESS_H_
#define VOSTREL_DAT_TESTS_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "scratch_dir.h"

// Where the child's standard output or standard error goes.
enum class stream_target {
  capture,      // a file, read back into child_result
  dev_full,     // /dev/full: every write fails with ENOSPC
  closed,       // the descriptor is not open in the child at all
  broken_pipe,  // a pipe whose read end was closed before the child started: EPIPE and SIGPIPE
};

struct child_options {
  std::filesystem::path cwd;
  // RLIMIT_FSIZE for the child. SIGXFSZ stays at its default action, as under a shell, so a write
  // past the limit kills a child that does not ignore the signal itself.
  std::optional<unsigned long> file_size_limit = std::nullopt;
  // Ignore SIGXFSZ instead: for a runner such as wine, which dies of the signal itself but passes
  // the limit on to the program it runs as a failing write, so that program can't be the one to
  // handle it.
  bool runner_ignores_sigxfsz = false;
  // RLIMIT_AS for the child, to prove its memory stays bounded.
  std::optional<unsigned long> address_space_limit = std::nullopt;
  stream_target out = stream_target::capture;
  stream_target err = stream_target::capture;
  // Signals the child starts with ignored, as under nohup.
  std::vector<int> ignored_signals = {};
  // RLIMIT_NOFILE for the child: the most descriptors it may have open at once. Set after the
  // inherited descriptors are made, so a limit may lie below what the child already holds.
  std::optional<unsigned long> open_files_limit = std::nullopt;
  // Descriptors of the test's own that the child inherits as they are (a pipe to a preloaded
  // library, say); every other descriptor beyond 0, 1 and 2 is closed in the child.
  std::vector<int> passed_descriptors = {};
  // Descriptors the child inherits beyond 0, 1 and 2 (and passed_descriptors), as a
  // parent that leaves descriptors open would hand them down; each is /dev/null.
  int inherited_descriptors = 0;
  // Runs the child on one CPU only, so the tool sees one core.
  bool one_cpu = false;
  // Added to the child's environment, as "NAME=value", replacing a variable of that name.
  std::vector<std::string> environment = {};
  // Reports the child's peak resident set in child_result::max_rss_kib. The child runs under GNU
  // time (/usr/bin/time, which must exist), whose ru_maxrss from wait4 is the program's own: a
  // child this test process forks itself counts the test's resident pages, which it shares until
  // exec, in its ru_maxrss too (tens of MiB for a test binary full of parameter tables). The
  // status is the program's, 128 + N when signal N killed it, but term_signal stays 0.
  bool peak_memory = false;
};

// The signals a tool may be asked to handle: each starts at its default action in the child.
const std::vector<int>& tool_signals();

struct child_result {
  int status = -1;       // exit status, or 128 + signal number when killed by a signal
  int term_signal = 0;   // the signal that killed the child, 0 when it exited
  std::string out;       // standard output, when captured
  std::string err;       // standard error, when captured
  long max_rss_kib = 0;  // the child's peak resident set, where peak_memory asked for it
};

// A child process, started by the constructor (argv[0] is a path; standard input is empty).
// One that was never waited for is killed and collected by the destructor, so a failing test
// leaves no process behind.
class child_process {
 public:
  child_process(const std::vector<std::string>& argv, const child_options& options);
  ~child_process();
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  // Sends `sig`. Harmless once the child has ended: until wait() collects it, its process id
  // cannot name another process.
  void send(int sig) const;

  // The child's process id, until wait() has collected it.
  pid_t pid() const { return pid_; }

  // Waits for the child to end.
  child_result wait();

  // Waits at most `limit`; nullopt when the child is still running then, which the destructor
  // ends. For cases whose fault would be a hang.
  std::optional<child_result> wait_for(std::chrono::milliseconds limit);

 private:
  child_result collect(int wstatus);

  // Output goes to files rather than pipes, so a chatty child can never block on a full pipe.
  scratch_dir capture_;
  bool peak_memory_ = false;
  pid_t pid_ = -1;
};

// Runs argv to its end.
child_result run_child(const std::vector<std::string>& argv, const child_options& options);

#endif  // VOSTREL_DAT_TESTS_CHILD_PROCESS_H_
