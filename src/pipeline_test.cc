// The pipeline against itself: a run with worker threads must end exactly as the run on one
// thread, over archives whose members share, clash over and fail on their names.
#include "pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "archive_sources.h"
#include "archive_writer.h"
#include "in_process_run.h"
#include "run_sizing.h"

namespace {

// The run over `bytes` in a fresh directory holding `before`, held to the bound on its reads.
run_outcome extract(const std::string& bytes, const run_settings& settings,
                    const std::map<std::string, std::string>& before) {
  run_outcome o =
      extract_in_process(bytes, {.settings = settings, .before = before, .bound_reads = true});
  EXPECT_EQ(o.read_bound_excess, "");
  return o;
}

// Members that share names, including names that differ only in spelling ("a", "./a") and names
// whose fate depends on an earlier member (a file named like a directory another member needs),
// with some members failing on the way: a parallel run must end exactly as the sequential one,
// however its threads interleave, and however the directory's reads fall against the ring of
// members in flight (a read of 3 records is far smaller than the ring). Run many times to give
// a race the chance to show, and under ThreadSanitizer in CI.
TEST(Pipeline, ParallelRunEndsAsTheSequentialOne) {
  // A fixed seed: every run sees the same archives, so a failure can be reproduced.
  std::mt19937 random(20261212);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
  const std::vector<std::string> names = {"a", "./a",   "b", "sub/a", "sub//a", "sub/./b",
                                          "c", "c.ogg", "d", "sub",   "e",      "e/x"};
  for (int round = 0; round < 20; ++round) {
    std::vector<test_member> members;
    const int count = 40 + static_cast<int>(random() % 80);
    for (int i = 0; i < count; ++i) {
      test_member m;
      m.name = names[random() % names.size()];
      const unsigned kind = random() % 10;
      const std::size_t size = kind == 0 ? 70000 + random() % 5000 : random() % 300;
      m.data = patterned(size, static_cast<unsigned>(i));
      if (kind == 1 && size >= 68) m.data.replace(64, 4, "OggS");
      if (kind == 2) m.size = static_cast<std::int32_t>(size) + 50;  // runs past the end
      if (kind == 3) m.offset = (1 << 30);                           // starts past the end
      if (kind == 4) m.name = "../" + m.name;                        // refused
      if (kind == 5) m.name = "missing/" + m.name;                   // no such directory
      members.push_back(m);
    }
    // The size that runs past the end must really run past the end of the archive: make the
    // last member one of those.
    members.back().size = 1 << 20;
    const std::string bytes = make_archive(members);
    const std::map<std::string, std::string> before = {{"sub", "<dir>"}, {"d", "old d"}};
    const run_outcome sequential = extract(bytes, {.threads = 1}, before);
    for (const run_settings& way : {run_settings{.threads = 2}, run_settings{.threads = 4},
                                    run_settings{.threads = 2, .directory_records_per_read = 3},
                                    run_settings{.threads = 1, .directory_records_per_read = 3}}) {
      SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(way.threads) +
                   " thread(s), records per read " +
                   std::to_string(way.directory_records_per_read));
      const run_outcome parallel = extract(bytes, way, before);
      ASSERT_EQ(parallel.err, sequential.err);
      ASSERT_EQ(parallel.files, sequential.files);
      ASSERT_EQ(parallel.clean, sequential.clean);
    }
  }
}

// Forwards reads to another source and notes whether any came from a thread other than the one
// that made it: a worker's.
class thread_noting_source final : public archive_source {
 public:
  explicit thread_noting_source(archive_source& inner) : inner_(inner) {}
  std::int64_t length() const override { return inner_.length(); }
  archive_read read_at(std::int64_t pos, std::span<unsigned char> dst) override {
    if (std::this_thread::get_id() != owner_) read_by_worker_ = true;
    return inner_.read_at(pos, dst);
  }
  bool read_by_worker() const { return read_by_worker_; }

 private:
  archive_source& inner_;
  const std::thread::id owner_ = std::this_thread::get_id();
  std::atomic<bool> read_by_worker_ = false;
};

// The resources a run is given in its settings size it in place of the process's own: where they
// leave no room to run ahead, no worker starts (and the run still extracts everything), however
// much the process really has. Where they leave room, a worker takes part; that it does is
// checked over a few runs, as a run on two threads may by chance leave the worker nothing.
TEST(Pipeline, ResourcesGivenInTheSettingsSizeTheRun) {
  constexpr long head = 64L << 10;
  constexpr long one_worker_needs = (2L << 20) + (512L << 10) + (1L << 20);
  // Members longer than a job's head, which the deciding thread reads: a worker that fills one
  // reads the rest of it from the archive.
  std::vector<test_member> members;
  members.reserve(100);
  for (int i = 0; i < 100; ++i) {
    members.push_back(
        {.name = "m" + std::to_string(i), .data = patterned(100000, static_cast<unsigned>(i))});
  }
  const std::string bytes = make_archive(members);
  const struct {
    std::string what;
    system_resources resources;
    bool worker;
  } cases[] = {
      {"one descriptor short of running ahead", {.free_descriptors = 14}, false},
      {"one byte of address space short of running ahead",
       {.free_descriptors = 1024, .free_address_space = one_worker_needs + 2 * head - 1},
       false},
      {"ample", {.free_descriptors = 1024}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool worker = false;
    for (int run = 0; run < (c.worker ? 20 : 3) && !worker; ++run) {
      memory_archive in_memory(byte_span(bytes));
      thread_noting_source source(in_memory);
      const run_outcome o =
          extract_in_process(source, {.settings = {.threads = 2, .resources = c.resources}});
      ASSERT_TRUE(o.clean) << o.err;
      ASSERT_EQ(o.files.size(), members.size());
      worker = source.read_by_worker();
    }
    EXPECT_EQ(worker, c.worker);
  }
}

}  // namespace
