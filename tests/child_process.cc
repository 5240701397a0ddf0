// POSIX child processes for the tool tests.
#include "child_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "file_tree.h"

namespace fs = std::filesystem;

namespace {

// A descriptor, closed when it goes out of scope.
class unique_fd {
 public:
  explicit unique_fd(int fd = -1) : fd_(fd) {}
  ~unique_fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  unique_fd(unique_fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  unique_fd& operator=(unique_fd&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens, in the parent, what one of the child's standard streams is to be; the child only has to
// move it into place. Every descriptor is close-on-exec, so only the moved copies reach the
// program. A `closed` stream has no descriptor.
unique_fd open_target(stream_target target, const fs::path& capture_file) {
  int fd = -1;
  switch (target) {
    case stream_target::capture:
      fd = ::open(capture_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      break;
    case stream_target::dev_full:
      fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      break;
    case stream_target::broken_pipe: {
      std::array<int, 2> ends{};
      if (::pipe2(ends.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
      ::close(ends[0]);  // nobody will ever read: a write gets EPIPE, or SIGPIPE
      fd = ends[1];
      break;
    }
    case stream_target::closed:
      return unique_fd();
  }
  if (fd < 0) throw std::runtime_error("can't open the child's output");
  return unique_fd(fd);
}

// Makes `fd` the child's descriptor `target`, or closes `target` when there is none.
// Async-signal-safe, for use between fork and exec.
bool attach(const unique_fd& fd, int target) {
  if (fd.get() < 0) return ::close(target) == 0 || errno == EBADF;
  return ::dup2(fd.get(), target) == target;
}

// Blocks the tool signals in the calling thread while it lives, so that one sent just after fork
// waits until the child has reset its action rather than meeting the test runner's.
class signal_block {
 public:
  signal_block() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : tool_signals()) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~signal_block() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  signal_block(const signal_block&) = delete;
  signal_block& operator=(const signal_block&) = delete;

  // The mask the child runs with: the runner's, without the tool signals.
  sigset_t child_mask() const {
    sigset_t mask = old_;
    for (const int sig : tool_signals()) sigdelset(&mask, sig);
    return mask;
  }

 private:
  sigset_t old_{};
};

bool set_limit(int resource, rlim_t value) {
  const rlimit limit{value, value};
  return ::setrlimit(resource, &limit) == 0;
}

}  // namespace

const std::vector<int>& tool_signals() {
  static const std::vector<int> signals = [] {
    std::vector<int> v = {SIGINT,  SIGTERM, SIGHUP, SIGQUIT, SIGALRM,   SIGUSR1, SIGUSR2, SIGVTALRM,
                          SIGPROF, SIGXCPU, SIGPWR, SIGPOLL, SIGSTKFLT, SIGPIPE, SIGXFSZ};
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) v.push_back(sig);
    return v;
  }();
  return signals;
}

child_process::child_process(const std::vector<std::string>& argv, const child_options& options) {
  peak_memory_ = options.peak_memory;
  std::vector<std::string> command;
  if (peak_memory_) {
    command = {"/usr/bin/time", "-q", "-f", "%M", "-o", (capture_.path() / "rss").string()};
  }
  command.insert(command.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  args.reserve(command.size() + 1);
  for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const unique_fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw std::runtime_error("can't open /dev/null");
  const unique_fd out = open_target(options.out, capture_.path() / "out");
  const unique_fd err = open_target(options.err, capture_.path() / "err");

  // The environment is made before fork: only async-signal-safe calls may follow it.
  // An added variable replaces one of the same name.
  std::vector<std::string> env_strings = options.environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    if (std::none_of(options.environment.begin(), options.environment.end(),
                     [name](const std::string& added) { return added.starts_with(name); })) {
      env_strings.emplace_back(entry);
    }
  }
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  cpu_set_t first_cpu;
  CPU_ZERO(&first_cpu);
  if (options.one_cpu) {
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
      throw std::runtime_error("sched_getaffinity failed");
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &first_cpu);
        break;
      }
    }
  }

  const signal_block block;
  const sigset_t child_mask = block.child_mask();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ > 0) return;

  // The child: only async-signal-safe calls from here to exec.
  if (::dup2(in.get(), 0) != 0 || !attach(out, 1) || !attach(err, 2) ||
      ::chdir(options.cwd.c_str()) != 0) {
    ::_exit(126);
  }
  // The child gets standard input, output and error and nothing else: a descriptor the test
  // runner left open (ctest leaves some) would count against open_files_limit.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) ::_exit(126);
  for (const int fd : options.passed_descriptors) {
    if (::fcntl(fd, F_SETFD, 0) != 0) ::_exit(126);
  }
  // A child that dies of a signal must not leave a core file among the files a test checks.
  if (!set_limit(RLIMIT_CORE, 0)) ::_exit(126);
  if (options.file_size_limit && !set_limit(RLIMIT_FSIZE, *options.file_size_limit)) ::_exit(126);
  if (options.address_space_limit && !set_limit(RLIMIT_AS, *options.address_space_limit)) {
    ::_exit(126);
  }
  for (const int sig : tool_signals()) {
    if (::signal(sig, SIG_DFL) == SIG_ERR) ::_exit(126);
  }
  if (options.runner_ignores_sigxfsz && ::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) ::_exit(126);
  for (const int sig : options.ignored_signals) {
    if (::signal(sig, SIG_IGN) == SIG_ERR) ::_exit(126);
  }
  for (int i = 0; i < options.inherited_descriptors; ++i) {
    if (::fcntl(0, F_DUPFD, 3) < 0) ::_exit(126);  // without close-on-exec: it is inherited
  }
  if (options.open_files_limit && !set_limit(RLIMIT_NOFILE, *options.open_files_limit)) {
    ::_exit(126);
  }
  if (options.one_cpu && ::sched_setaffinity(0, sizeof first_cpu, &first_cpu) != 0) ::_exit(126);
  pthread_sigmask(SIG_SETMASK, &child_mask, nullptr);
  ::execve(args[0], args.data(), envp.data());
  ::_exit(127);
}

child_process::~child_process() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void child_process::send(int sig) const { ::kill(pid_, sig); }

child_result child_process::wait() {
  int wstatus = 0;
  while (::waitpid(pid_, &wstatus, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return collect(wstatus);
}

std::optional<child_result> child_process::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int wstatus = 0;
    const pid_t done = ::waitpid(pid_, &wstatus, WNOHANG);
    if (done == pid_) return collect(wstatus);
    if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

child_result child_process::collect(int wstatus) {
  pid_ = -1;
  child_result result;
  if (WIFSIGNALED(wstatus)) {
    result.term_signal = WTERMSIG(wstatus);
    result.status = 128 + result.term_signal;
  } else {
    result.status = WEXITSTATUS(wstatus);
  }
  if (peak_memory_) {
    // GNU time's report: the peak in KiB on its last line.
    std::string report = read_file(capture_.path() / "rss");
    if (!report.empty() && report.back() == '\n') report.pop_back();
    const std::string peak = report.substr(report.rfind('\n') + 1);
    const auto [end, error] =
        std::from_chars(peak.data(), peak.data() + peak.size(), result.max_rss_kib);
    if (error != std::errc() || end != peak.data() + peak.size()) {
      throw std::runtime_error("no peak memory reported by /usr/bin/time: " + report);
    }
  }
  result.out = read_file(capture_.path() / "out");
  result.err = read_file(capture_.path() / "err");
  // wine starts a program whose working directory has too long a path in C:\windows instead; a
  // test must not pass on what it did there.
  if (result.err.find("could not open working directory") != std::string::npos) {
    throw std::runtime_error("the runner did not start the tool in its directory: " + result.err);
  }
  return result;
}

child_result run_child(const std::vector<std::string>& argv, const child_options& options) {
  return child_process(argv, options).wait();
}
