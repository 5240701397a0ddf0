// A failed allocation, on purpose: what the tool prints when memory runs out, through the real
// code paths. This file replaces the global operator new for the whole test binary; it behaves as
// the standard one unless a test arms it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "in_process_run.h"

namespace {

// Allocations of exactly this many bytes fail while it is not 0.
std::atomic<std::size_t> failing_size{0};

}  // namespace

void* operator new(std::size_t size) {
  const std::size_t failing = failing_size.load(std::memory_order_relaxed);
  if (failing != 0 && size == failing) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

// g++ sees free() given what operator new returned; here operator new is malloc.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t /*size*/) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

// Allocations of `size` bytes fail while it lives.
class failing_allocations {
 public:
  explicit failing_allocations(std::size_t size) { failing_size.store(size); }
  ~failing_allocations() { failing_size.store(0); }
  failing_allocations(const failing_allocations&) = delete;
  failing_allocations& operator=(const failing_allocations&) = delete;
};

// An archive of members named "m0", "m1", ... of the given sizes, filled with 'x'.
std::string archive_of_sizes(std::initializer_list<std::uint32_t> sizes) {
  std::vector<test_member> members;
  for (const std::uint32_t size : sizes) {
    members.push_back({"m" + std::to_string(members.size()), std::string(size, 'x')});
  }
  return make_archive(members);
}

// One case: an archive of members of `sizes`, run with allocations of `failing` bytes failing,
// through the tool over a file or through the entry point over memory (where a member beyond its
// first 64 KiB goes through the copy buffer, having no descriptor for the kernel to copy from).
struct allocation_case {
  const char* what;
  std::initializer_list<std::uint32_t> sizes;
  std::size_t failing;
  bool through_the_tool;
  bool clean;
  std::string out;
  std::string err;
  std::map<std::string, std::string> files;
};

// Runs the case on `threads` threads in a fresh directory, allocations of the case's size failing
// for the run alone, and returns what the run left.
run_outcome run_case(const allocation_case& c, int threads) {
  const std::string bytes = archive_of_sizes(c.sizes);
  std::optional<failing_allocations> failing;
  const run_request request{.settings = {.threads = threads},
                            .at_start = [&] { failing.emplace(c.failing); },
                            .at_end = [&] { failing.reset(); }};
  return c.through_the_tool ? tool_in_process(bytes, request) : extract_in_process(bytes, request);
}

// Where memory runs out decides whether the run stops with one line (what the whole run needs)
// or reports the member and goes on (what one member needs): the same on one thread as on two,
// and the two runs leave exactly the same.
TEST(AllocationFailure, OneAndTwoThreadsEndAlike) {
  const allocation_case cases[] = {
      {"the read-ahead buffer (256 KiB, for an archive at least that long): the run stops",
       {300000, 10},
       256 << 10,
       true,
       false,
       "number of files: 2\nfinished\n",
       "error: out of memory\n",
       {}},
      {"a member's copy buffer (1 MiB): that member is reported",
       {3 << 20, 10},
       1 << 20,
       false,
       false,
       "number of files: 2\n",
       "error: member 0 \"m0\": out of memory\n",
       {{"m1", std::string(10, 'x')}}},
      {"a member's first 64 KiB, read before its file is filled: that member is reported",
       {100000, 10, 70000},
       64 << 10,
       false,
       false,
       "number of files: 3\n",
       "error: member 0 \"m0\": out of memory\n"
       "error: member 2 \"m2\": out of memory\n",
       {{"m1", std::string(10, 'x')}}},
  };
  for (const allocation_case& c : cases) {
    SCOPED_TRACE(c.what);
    const run_outcome one = run_case(c, 1);
    const run_outcome two = run_case(c, 2);
    EXPECT_EQ(one.err, two.err);
    EXPECT_EQ(one.out, two.out);
    EXPECT_EQ(one.files, two.files);
    EXPECT_EQ(one.clean, two.clean);
    EXPECT_EQ(one.err, c.err);
    EXPECT_EQ(one.out, c.out);
    EXPECT_EQ(one.files, c.files);
    EXPECT_EQ(one.clean, c.clean);
  }
}

}  // namespace
