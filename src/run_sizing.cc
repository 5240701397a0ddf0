// run_sizing: the arithmetic of a run's size.
#include "run_sizing.h"

#include <algorithm>

#include "extraction.h"
#include "replacement_batch.h"
#include "worker_thread.h"

namespace {

// The descriptors the members in flight and the waiting replacements share.
long shared_descriptors(long free) { return std::max(0L, free - spare_descriptors); }

}  // namespace

int default_thread_count(const system_resources& resources) {
  return std::clamp(resources.cores, 1, max_default_threads);
}

long batch_descriptors(const system_resources& resources) {
  // Without a small limit the batch is bounded by its files alone.
  if (!resources.free_descriptors) return static_cast<long>(replacement_batch::max_files);
  return shared_descriptors(*resources.free_descriptors) / 2;
}

int ring_size(const system_resources& resources, int workers, long reserved) {
  long jobs = max_ring_jobs;
  if (resources.free_descriptors) {
    jobs = std::min(jobs, (shared_descriptors(*resources.free_descriptors) - reserved) / 2);
  }
  if (resources.free_address_space) {
    const long per_worker = static_cast<long>(worker_stack_size) + member_copy_buffer_size;
    jobs =
        std::min(jobs, (*resources.free_address_space - one_thread_reserve - workers * per_worker) /
                           member_head_size);
  }
  return jobs < 2 ? 0 : static_cast<int>(jobs);
}

worker_plan plan_workers(const system_resources& resources, int wanted, long reserved) {
  for (int workers = wanted; workers > 0; --workers) {
    if (const int size = ring_size(resources, workers, reserved); size > 0) {
      return {.workers = workers, .ring_size = size};
    }
  }
  return {};
}
