// A fresh directory for one test, removed with everything in it when the test is done, and a
// guard that makes a directory the working directory for a while and then goes back.
//
// Part of the test-support library (no gtest): the unit tests, the process tests, the fuzzer and
// the benchmarks all use it.
#ifndef VOSTREL_DAT_TESTS_SCRATCH_DIR_H_
#define VOSTREL_DAT_TESTS_SCRATCH_DIR_H_

#include <filesystem>
#include <string_view>

// Makes `dir` the working directory while it lives, then goes back to the one before. In-process
// runs of the tool write into the working directory, so a test that runs one holds this guard.
class working_directory {
 public:
  // Throws std::filesystem::filesystem_error when `dir` can't be entered.
  explicit working_directory(const std::filesystem::path& dir);
  // Aborts when the earlier directory can't be entered again: every later test would run, and
  // write, somewhere else.
  ~working_directory();
  working_directory(const working_directory&) = delete;
  working_directory& operator=(const working_directory&) = delete;

 private:
  std::filesystem::path home_;
};

// A new empty directory under the system's temporary directory, named PREFIX-XXXXXX; removed with
// its contents on destruction.
class scratch_dir {
 public:
  // Throws std::runtime_error when the directory can't be made.
  explicit scratch_dir(std::string_view prefix = "vostrel_test");
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // This directory as the working directory until the returned guard goes; let the guard go
  // before the scratch_dir, which it is when both are locals declared in this order.
  [[nodiscard]] working_directory enter() const { return working_directory(path_); }

 private:
  std::filesystem::path path_;
};

#endif  // VOSTREL_DAT_TESTS_SCRATCH_DIR_H_
