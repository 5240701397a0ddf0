// The extraction in-process, over archives held in memory: members larger than the copy buffer, an
// archive that shrinks while it is read, the way without unnamed files, and records that make no
// file. Every run is held to the bound on what it reads (tests/in_process_run.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
  archive_read read_at(std::int64_t pos, std::span<unsigned char> dst) override {
    const std::int64_t end = reads_left_-- > 0 ? length() : cut_;
    if (pos >= end) return {};
    const auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(dst.size()), end - pos));
    std::copy_n(bytes_.begin() + pos, n, dst.begin());
    return {static_cast<std::int64_t>(n), {}};
  }

 private:
  std::string bytes_;
  std::int64_t cut_;
  int reads_left_;
};

// Runs the extraction over `archive` as the tool would, in a fresh working directory, and checks
// what every run must keep: the bound on what it reads, and a directory read whole.
run_outcome extract(archive_source& archive, const run_settings& settings) {
  run_outcome o = extract_in_process(archive, {.settings = settings, .bound_reads = true});
  EXPECT_EQ(o.read_bound_excess, "");
  EXPECT_EQ(o.err.find("error: can't read the archive's directory"), std::string::npos);
  return o;
}

run_outcome extract(const std::string& bytes, const run_settings& settings) {
  memory_archive archive(byte_span(bytes));
  return extract(archive, settings);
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
