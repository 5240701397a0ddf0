// The extraction in-process, over archives held in memory: members larger than the copy buffer, an
// archive that shrinks while it is read, the way without unnamed files, records that make no file,
// and the parallel run against the sequential one. Every run is held to the bound on what it reads
// (tests/in_process_run.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "archive_sources.h"
#include "archive_writer.h"
#include "extract_archive.h"
#include "in_process_run.h"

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

// Runs the extraction over `archive` as the tool would, in a fresh working directory where
// `before` is put in place first, and checks what every run must keep: the bound on what it reads,
// and a directory read whole.
run_outcome extract(archive_source& archive, const run_settings& settings,
                    const std::map<std::string, std::string>& before = {}) {
  run_outcome o =
      extract_in_process(archive, {.settings = settings, .before = before, .bound_reads = true});
  EXPECT_EQ(o.read_bound_excess, "");
  EXPECT_EQ(o.err.find("error: can't read the archive's directory"), std::string::npos);
  return o;
}

run_outcome extract(const std::string& bytes, const run_settings& settings,
                    const std::map<std::string, std::string>& before = {}) {
  memory_archive archive(byte_span(bytes));
  return extract(archive, settings, before);
}

std::string patterned(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 + i / 4096 + seed);
  return s;
}

// Every way a file reaches the disk: sequential and parallel, with and without unnamed files.
const run_settings all_ways[] = {{1, true}, {2, true}, {1, false}, {2, false}};

std::string describe(const run_settings& o) {
  return std::to_string(o.threads) +
         (o.unnamed_files ? " thread(s), unnamed files" : " thread(s), temporary names");
}

// A memory archive has no descriptor, so members beyond the copy buffer go through the buffered
// copy, as on a platform without an in-kernel copy.
TEST(ExtractAll, LargeMembersThroughTheBuffer) {
  const std::string big = patterned((5 << 20) + 3, 0);
  std::string ogg = big;
  ogg.replace(64, 4, "OggS");
  for (const run_settings& way : all_ways) {
    SCOPED_TRACE(describe(way));
    const run_outcome whole = extract(make_archive({{"big", big}, {"s", ogg}}), way);
    EXPECT_TRUE(whole.clean) << whole.err;
    EXPECT_EQ(whole.file("big"), big);
    EXPECT_EQ(whole.file("s.ogg"), ogg.substr(64));
    EXPECT_EQ(whole.files.size(), 2u);

    const run_outcome cut = extract(make_archive({{"cut", big, std::nullopt, 7 << 20}}), way);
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
  const std::int64_t data_start = 16 + 32 * 3;  // after the header and the three records
  for (const run_settings& way : all_ways) {
    SCOPED_TRACE(describe(way));
    // Whole reads for the count and the directory; then the archive ends 100 bytes into
    // `second`.
    shrinking_archive archive(bytes, data_start + 400, 2);
    const run_outcome o = extract(archive, way);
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
    const run_outcome sequential = extract(bytes, {1, true}, before);
    for (const run_settings& way : {run_settings{2, true}, run_settings{4, true},
                                    run_settings{2, true, 3}, run_settings{1, true, 3}}) {
      SCOPED_TRACE("round " + std::to_string(round) + ", " + describe(way) + ", records per read " +
                   std::to_string(way.directory_records_per_read));
      const run_outcome parallel = extract(bytes, way, before);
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
  for (const run_settings& way : all_ways) {
    SCOPED_TRACE(describe(way));
    const run_outcome o = extract(bytes, way);
    EXPECT_EQ(o.err, want_err);
    EXPECT_TRUE(o.files.empty());
    // The count, each record once, and at most four bytes more per record.
    const auto records = static_cast<std::int64_t>(members.size());
    EXPECT_LE(o.archive_bytes_read, 4 + records * (32 + 4));
  }
}

}  // namespace
