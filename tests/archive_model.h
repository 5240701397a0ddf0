// archive_model: what a run of the tool must leave for a given archive, worked out from the
// archive's layout and the documented messages alone, without any of the tool's code. The fuzzer
// and the seeded random process test compare every run with it; where the two disagree, one of
// them is wrong. Part of the test-support library (no gtest).
//
// It covers a run on Linux that meets no system failure: the archive does not change while it is
// read, the disk takes every byte, and the working directory holds only what `before` says.
#ifndef VOSTREL_DAT_TESTS_ARCHIVE_MODEL_H_
#define VOSTREL_DAT_TESTS_ARCHIVE_MODEL_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// One line the tool prints on standard error. A member's line keeps the raw name, since how a
// name is shown (which bytes are escaped) is the business of the message code and its own tests.
struct model_line {
  std::string text;  // the whole line, for lines that are not about a member
  bool about_member = false;
  std::int64_t index = 0;
  std::string name;  // the output name, raw bytes
  std::string problem;
};

// A file a member makes: the member's index, the file's path in the tree notation and the bytes
// it holds when complete (for a member the archive cuts short, the bytes the archive has).
struct model_file {
  std::int64_t index = 0;
  std::string path;
  std::string bytes;
};

struct model_outcome {
  int status = 0;
  std::string out;              // standard output, exactly
  std::vector<model_line> err;  // standard error, line by line
  // The working directory afterwards, in the notation of tests/file_tree.h: files map to their
  // bytes, directories to "<dir>", symbolic links to "-> target".
  std::map<std::string, std::string> tree;
  // Every file a member makes, in member order; a name made twice is listed twice. A run that
  // fails some members leaves each name with its old content or one of these, which is what the
  // fuzzer checks such a run against.
  std::vector<model_file> files;
  // The members whose data is read but whose name can't be made (a directory holds it, or the
  // path to it fails), with the member's name as its path. The tool may find that out
  // only once it has written the bytes: a file under a temporary name that a power cut leaves
  // may hold them.
  std::vector<model_file> unplaced;
};

// The outcome of running the tool on `archive` in a directory holding `before` (file_tree.h
// notation; directories and links are kept as given, files may be replaced).
model_outcome model_extract(std::string_view archive,
                            const std::map<std::string, std::string>& before);

// "" when a run's status, output, messages and directory match the model, otherwise the first
// difference found.
std::string model_difference(const model_outcome& want, int status, const std::string& out,
                             const std::string& err,
                             const std::map<std::string, std::string>& tree);

#endif  // VOSTREL_DAT_TESTS_ARCHIVE_MODEL_H_
