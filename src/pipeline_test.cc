// The pipeline against itself: a run with worker threads must end exactly as the run on one
// thread, over archives whose members share, clash over and fail on their names.
#include "pipeline.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "in_process_run.h"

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

}  // namespace
