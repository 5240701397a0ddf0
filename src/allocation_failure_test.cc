// A failed allocation, on purpose: what the tool prints when memory runs out, through the real
// code paths. This file replaces the global operator new for the whole test binary; it behaves as
// the standard one unless a test arms it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include "archive_file.h"
#include "archive_reader.h"
#include "directory_cursor.h"
#include "entry_list.h"
#include "extraction.h"
#include "main.h"
#include "output_dir.h"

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

// A fresh directory made the working directory while it lives, and removed afterwards.
class scratch_cwd {
 public:
  scratch_cwd() : home_(fs::current_path()) {
    std::string pattern = (fs::temp_directory_path() / "vostrel_allocation_test-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
    fs::current_path(path_);
  }
  ~scratch_cwd() {
    fs::current_path(home_);
    fs::remove_all(path_);
  }
  scratch_cwd(const scratch_cwd&) = delete;
  scratch_cwd& operator=(const scratch_cwd&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path home_;
  fs::path path_;
};

void put_u32le(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// An archive of members named "m0", "m1", ... of the given sizes, filled with 'x'.
std::string archive_of_sizes(std::initializer_list<std::uint32_t> sizes) {
  std::string directory;
  std::string data;
  int i = 0;
  for (const std::uint32_t size : sizes) {
    std::string name = "m" + std::to_string(i++);
    name.resize(16, '\0');
    directory += name;
    put_u32le(directory, static_cast<std::uint32_t>(data.size()));
    put_u32le(directory, size);
    directory += std::string(8, '\0');
    data += std::string(size, 'x');
  }
  std::string archive = "vostrel test";
  put_u32le(archive, static_cast<std::uint32_t>(sizes.size()));
  return archive + directory + data;
}

// The read-ahead window (256 KiB for an archive at least that long) can't be had: the run stops
// with one line, on one thread and on two, and no file is left.
TEST(AllocationFailure, TheRunStopsWithAMessage) {
  for (const int threads : {1, 2}) {
    SCOPED_TRACE(std::to_string(threads) + " thread(s)");
    const scratch_cwd dir;
    const fs::path archive = dir.path() / "in.dat";
    std::ofstream(archive, std::ios::binary) << archive_of_sizes({300000, 10});
    fs::create_directory("out");
    fs::current_path("out");
    const std::string archive_path = archive.string();
    std::ostringstream out;
    std::ostringstream err;
    int status = 0;
    {
      const failing_allocations failing(256 << 10);
      const char* argv[] = {"vostrel_dat", archive_path.c_str()};
      status = tool_main(2, argv, out, err, {.threads = threads});
    }
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out.str(), "number of files: 2\nfinished\n");
    EXPECT_EQ(err.str(), "error: out of memory\n");
    EXPECT_TRUE(fs::is_empty(".")) << "a file was left";
  }
}

// A thread filling a member can't have its copy buffer (1 MiB): that member is reported and the
// run goes on, on one thread as on two. A memory archive has no descriptor, so the rest of a
// member beyond its first 64 KiB goes through the buffer.
TEST(AllocationFailure, AMemberThatGetsNoMemoryIsReportedAndTheRunGoesOn) {
  const std::string bytes = archive_of_sizes({3 << 20, 10});
  for (const int threads : {1, 2}) {
    SCOPED_TRACE(std::to_string(threads) + " thread(s)");
    memory_archive archive({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
    const scratch_cwd dir;
    std::ostringstream out;
    std::ostringstream err;
    const directory_info info = read_directory(archive, out);
    status error;
    const std::unique_ptr<output_dir> out_dir = output_dir::open_current(&error);
    ASSERT_NE(out_dir, nullptr) << error.text();
    entry_list entries(out);
    directory_cursor members(archive, info, entries);
    extraction run{archive, archive, info.data_start, *out_dir, err};
    bool clean = true;
    {
      const failing_allocations failing(1 << 20);
      clean = extract_members(run, members, info.records, threads);
    }
    EXPECT_FALSE(clean);
    EXPECT_EQ(err.str(), "error: member 0 \"m0\": out of memory\n");
    EXPECT_TRUE(fs::exists("m1"));
    EXPECT_FALSE(fs::exists("m0"));
  }
}

}  // namespace
