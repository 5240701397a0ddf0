// A failed allocation, on purpose: what the tool prints when memory runs out, through the real
// code paths. This file replaces the global operator new for the whole test binary; it behaves as
// the standard one unless a test arms it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "archive_file.h"
#include "archive_sources.h"
#include "archive_writer.h"
#include "extract_archive.h"
#include "file_tree.h"
#include "main.h"
#include "scratch_dir.h"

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

namespace fs = std::filesystem;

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

// What a run left: whether it ended clean, its console lines, and every file it wrote with its
// bytes.
struct outcome {
  bool clean = true;
  std::string out;
  std::string err;
  std::map<std::string, std::string> files;
};

// One case: an archive of members of `sizes`, run with allocations of `failing` bytes failing,
// through the tool over a file or through the entry point over memory (where a member beyond its
// first 64 KiB goes through the copy buffer, having no descriptor for the kernel to copy from).
struct allocation_case {
  const char* what;
  std::initializer_list<std::uint32_t> sizes;
  std::size_t failing;
  bool through_the_tool;
  outcome want;
};

// Runs the case on `threads` threads in a fresh directory and returns what the run left.
outcome run_case(const allocation_case& c, int threads) {
  const scratch_dir dir("vostrel_allocation_test");
  const std::string bytes = archive_of_sizes(c.sizes);
  const std::string archive_path = (dir.path() / "in.dat").string();
  write_file(archive_path, bytes);
  fs::create_directory(dir.path() / "out");
  const working_directory inside(dir.path() / "out");
  memory_archive in_memory(byte_span(bytes));
  outcome result;
  std::ostringstream out;
  std::ostringstream err;
  {
    const failing_allocations failing(c.failing);
    if (c.through_the_tool) {
      const char* argv[] = {"vostrel_dat", archive_path.c_str()};
      result.clean = tool_main(2, argv, out, err, {.threads = threads}) == exit_ok;
    } else {
      result.clean = extract_archive(in_memory, out, err, {.threads = threads});
    }
  }
  result.out = out.str();
  result.err = err.str();
  result.files = tree(".");
  return result;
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
       {false, "number of files: 2\nfinished\n", "error: out of memory\n", {}}},
      {"a member's copy buffer (1 MiB): that member is reported",
       {3 << 20, 10},
       1 << 20,
       false,
       {false,
        "number of files: 2\n",
        "error: member 0 \"m0\": out of memory\n",
        {{"m1", std::string(10, 'x')}}}},
      {"a member's first 64 KiB, read before its file is filled: that member is reported",
       {100000, 10, 70000},
       64 << 10,
       false,
       {false,
        "number of files: 3\n",
        "error: member 0 \"m0\": out of memory\n"
        "error: member 2 \"m2\": out of memory\n",
        {{"m1", std::string(10, 'x')}}}},
  };
  for (const allocation_case& c : cases) {
    SCOPED_TRACE(c.what);
    const outcome one = run_case(c, 1);
    const outcome two = run_case(c, 2);
    EXPECT_EQ(one.err, two.err);
    EXPECT_EQ(one.out, two.out);
    EXPECT_EQ(one.files, two.files);
    EXPECT_EQ(one.clean, two.clean);
    EXPECT_EQ(one.err, c.want.err);
    EXPECT_EQ(one.out, c.want.out);
    EXPECT_EQ(one.files, c.want.files);
    EXPECT_EQ(one.clean, c.want.clean);
  }
}

}  // namespace
