// pipeline: a ring of member jobs, a queue of jobs to fill, and worker threads.
#include "pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "interrupt.h"
#include "name_components.h"
#include "replacement_batch.h"
#include "run_sizing.h"
#include "worker_thread.h"

namespace {

using stage = member_job::stage;

// Idle workers are woken once this many jobs wait, not for every job: each wake-up is a system
// call on both sides, as costly as a small member's write.
constexpr std::size_t wake_batch = 8;

// Worker threads that fill queued jobs, oldest first. The naming thread fills a job itself when it
// needs one that no worker has taken yet, so it never waits for a worker to wake up. A job is the
// pool's while it is queued or filling; the pool moves it on under its mutex. Destruction stops
// and joins the workers; jobs still queued are dropped (their files, unnamed, vanish when the
// ring is destroyed).
class worker_pool {
 public:
  explicit worker_pool(run_context& run) : run_(run) {}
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

  // Hands a decided job to the workers.
  void submit(member_job& job) {
    bool wake = false;
    {
      const std::lock_guard lock(mutex_);
      job.hand_to(member_job::hold::queued);
      queue_.push_back(&job);
      wake = idle_workers_ > 0 && queue_.size() >= wake_batch;
    }
    if (wake) work_ready_.notify_one();
  }

  // Takes `job` back: out of the queue, still decided, if no thread has taken it yet, else once
  // it is filled. Afterwards no other thread touches it.
  void withdraw(member_job& job) {
    std::unique_lock lock(mutex_);
    if (job.held() == member_job::hold::queued) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
      job.hand_to(member_job::hold::none);
      return;
    }
    while (job.held() == member_job::hold::filling) {
      waiting_for_ = &job;
      job_done_.wait(lock);
      waiting_for_ = nullptr;
    }
  }

  // Returns once `job`, at its turn, is out of the pool. It fills `job` on this thread, through
  // `buffer`, when no worker has taken it yet; while a worker fills it, it fills later queued jobs
  // itself rather than sleep.
  void complete(member_job& job, std::vector<unsigned char>& buffer) {
    std::unique_lock lock(mutex_);
    while (job.in_pool()) {
      if (queue_.empty()) {
        waiting_for_ = &job;
        job_done_.wait(lock);
        waiting_for_ = nullptr;
        continue;
      }
      // Jobs are queued and named in member order, so when `job` is queued it is the oldest.
      member_job* next = take();
      lock.unlock();
      const stage filled = fill_member(run_, *next, buffer,
                                       next == &job ? member_turn::reached : member_turn::ahead);
      lock.lock();
      next->enter(filled);
      next->hand_to(member_job::hold::none);
    }
  }

 private:
  // The oldest queued job, now filling. REQUIRES: mutex_ held, queue_ not empty.
  member_job* take() {
    member_job* job = queue_.front();
    queue_.pop_front();
    job->hand_to(member_job::hold::filling);
    return job;
  }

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
      member_job* job = take();
      lock.unlock();
      const stage filled = fill_member(run_, *job, buffer, member_turn::ahead);
      lock.lock();
      job->enter(filled);
      job->hand_to(member_job::hold::none);
      // Only the naming thread waits for a job, and only for one: wake it when that one is done.
      if (waiting_for_ == job) job_done_.notify_one();
    }
  }

  run_context& run_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  std::deque<member_job*> queue_;
  member_job* waiting_for_ = nullptr;
  int idle_workers_ = 0;
  bool stopping_ = false;
  std::vector<std::unique_ptr<worker_thread>> threads_;
};

// The members in flight: jobs are numbered in member order as they are decided, and job j lives
// in ring slot j % size. Deciding runs ahead of naming by at most `lookahead_` jobs (the whole
// ring with workers, until descriptors or memory run short; 1 without), taking members from the
// directory as it goes, so the directory's records are released while the ring still holds
// their jobs.
class pipeline {
 public:
  pipeline(run_context& run, directory_cursor& members, member_job* ring, int size,
           worker_pool* pool)
      : run_(run),
        members_(members),
        ring_(ring),
        size_(size),
        pool_(pool),
        lookahead_(pool != nullptr ? size : 1) {
    // A waiting file that finds no room at a flush may find it once the members in flight after
    // the one at its turn are let go of.
    run_.replacements.set_room_maker([this] { release_later(); });
  }

  ~pipeline() { run_.replacements.set_room_maker(nullptr); }
  pipeline(const pipeline&) = delete;
  pipeline& operator=(const pipeline&) = delete;

  bool run() {
    bool clean = true;
    for (;; ++named_) {
      decide_ahead();
      if (named_ == decided_) return clean;
      if (!extract_entry(slot(named_))) clean = false;
    }
  }

 private:
  member_job& slot(std::int64_t number) { return ring_[static_cast<std::size_t>(number % size_)]; }

  // Decides members until the lookahead is full or the directory ends. A shortage met on the way
  // shrinks the lookahead and stops deciding for now.
  void decide_ahead() {
    while (more_ && decided_ - named_ < lookahead_) {
      const std::optional<directory_member> member = members_.next();
      if (!member) {
        more_ = false;
        return;
      }
      member_job& job = slot(decided_);
      job.reset(member->index);
      if (decided_ > named_ && passes_through_unnamed(member->node->name())) {
        // An earlier member not yet named may change what this one's path reaches: a name it
        // creates or replaces. Decided at its turn instead, as a run on one thread would.
        put_off_member(run_, job, *member->node);
      } else {
        decide_member(run_, job, *member->node,
                      decided_ == named_ ? member_turn::reached : member_turn::ahead);
      }
      ++decided_;
      // Read before the job is handed over: a worker may move it on from then on.
      const stage s = job.state();
      const bool short_of_resources = job.short_of_resources();
      if (s == stage::decided && pool_ != nullptr) pool_->submit(job);
      if (short_of_resources) return shrink();
    }
  }

  // Whether the path `name` passes through the name of a member decided but not yet named.
  bool passes_through_unnamed(std::string_view name) {
    if (!has_directory_part(name)) return false;
    for (std::int64_t earlier = named_; earlier < decided_; ++earlier) {
      if (passes_through(name, slot(earlier).name)) return true;
    }
    return false;
  }

  // The member's turn: its file filled, by a worker or here, or decided again and made here if it
  // was put off; then named, and its outcome reported. A member that ran short of space,
  // descriptors or memory is made once more after the run lets go of everything else it holds,
  // as a run on one thread that held nothing would make it: the one second try of a run.
  bool extract_entry(member_job& job) {
    if (job.in_pool()) pool_->complete(job, buffer_);
    make_at_turn(run_, job, buffer_);
    if (job.short_of_resources()) {
      let_go();
      job.enter(job.put_off());
      make_at_turn(run_, job, buffer_);
    }
    return report_member(run_, job);
  }

  // Lets go of what the run holds beside the member at its turn: the members in flight after it
  // (it goes on with fewer), and the files waiting to replace existing names, which are put in
  // place, and their directories.
  void let_go() {
    release_later();
    run_.replacements.finish();
  }

  // Lets go of the members in flight after the one at its turn; the run goes on with fewer.
  void release_later() {
    if (decided_ - named_ <= 1) return;
    for (std::int64_t later = named_ + 1; later < decided_; ++later) release(slot(later));
    shrink();
  }

  // Takes a job ahead of its turn back from the pool and closes what it holds open: a job that
  // was decided or filled ahead is put off to its turn, to be made again then.
  void release(member_job& job) {
    if (job.in_pool()) pool_->withdraw(job);
    const stage s = job.state();
    if (s == stage::decided || s == stage::filled || s == stage::put_off) {
      job.enter(job.put_off());
    }
  }

  void shrink() { lookahead_ = std::max<std::int64_t>(1, lookahead_ / 2); }

  run_context& run_;
  directory_cursor& members_;
  member_job* ring_;  // size_ jobs, owned by extract_members, which outlive its pool
  int size_;
  worker_pool* pool_;  // nullptr: no worker, every member filled at its turn on this thread
  std::int64_t lookahead_;
  std::int64_t decided_ = 0;
  std::int64_t named_ = 0;
  bool more_ = true;
  std::vector<unsigned char> buffer_;  // for members this thread fills itself
};

}  // namespace

bool extract_members(run_context& run, directory_cursor& members, std::int64_t records, int threads,
                     const system_resources& resources, long reserved_descriptors) {
  // Workers pay only where there are files to share out and unnamed files to fill: a member
  // under a temporary name must be written on the thread that handles interrupts.
  const int wanted = threads > 1 && records > 1 && run.out_dir.unnamed_files() ? threads - 1 : 0;
  const worker_plan plan = plan_workers(resources, wanted, reserved_descriptors);
  int workers = plan.workers;
  int size = plan.ring_size;  // kept when fewer workers start: a ring sized for more fits fewer
  // Declared before the pool, so the pool's workers are joined before the ring goes away, even
  // when a failure ends the run with jobs still queued.
  std::unique_ptr<member_job[]> ring;
  worker_pool pool(run);
  if (workers > 0) {
    // Workers start with the interrupting signals blocked, so a signal always reaches this
    // thread, which registers pending names.
    [[maybe_unused]] const interrupts_blocked blocked;
    workers = pool.start(workers);
  }
  if (workers == 0) size = 1;
  // No more jobs than the directory has records: a short archive makes a short ring (workers > 0
  // only where records > 1).
  size = static_cast<int>(std::min<std::int64_t>(size, std::max<std::int64_t>(records, 1)));
  ring = std::make_unique<member_job[]>(static_cast<std::size_t>(size));
  return pipeline(run, members, ring.get(), size, workers > 0 ? &pool : nullptr).run();
}
