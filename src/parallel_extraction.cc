// parallel_extraction: a ring of member jobs, a queue of jobs to fill, and worker threads.
#include "parallel_extraction.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "interrupt.h"

#ifndef _WIN32
#include <sched.h>
#include <sys/resource.h>
#endif

namespace {

// Jobs in the ring per worker: enough that workers never wait for the naming thread to prepare
// more, few enough to keep memory (each job's head is up to 64 KiB) and descriptors small.
constexpr int jobs_per_thread = 16;

// Descriptors kept free for the process itself: the console, the archive, the working directory.
constexpr long reserved_descriptors = 32;

struct ring_slot {
  member_job job;
  bool in_flight = false;  // queued or being filled; guarded by the pool's mutex
};

// Worker threads that fill queued jobs. Destruction stops and joins them; jobs still queued are
// dropped (their files, unnamed, vanish when the ring is destroyed).
class worker_pool {
 public:
  explicit worker_pool(extraction& run) : run_(run) {}
  ~worker_pool() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      for (ring_slot* s : queue_) s->in_flight = false;
      queue_.clear();
    }
    work_ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  // Starts up to `count` workers; returns how many started.
  int start(int count) {
    for (int i = 0; i < count; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // a thread limit: make do with those running
      }
    }
    return static_cast<int>(threads_.size());
  }

  void submit(ring_slot& s) {
    {
      const std::lock_guard lock(mutex_);
      s.in_flight = true;
      queue_.push_back(&s);
    }
    work_ready_.notify_one();
  }

  // Waits until `s` is no longer in flight.
  void wait(ring_slot& s) {
    std::unique_lock lock(mutex_);
    while (s.in_flight) {
      waiting_for_ = &s;
      job_done_.wait(lock);
    }
    waiting_for_ = nullptr;
  }

 private:
  void work() {
    std::vector<unsigned char> buffer;
    std::unique_lock lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      ring_slot* s = queue_.front();
      queue_.pop_front();
      lock.unlock();
      try {
        fill_member(run_, s->job, buffer, false);
      } catch (const std::bad_alloc&) {
        s->job.file.discard();
        s->job.error = "out of memory";
        s->job.state = member_job::stage::failed;
      }
      lock.lock();
      s->in_flight = false;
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
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// How many jobs may be on their way at once: each holds a file descriptor, and one more for a
// member in a subdirectory. 0 when the descriptor limit is too low to run ahead at all.
int ring_size(int threads) {
  long room = 1024;
#ifndef _WIN32
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    room = static_cast<long>(limit.rlim_cur);
  }
#endif
  const long by_descriptors = (room - reserved_descriptors) / 2;
  const long wanted = static_cast<long>(threads) * jobs_per_thread;
  const long size = std::min(wanted, by_descriptors);
  return size < 2 * static_cast<long>(threads) ? 0 : static_cast<int>(size);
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

std::optional<bool> extract_in_parallel(extraction& run, int threads) {
  const std::int32_t count = run.entries.count();
  const int size = ring_size(threads);
  if (count < 2 || size == 0) return std::nullopt;

  // Declared before the pool, so the pool's workers are joined before the ring goes away.
  const auto ring = std::make_unique<ring_slot[]>(static_cast<std::size_t>(size));
  worker_pool pool(run);
  {
    // Workers start with the interrupting signals blocked, so a signal always reaches this
    // thread, which registers pending names.
    const interrupts_blocked blocked;
    if (pool.start(threads) == 0) return std::nullopt;
  }

  bool clean = true;
  std::vector<unsigned char> buffer;  // for members this thread fills itself at their turn
  std::int32_t next_prepared = 0;
  for (std::int32_t next_named = 0; next_named < count; ++next_named) {
    for (; next_prepared < count && next_prepared - next_named < size; ++next_prepared) {
      ring_slot& s = ring[static_cast<std::size_t>(next_prepared % size)];
      s.job.reset(next_prepared);
      prepare_member(run, s.job, next_prepared == next_named);
      if (s.job.state == member_job::stage::to_fill) pool.submit(s);
    }
    ring_slot& s = ring[static_cast<std::size_t>(next_named % size)];
    pool.wait(s);
    if (!finish_member(run, s.job, buffer)) clean = false;
  }
  return clean;
}
