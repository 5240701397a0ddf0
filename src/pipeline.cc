// parallel_extraction: a ring of member jobs, a queue of jobs to fill, and worker threads.
#include "parallel_extraction.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "interrupt.h"
#include "replacement_batch.h"
#include "worker_thread.h"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#endif

namespace {

// Jobs in the ring: enough that the workers always find work queued while the naming thread is
// busy, few enough to keep memory (each job's head is up to 64 KiB) and descriptors small.
constexpr long ring_jobs = 64;

// Idle workers are woken once this many jobs wait, not for every job: each wake-up is a system
// call on both sides, as costly as a small member's write.
constexpr std::size_t wake_batch = 8;

// Descriptors left free beyond the jobs' own, for whatever else the process may open meanwhile,
// and for the directories that files waiting to replace existing ones hold open.
constexpr long spare_descriptors = 8 + static_cast<long>(replacement_batch::max_held_directories);

// Address space a run on one thread may still map once it has started: its directory window,
// its copy buffer, the names and messages on its way.
constexpr long one_thread_reserve = 2L << 20;

enum class slot_state { idle, queued, taken, filled };

struct ring_slot {
  member_job job;
  slot_state state = slot_state::idle;  // guarded by the pool's mutex
  bool submitted = false;               // the naming thread's own record: handed to the pool
};

// Worker threads that fill queued jobs, oldest first. The naming thread fills a job itself when it
// needs one that no worker has taken yet, so it never waits for a worker to wake up. Destruction
// stops and joins the workers; jobs still queued are dropped (their files, unnamed, vanish when
// the ring is destroyed).
class worker_pool {
 public:
  explicit worker_pool(extraction& run) : run_(run) {}
  ~worker_pool() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      queue_.clear();
    }
    work_ready_.notify_all();
    threads_.clear();  // joins them
  }
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  // Starts up to `count` workers; returns how many started.
  int start(int count) {
    try {
      threads_.reserve(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
      return 0;
    }
    for (int i = 0; i < count; ++i) {
      std::unique_ptr<worker_thread> t = worker_thread::start([this] { work(); });
      if (t == nullptr)
        break;  // a thread limit, or no room for a stack: make do with those running
      threads_.push_back(std::move(t));
    }
    return static_cast<int>(threads_.size());
  }

  void submit(ring_slot& s) {
    bool wake = false;
    {
      const std::lock_guard lock(mutex_);
      s.state = slot_state::queued;
      queue_.push_back(&s);
      wake = idle_workers_ > 0 && queue_.size() >= wake_batch;
    }
    if (wake) work_ready_.notify_one();
  }

  // Takes `s` back from the pool: out of the queue if no thread has taken it yet, else once it is
  // filled. Afterwards no thread touches it.
  void withdraw(ring_slot& s) {
    std::unique_lock lock(mutex_);
    if (s.state == slot_state::queued) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), &s));
      s.state = slot_state::idle;
      return;
    }
    while (s.state == slot_state::taken) {
      waiting_for_ = &s;
      job_done_.wait(lock);
      waiting_for_ = nullptr;
    }
  }

  // Returns once `s` is filled. It fills `s` on this thread, through `buffer`, when no worker has
  // taken it yet; while a worker fills it, it fills later queued jobs itself rather than sleep.
  void complete(ring_slot& s, std::vector<unsigned char>& buffer) {
    std::unique_lock lock(mutex_);
    while (s.state != slot_state::filled) {
      if (queue_.empty()) {
        waiting_for_ = &s;
        job_done_.wait(lock);
        waiting_for_ = nullptr;
        continue;
      }
      // Jobs are queued and named in member order, so when `s` is queued it is the oldest.
      ring_slot* next = queue_.front();
      queue_.pop_front();
      next->state = slot_state::taken;
      lock.unlock();
      fill_member(run_, next->job, buffer, next == &s);
      lock.lock();
      next->state = slot_state::filled;
    }
  }

 private:
  void work() {
    std::vector<unsigned char> buffer;
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!stopping_ && queue_.empty()) {
        ++idle_workers_;
        work_ready_.wait(lock);
        --idle_workers_;
      }
      if (stopping_) return;
      ring_slot* s = queue_.front();
      queue_.pop_front();
      s->state = slot_state::taken;
      lock.unlock();
      fill_member(run_, s->job, buffer, false);
      lock.lock();
      s->state = slot_state::filled;
      // Only the naming thread waits for a job, and only for one: wake it when that one is done.
      if (waiting_for_ == s) job_done_.notify_one();
    }
  }

  extraction& run_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  std::deque<ring_slot*> queue_;
  ring_slot* waiting_for_ = nullptr;
  int idle_workers_ = 0;
  bool stopping_ = false;
  std::vector<std::unique_ptr<worker_thread>> threads_;
};

#ifndef _WIN32
// How many descriptors the process has open now, those it inherited included: a parent (a build
// system, an editor, a service) may leave hundreds open.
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

// Address space the process may still map under RLIMIT_AS (ulimit -v), or nullopt when no
// limit is set or the space in use can't be read.
std::optional<long> free_address_space() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
#ifdef __linux__
  std::ifstream statm("/proc/self/statm");
  if (unsigned long pages = 0; statm >> pages) {
    const long used = static_cast<long>(pages) * ::sysconf(_SC_PAGESIZE);
    return static_cast<long>(std::min<rlim_t>(limit.rlim_cur, rlim_t{1} << 62)) - used;
  }
#endif
  return std::nullopt;
}
#endif

// How many jobs may be on their way at once beside `workers` worker threads. Each job holds a
// file descriptor, and one more for a member in a subdirectory, taken from the descriptors still
// free under the limit; and up to a head of memory, taken from the address space still free once
// the workers' stacks and buffers and what a run on one thread needs are set aside, so that
// wherever a run on one thread fits, this one does too. 0 when too little is free to run ahead.
int ring_size(int workers) {
#ifdef _WIN32
  static_cast<void>(workers);
  return static_cast<int>(ring_jobs);  // handles have no small per-process limit
#else
  rlimit limit{};
  const long room = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                        ? static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1 << 30))
                        : 1024;
  long jobs = std::min(ring_jobs, (room - open_descriptors(room) - spare_descriptors) / 2);
  if (const std::optional<long> space = free_address_space()) {
    const long per_worker = static_cast<long>(worker_stack_size) + member_copy_buffer_size;
    jobs = std::min(jobs, (*space - one_thread_reserve - workers * per_worker) / member_head_size);
  }
  return jobs < 2 ? 0 : static_cast<int>(jobs);
#endif
}

// Takes `s` back from the pool and closes what its job holds open: a job that was prepared or
// filled ahead is left at_turn, to be made again at its turn.
void release(worker_pool& pool, ring_slot& s) {
  if (s.submitted) pool.withdraw(s);
  s.submitted = false;
  using stage = member_job::stage;
  if (s.job.state == stage::to_fill || s.job.state == stage::filled ||
      s.job.state == stage::at_turn) {
    s.job.leave_for_turn();
  }
}

}  // namespace

int default_thread_count() {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
#if defined(__linux__)
  // The cores this process may actually use (taskset, container limits), not all the machine has.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
#endif
  return std::clamp(cores, 1, max_default_threads);
}

std::optional<bool> extract_in_parallel(extraction& run, directory_cursor& members, int threads) {
  if (threads < 2) return std::nullopt;
  const int size = ring_size(threads - 1);
  // cppcheck-suppress knownConditionTrueFalse ; never 0 on Windows, but on POSIX under a low limit
  if (size == 0) return std::nullopt;

  // Declared before the pool, so the pool's workers are joined before the ring goes away.
  const auto ring = std::make_unique<ring_slot[]>(static_cast<std::size_t>(size));
  worker_pool pool(run);
  {
    // Workers start with the interrupting signals blocked, so a signal always reaches this
    // thread, which registers pending names.
    [[maybe_unused]] const interrupts_blocked blocked;
    if (pool.start(threads - 1) == 0) return std::nullopt;
  }

  // Jobs are numbered in member order as they are prepared; job j lives in ring slot j % size.
  // Preparation runs ahead of naming by at most `window` jobs (the whole ring, until the
  // descriptors run short), taking members from the directory as it goes, so the directory's
  // window is released while the ring still holds its jobs.
  bool clean = true;
  std::vector<unsigned char> buffer;  // for members this thread fills itself
  int window = size;
  std::int64_t prepared = 0;
  bool more = true;
  for (std::int64_t named = 0;; ++named) {
    for (; more && prepared - named < window; ++prepared) {
      const std::optional<directory_member> member = members.next();
      if (!member) {
        more = false;
        break;
      }
      ring_slot& s = ring[static_cast<std::size_t>(prepared % size)];
      s.job.reset(member->index);
      prepare_member(run, s.job, *member->node, prepared == named);
      // Read before the job is handed over: a worker may write it from then on.
      const bool short_of_resources = s.job.short_of_resources();
      s.submitted = s.job.state == member_job::stage::to_fill;
      if (s.submitted) pool.submit(s);
      if (short_of_resources) {
        window = std::max(1, window / 2);
        ++prepared;
        break;
      }
    }
    if (named == prepared) break;
    ring_slot& s = ring[static_cast<std::size_t>(named % size)];
    if (s.submitted) pool.complete(s, buffer);
    fill_at_turn(run, s.job, buffer);
    if (s.job.short_of_resources() && prepared - named > 1) {
      // The descriptors or the memory ran out with other members in flight: let go of all of
      // them, go on with fewer, and try this member again alone, as the sequential run would.
      for (std::int64_t later = named + 1; later < prepared; ++later) {
        release(pool, ring[static_cast<std::size_t>(later % size)]);
      }
      window = std::max(1, window / 2);
      s.job.leave_for_turn();
      fill_at_turn(run, s.job, buffer);
    }
    if (!finish_member(run, s.job, buffer)) clean = false;
  }
  return clean;
}
