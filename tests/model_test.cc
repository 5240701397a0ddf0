// Random archives through the tool as a process, each run compared with archive_model: status,
// console, messages and every file. The archives are drawn from a fixed seed so a failure can be
// replayed: VOSTREL_MODEL_SEED (default 1) chooses them and VOSTREL_MODEL_RUNS (default 300)
// how many; run it long with VOSTREL_MODEL_RUNS=20000.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "archive_model.h"
#include "child_process.h"
#include "file_system.h"
#include "file_tree.h"
#include "tool_command.h"

namespace fs = std::filesystem;

namespace {

std::uint64_t setting(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value == nullptr ? fallback : std::strtoull(value, nullptr, 10);
}

std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
          static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 24) & 0xff)};
}

// Names that reach every rule: refused, through the link, into the existing or a missing
// directory, naming a directory, clashing with each other, and bytes that must be escaped.
constexpr std::string_view names[] = {"",         "a",
                                      "b",        "a/b",
                                      "sub/a",    "sub//b",
                                      "./c",      "sub/",
                                      "sub",      ".",
                                      "..",       "/x",
                                      "a/../b",   "link",
                                      "link/x",   "missing/x",
                                      "a.ogg",    "d\n\x1b[1m",
                                      "q\"\\",    "\xc3\xa9t\xc3\xa9",
                                      "\xff\xfe", "sixteen_bytes_16",
                                      "e/",       "sub/."};

// A random archive: records whose offsets and sizes land inside, across and past the data,
// before the archive, or negative, some members carrying the Ogg signature, and now and then a
// count that claims more records than the archive holds, or a cut inside the directory or data.
std::string random_archive(std::mt19937_64& random) {
  auto pick = [&random](std::uint64_t n) { return random() % n; };
  const int count = static_cast<int>(pick(12));
  std::string data(pick(600), '\0');
  for (char& c : data) c = static_cast<char>(pick(4) == 0 ? pick(256) : 'a' + pick(3));
  std::string directory;
  for (int i = 0; i < count; ++i) {
    std::string name(names[pick(std::size(names))]);
    name.resize(16, '\0');
    std::int64_t offset = static_cast<std::int64_t>(pick(data.size() + 1));
    std::int64_t size = static_cast<std::int64_t>(pick(200));
    switch (pick(10)) {
      case 0:
        size = -1 - static_cast<std::int64_t>(pick(5));
        break;
      case 1:
        offset = -static_cast<std::int64_t>(pick(2000)) - 1;
        break;
      case 2:
        offset = static_cast<std::int64_t>(data.size() + pick(100));
        break;
      case 3:
        size = static_cast<std::int64_t>(pick(1000));
        break;
      case 4:
        if (offset + 68 <= static_cast<std::int64_t>(data.size())) {
          data.replace(static_cast<std::size_t>(offset + 64), 4, "OggS");
          size = 68 + static_cast<std::int64_t>(pick(150));
        }
        break;
      default:
        break;
    }
    directory += name + le32(static_cast<std::uint32_t>(offset)) +
                 le32(static_cast<std::uint32_t>(size)) + std::string(8, '\x07');
  }
  std::int32_t stored = count;
  if (pick(8) == 0) stored = count + static_cast<std::int32_t>(pick(4));
  if (pick(20) == 0) stored = -static_cast<std::int32_t>(pick(3));
  std::string archive =
      "hdr_12_bytes" + le32(static_cast<std::uint32_t>(stored)) + directory + data;
  if (pick(8) == 0) archive.resize(pick(archive.size() + 1));
  return archive;
}

TEST(Model, RandomArchivesEndAsTheModelSays) {
  if (testing_windows_build()) GTEST_SKIP() << "the model holds the POSIX rules for names";
  {
    scratch_dir probe;
    if (!has_symlinks(probe.path())) GTEST_SKIP() << "the file system has no symbolic links";
    for (const char* name : {"d\n\x1b[1m", "q\"\\", "\xc3\xa9t\xc3\xa9", "\xff\xfe"}) {
      if (!can_hold_name(probe.path(), name)) {
        GTEST_SKIP() << "the file system refuses some of the names the archives use";
      }
    }
  }
  const std::uint64_t seed = setting("VOSTREL_MODEL_SEED", 1);
  const std::uint64_t runs = setting("VOSTREL_MODEL_RUNS", 300);
  std::mt19937_64 random(seed);
  const std::map<std::string, std::string> before = {{"sub", "<dir>"}, {"link", "-> ../outside"}};
  for (std::uint64_t run = 0; run < runs; ++run) {
    const std::string archive = random_archive(random);
    scratch_dir base;
    const fs::path work = base.path() / "work";
    fs::create_directory(base.path() / "outside");
    fs::create_directory(work);
    make_tree(work, before);
    write_file(base.path() / "input.dat", archive);

    const child_result r =
        run_child(tool_command({(base.path() / "input.dat").string()}), {.cwd = work});
    const model_outcome want = model_extract(archive, before);
    const std::string difference = model_difference(want, r.status, r.out, r.err, tree(work));
    ASSERT_EQ(difference, "") << "seed " << seed << ", archive " << run << "; standard error:\n"
                              << r.err;
    ASSERT_TRUE(fs::is_empty(base.path() / "outside"));
  }
}

}  // namespace
