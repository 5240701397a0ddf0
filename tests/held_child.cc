// held_child: pipes to the preloaded hold library, and the child around them.
#include "held_child.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

// A pipe whose end `child_end` (0 or 1) the child inherits; the other is close-on-exec.
std::array<int, 2> pipe_for_child(int child_end) {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  ::fcntl(ends[static_cast<std::size_t>(child_end)], F_SETFD, 0);
  return ends;
}

}  // namespace

held_child::held_child(const std::vector<std::string>& argv, child_options options,
                       const std::string& call) {
  const std::array<int, 2> notify_pipe = pipe_for_child(1);
  const std::array<int, 2> release_pipe = pipe_for_child(0);
  notify_ = notify_pipe[0];
  release_ = release_pipe[1];
  options.environment.push_back(std::string("LD_PRELOAD=") + VOSTREL_HOLD_LIBRARY_PATH);
  options.environment.push_back("VOSTREL_HOLD_CALL=" + call);
  options.passed_descriptors.push_back(notify_pipe[1]);
  options.passed_descriptors.push_back(release_pipe[0]);
  options.environment.push_back("VOSTREL_HOLD_FDS=" + std::to_string(notify_pipe[1]) + "," +
                                std::to_string(release_pipe[0]));
  try {
    child_ = std::make_unique<child_process>(argv, options);
  } catch (...) {
    for (const int fd : {notify_pipe[0], notify_pipe[1], release_pipe[0], release_pipe[1]}) {
      ::close(fd);
    }
    throw;
  }
  // Only the child keeps its ends: its exit then shows as the end of the notify pipe.
  ::close(notify_pipe[1]);
  ::close(release_pipe[0]);
}

held_child::~held_child() {
  if (notify_ >= 0) ::close(notify_);
  if (release_ >= 0) ::close(release_);
}

bool held_child::wait_until_held(std::chrono::milliseconds limit) {
  pollfd p{notify_, POLLIN, 0};
  int ready = 0;
  while ((ready = ::poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
  }
  char byte = 0;
  return ready == 1 && ::read(notify_, &byte, 1) == 1;
}

child_result held_child::wait() {
  child_result result = child_->wait();
  // Everything the child wrote is in the pipe now; without blocking, should a process the child
  // started still hold the pipe's other end.
  std::string report;
  ::fcntl(notify_, F_SETFL, O_NONBLOCK);
  std::array<char, 64> chunk{};
  for (ssize_t n; (n = ::read(notify_, chunk.data(), chunk.size())) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(chunk.data(), static_cast<std::size_t>(n));
  }
  // The hold's byte, if wait_until_held did not take it, then a line "KIND COUNT" for each kind.
  if (report.starts_with('h')) report.erase(0, 1);
  std::istringstream lines(report);
  std::string kind;
  for (long count = 0; lines >> kind >> count;) calls_after_release_[kind] = count;
  return result;
}

std::optional<long> held_child::calls_after_release(const std::string& kind) const {
  const auto it = calls_after_release_.find(kind);
  if (it == calls_after_release_.end()) return std::nullopt;
  return it->second;
}

void held_child::release() {
  if (release_ >= 0) ::close(release_);
  release_ = -1;
}
