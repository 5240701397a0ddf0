// The sizing of a run against the resources it is given: threads, the replacement batch's share
// of the descriptors, and the workers and ring the pipeline gets, at the edges where a run on one
// thread must take over.
#include "run_sizing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

constexpr long head = 64L << 10;                            // a job's head
constexpr long per_worker = (512L << 10) + (1L << 20);      // a worker's stack and copy buffer
constexpr long one_worker_needs = (2L << 20) + per_worker;  // beside the one-thread reserve
constexpr long two_workers_need = (2L << 20) + 2 * per_worker;

struct sizing_case {
  std::string what;
  system_resources resources;
  int wanted;  // workers the run would start if resources allowed
  long batch;
  int workers;
  int ring;
};

TEST(RunSizing, ResourcesGiveTheBatchItsShareAndThePipelineItsWorkersAndRing) {
  const auto descriptors = [](long free) { return system_resources{.free_descriptors = free}; };
  const auto space = [](long free) {
    return system_resources{.free_descriptors = 1024, .free_address_space = free};
  };
  const sizing_case cases[] = {
      // Descriptors: 8 kept spare, half of the rest for the batch, two per job.
      {"ample descriptors", descriptors(1024), 1, 508, 1, 64},
      {"no small limit (Windows handles)", {}, 1, 1024, 1, 64},
      {"ring just full", descriptors(263), 1, 127, 1, 64},
      {"ring one short of full", descriptors(262), 1, 127, 1, 63},
      {"just enough to run ahead", descriptors(15), 1, 3, 1, 2},
      {"one short of running ahead", descriptors(14), 1, 3, 0, 1},
      {"only the spare ones", descriptors(8), 1, 0, 0, 1},
      {"one beyond the spare ones", descriptors(9), 1, 0, 0, 1},
      {"two beyond the spare ones", descriptors(10), 1, 1, 0, 1},
      {"none", descriptors(0), 1, 0, 0, 1},
      // Address space: a one-thread run's reserve, each worker's stack and buffer, a head a job.
      {"no address-space limit",
       {.free_descriptors = 1024, .free_address_space = std::nullopt},
       1,
       508,
       1,
       64},
      {"just enough space to run ahead", space(one_worker_needs + 2 * head), 1, 508, 1, 2},
      {"one byte short of running ahead", space(one_worker_needs + 2 * head - 1), 1, 508, 0, 1},
      {"space for one job short of a full ring", space(one_worker_needs + 64 * head - 1), 1, 508, 1,
       63},
      {"space for a full ring", space(one_worker_needs + 64 * head), 1, 508, 1, 64},
      {"no space at all", space(0), 1, 508, 0, 1},
      {"space for two workers", space(two_workers_need + 2 * head), 2, 508, 2, 2},
      {"space for one of two workers", space(two_workers_need + 2 * head - 1), 2, 508, 1, 25},
      // Descriptors and space both short: the tighter one sizes the ring.
      {"descriptors tighter than space",
       {.free_descriptors = 15, .free_address_space = 1L << 30},
       1,
       3,
       1,
       2},
      {"space tighter than descriptors",
       {.free_descriptors = 1024, .free_address_space = one_worker_needs + 5 * head},
       1,
       508,
       1,
       5},
      // A run that wants no worker gets none, whatever is free.
      {"no worker wanted", descriptors(1024), 0, 508, 0, 1},
  };
  for (const sizing_case& c : cases) {
    SCOPED_TRACE(c.what);
    const long batch = batch_descriptors(c.resources);
    EXPECT_EQ(batch, c.batch);
    const worker_plan plan = plan_workers(c.resources, c.wanted, batch);
    EXPECT_EQ(plan.workers, c.workers);
    EXPECT_EQ(plan.ring_size, c.ring);
  }
}

TEST(RunSizing, DefaultThreadsFollowTheCoresWithinBounds) {
  const struct {
    int cores;
    int threads;
  } cases[] = {
      {0, 1},  // the system can't say
      {1, 1},
      {max_default_threads, max_default_threads},
      {max_default_threads + 1, max_default_threads},
      {256, max_default_threads},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_thread_count({.cores = c.cores}), c.threads) << c.cores << " cores";
  }
}

}  // namespace
