// The extraction in-process, over archives held in memory: members larger than the copy buffer, an
// archive that shrinks while it is read, the way without unnamed files, and the parallel run
// against the sequential one.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "archive_reader.h"
#include "archive_sources.h"
#include "archive_writer.h"
#include "extract_archive.h"
#include "file_tree.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// An archive that loses everything from `cut` on once `reads_before_cut` reads have been served,
// as a file truncated by someone else during the run would. Its length stays what it was.
class shrinking_archive final : public archive_source {
 public:
  shrinking_archive(const std::string& bytes, std::int64_t cut, int reads_before_cut)
      : bytes_(bytes), cut_(cut), reads_left_(reads_before_cut) {}
  std::int64_t length() const override { return static_cast<std::int64_t>(bytes_.size()); }
  std::int64_t read_at(std::int64_t pos, std::span<unsigned char> dst,
                       system_code* /*failure*/) override {
    const std::int64_t end = reads_left_-- > 0 ? length() : cut_;
    if (pos >= end) return 0;
    const auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(dst.size()), end - pos));
    std::copy_n(bytes_.begin() + pos, n, dst.begin());
    return static_cast<std::int64_t>(n);
  }

 private:
  std::string bytes_;
  std::int64_t cut_;
  int reads_left_;
};

// Forwards every read to another source and counts the bytes they return from `data_start` on:
// what extracting the members read, the count and the directory's records aside.
class counting_source final : public archive_source {
 public:
  counting_source(archive_source& inner, std::int64_t data_start)
      : inner_(inner), data_start_(data_start) {}
  std::int64_t length() const override { return inner_.length(); }
  std::int64_t read_at(std::int64_t pos, std::span<unsigned char> dst,
                       system_code* failure) override {
    const std::int64_t n = inner_.read_at(pos, dst, failure);
    bytes_read += std::max<std::int64_t>(0, pos + n - std::max(pos, data_start_));
    return n;
  }
  std::int64_t next_data(std::int64_t pos) const override { return inner_.next_data(pos); }
  std::atomic<std::int64_t> bytes_read = 0;

 private:
  archive_source& inner_;
  std::int64_t data_start_;
};

// Bytes this process has written through system calls so far (Linux; -1 elsewhere).
std::int64_t bytes_written() {
#ifdef __linux__
  std::ifstream in("/proc/self/io");
  std::string key;
  std::int64_t value = 0;
  while (in >> key >> value) {
    if (key == "wchar:") return value;
  }
#endif
  return -1;
}

// Every run reads at most this many times the archive's length, plus what it writes: the
// directory once, read-ahead windows that only move forward, the four bytes of an Ogg test per
// 32-byte record, and the 64-byte prefix of an Ogg member that is read but not written.
constexpr std::int64_t read_bound_factor = 4;

struct run_options {
  int threads = 1;
  bool unnamed_files = true;  // false: the way for file systems without them
  std::int32_t directory_records_per_read = directory_cursor::default_batch_records;
};

// What a run left: its error lines and every file in its directory with its bytes.
struct outcome {
  bool clean = true;
  std::int64_t member_bytes_read = 0;  // what extracting the members read, directory aside
  std::string err;
  std::map<std::string, std::string> files;
  std::string file(const std::string& name) const {
    const auto it = files.find(name);
    return it == files.end() ? "<absent>" : it->second;
  }
};

// Where an archive of `count` members keeps its data: after the 16-byte header and the records.
std::int64_t data_start_of(std::int64_t count) { return 16 + 32 * count; }

// Runs the extraction over `archive`, whose data starts at `data_start`, as the tool would, in a
// fresh working directory where `before` is put in place first ("<dir>" makes a directory).
outcome extract_with(archive_source& archive, std::int64_t data_start, const run_options& options,
                     const std::map<std::string, std::string>& before = {}) {
  const scratch_dir dir("vostrel_extraction_test");
  make_tree(dir.path(), before);
  outcome result;
  {
    const working_directory inside = dir.enter();
    std::ostringstream out;
    std::ostringstream err;
    counting_source counted(archive, data_start);
    const std::int64_t written_before = bytes_written();
    result.clean =
        extract_archive(counted, out, err,
                        {.threads = options.threads,
                         .unnamed_files = options.unnamed_files,
                         .directory_records_per_read = options.directory_records_per_read});
    result.member_bytes_read = counted.bytes_read;
    // cppcheck-suppress knownConditionTrueFalse ; -1 only where /proc/self/io is missing
    if (written_before >= 0) {
      EXPECT_LE(result.member_bytes_read,
                read_bound_factor * archive.length() + bytes_written() - written_before);
    }
    result.err = err.str();
    EXPECT_EQ(result.err.find("error: can't read the archive's directory"), std::string::npos);
  }
  result.files = tree(dir.path());
  return result;
}

outcome extract(const std::string& bytes, const run_options& options,
                const std::map<std::string, std::string>& before = {}) {
  memory_archive archive(byte_span(bytes));
  const std::uint32_t count = read_u32le(byte_span(bytes).subspan(12).data());
  return extract_with(archive, data_start_of(count), options, before);
}

std::string patterned(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 + i / 4096 + seed);
  return s;
}

// Every way a file reaches the disk: sequential and parallel, with and without unnamed files.
const run_options all_ways[] = {{1, true}, {2, true}, {1, false}, {2, false}};

std::string describe(const run_options& o) {
  return std::to_string(o.threads) +
         (o.unnamed_files ? " thread(s), unnamed files" : " thread(s), temporary names");
}

// A memory archive has no descriptor, so members beyond the copy buffer go through the buffered
// copy, as on a platform without an in-kernel copy.
TEST(ExtractAll, LargeMembersThroughTheBuffer) {
  const std::string big = patterned((5 << 20) + 3, 0);
  std::string ogg = big;
  ogg.replace(64, 4, "OggS");
  for (const run_options& way : all_ways) {
    SCOPED_TRACE(describe(way));
    const outcome whole = extract(make_archive({{"big", big}, {"s", ogg}}), way);
    EXPECT_TRUE(whole.clean) << whole.err;
    EXPECT_EQ(whole.file("big"), big);
    EXPECT_EQ(whole.file("s.ogg"), ogg.substr(64));
    EXPECT_EQ(whole.files.size(), 2u);

    const outcome cut = extract(make_archive({{"cut", big, std::nullopt, 7 << 20}}), way);
    EXPECT_FALSE(cut.clean);
    EXPECT_EQ(cut.file("cut"), big);
    EXPECT_EQ(cut.err,
              "error: member 0 \"cut\": the archive ends inside the member: wrote "
              "5242883 of 7340032 bytes\n");
  }
}

// Data that is gone by the time it is read: a member with none of it left gets no file at all,
// one with part of it left keeps that part and is reported.
TEST(ExtractAll, ArchiveThatShrinksDuringTheRun) {
  const std::string first = patterned(300, 1);
  const std::string second = patterned(300, 2);
  const std::string bytes = make_archive({{"first", first}, {"second", second}, {"third", "xyz"}});
  const std::int64_t data_start = data_start_of(3);
  for (const run_options& way : all_ways) {
    SCOPED_TRACE(describe(way));
    // Whole reads for the count and the directory; then the archive ends 100 bytes into
    // `second`.
    shrinking_archive archive(bytes, data_start + 400, 2);
    const outcome o = extract_with(archive, data_start, way);
    EXPECT_EQ(o.file("first"), first);
    EXPECT_EQ(o.file("second"), second.substr(0, 100));
    EXPECT_EQ(o.file("third"), "<absent>");
    EXPECT_EQ(o.err,
              "error: member 1 \"second\": the archive ends inside the member: wrote 100 of 300 "
              "bytes\n"
              "error: member 2 \"third\": its data starts past the end of the archive\n");
  }
}

// Members that share names, including names that differ only in spelling ("a", "./a") and names
// whose fate depends on an earlier member (a file named like a directory another member needs),
// with some members failing on the way: a parallel run must end exactly as the sequential one,
// however its threads interleave, and however the directory's reads fall against the ring of
// members in flight (a read of 3 records is far smaller than the ring). Run many times to give
// a race the chance to show, and under ThreadSanitizer in CI.
TEST(ExtractAll, ParallelRunEndsAsTheSequentialOne) {
  // A fixed seed: every run sees the same archives, so a failure can be reproduced.
  std::mt19937 random(20261212);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
  const std::vector<std::string> names = {"a", "./a",   "b", "sub/a", "sub//a", "sub/./b",
                                          "c", "c.ogg", "d", "sub",   "e",      "e/x"};
  for (int round = 0; round < 20; ++round) {
    std::vector<test_member> members;
    const int count = 40 + static_cast<int>(random() % 80);
    std::int32_t end_of_data = 0;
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
      end_of_data += static_cast<std::int32_t>(size);
      members.push_back(m);
    }
    // The size that runs past the end must really run past the end of the archive: make the
    // last member one of those.
    members.back().size = 1 << 20;
    (void)end_of_data;
    const std::string bytes = make_archive(members);
    const std::map<std::string, std::string> before = {{"sub", "<dir>"}, {"d", "old d"}};
    const outcome sequential = extract(bytes, {1, true}, before);
    for (const run_options& way : {run_options{2, true}, run_options{4, true},
                                   run_options{2, true, 3}, run_options{1, true, 3}}) {
      SCOPED_TRACE("round " + std::to_string(round) + ", " + describe(way) + ", records per read " +
                   std::to_string(way.directory_records_per_read));
      const outcome parallel = extract(bytes, way, before);
      ASSERT_EQ(parallel.err, sequential.err);
      ASSERT_EQ(parallel.files, sequential.files);
      ASSERT_EQ(parallel.clean, sequential.clean);
    }
  }
}

// Records that can make no file, with sizes and offsets that point at data far apart: an empty
// name, names refused for what they say, and a name whose directory is missing. Each costs the
// read of its record and at most the four bytes of the Ogg test, never the member's data or a
// read-ahead window, on every way a run goes.
TEST(ExtractAll, RecordsThatMakeNoFileReadNoData) {
  const std::string data = patterned(2 << 20, 3);
  const std::vector<std::string> names = {"", "/x", "..", "a/../b", "missing/x"};
  std::vector<test_member> members;
  std::string want_err;
  for (int i = 0; i < 500; ++i) {
    const std::string& name = names[static_cast<std::size_t>(i) % names.size()];
    members.push_back({name, "", (i / names.size()) % 2 == 0 ? 0 : 1 << 20, 65536});
    if (name == "missing/x") {
      want_err += "error: member " + std::to_string(i) +
                  " \"missing/x\": can't create the file: " + std::strerror(ENOENT) + "\n";
    } else if (!name.empty()) {
      want_err += "error: member " + std::to_string(i) + " \"" + name + "\": the name " +
                  (name == "/x" ? "is an absolute path" : "has a \"..\" component") +
                  "; not extracted\n";
    }
  }
  members.push_back({"", data});  // the data the records point at
  const std::string bytes = make_archive(members);
  for (const run_options& way : all_ways) {
    SCOPED_TRACE(describe(way));
    const outcome o = extract(bytes, way);
    EXPECT_EQ(o.err, want_err);
    EXPECT_TRUE(o.files.empty());
    EXPECT_LE(o.member_bytes_read, 4 * static_cast<std::int64_t>(members.size()));
  }
}

}  // namespace
