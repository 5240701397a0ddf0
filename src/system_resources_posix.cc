// read_system_resources on POSIX systems: the descriptor and address-space limits, what is in use
// under them, and the cores the process may run on.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "system_resources.h"

#ifdef __linux__
#include <sched.h>

#include <fstream>
#endif

namespace {

// How many descriptors the process has open now, those it inherited included.
long open_descriptors(long limit) {
#ifdef __linux__
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    long count = 0;
    while (const dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(fds);
    return count - 1;  // the directory's own descriptor
  }
#endif
  // No /proc (or no descriptor left to read it): ask each number up to the limit.
  constexpr long max_probed = 1 << 16;
  long count = 0;
  for (int fd = 0; fd < std::min(limit, max_probed); ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) ++count;
  }
  return count;
}

long free_descriptors() {
  rlimit limit{};
  // With no limit set (or none known), count on the usual default.
  const long room = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                        ? static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1 << 30))
                        : 1024;
  return std::max(0L, room - open_descriptors(room));
}

std::optional<long> free_address_space() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
#ifdef __linux__
  std::ifstream statm("/proc/self/statm");
  if (unsigned long pages = 0; statm >> pages) {
    const long used = static_cast<long>(pages) * ::sysconf(_SC_PAGESIZE);
    return std::max(0L,
                    static_cast<long>(std::min<rlim_t>(limit.rlim_cur, rlim_t{1} << 62)) - used);
  }
#endif
  return std::nullopt;
}

int cores() {
  int count = static_cast<int>(std::thread::hardware_concurrency());
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) count = CPU_COUNT(&set);
#endif
  return count;
}

}  // namespace

system_resources read_system_resources() {
  return {.free_descriptors = free_descriptors(),
          .free_address_space = free_address_space(),
          .cores = cores()};
}
