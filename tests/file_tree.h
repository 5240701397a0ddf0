// Files and directory trees for tests: made before a run, read back after it.
//
// Part of the test-support library (no gtest): the unit tests, the process tests, the fuzzer and
// the benchmarks all use it.
#ifndef VOSTREL_DAT_TESTS_FILE_TREE_H_
#define VOSTREL_DAT_TESTS_FILE_TREE_H_

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

// The whole content of a file, or "" when it can't be read.
std::string read_file(const std::filesystem::path& path);

// Creates or replaces `path` with exactly `bytes`.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Everything under `dir`: files map to their bytes, directories to "<dir>", symlinks to
// "-> target" and anything else (a FIFO, a device) to "<other>", so a stray temporary file or a
// replaced link shows up in a comparison. Nothing but regular files is opened.
std::map<std::string, std::string> tree(const std::filesystem::path& dir);

// "" when `actual` equals `expected`, else one line for each name that differs: "unexpected",
// "missing" or "changed", with short contents or their sizes, so a partial file or a stray
// temporary stands out in a failure message.
std::string tree_difference(const std::map<std::string, std::string>& actual,
                            const std::map<std::string, std::string>& expected);

// Makes `entries` under `dir` in the notation tree() uses: "<dir>" makes a directory, "-> x" a
// symlink to x, anything else a file of those bytes. Map order puts a directory before what it
// holds.
void make_tree(const std::filesystem::path& dir, const std::map<std::string, std::string>& entries);

// A directory `name` made under `root` and holding `before` (as make_tree), such as a run's working
// directory; returns its path.
std::filesystem::path make_directory_tree(const std::filesystem::path& root,
                                          const std::string& name,
                                          const std::map<std::string, std::string>& before);

#endif  // VOSTREL_DAT_TESTS_FILE_TREE_H_
