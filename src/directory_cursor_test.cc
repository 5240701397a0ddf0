#include "directory_cursor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "archive_writer.h"

namespace {

struct test_record {
  std::string name;
  std::int32_t offset = 0;
  std::int32_t size = 0;
};

// An archive of `records` and no data, whose count is `count` (the number of records unless
// given).
std::string archive_of(const std::vector<test_record>& records,
                       std::optional<std::int32_t> count = std::nullopt) {
  std::vector<test_member> members;
  members.reserve(records.size());
  for (const test_record& r : records) members.push_back({r.name, "", r.offset, r.size});
  return make_archive(members, {.count = count});
}

// A memory archive that can report a hole, come up short (as a file that shrank) or fail, and
// counts the record bytes it was asked for.
class test_archive final : public archive_source {
 public:
  explicit test_archive(std::string bytes) : bytes_(std::move(bytes)) {}
  std::int64_t length() const override { return std::ssize(bytes_); }
  archive_read read_at(std::int64_t pos, std::span<unsigned char> dst) override {
    if (pos >= fail_from) return {0, system_code::from_errno(EIO)};
    const std::int64_t end = std::min(length(), ends_at);
    if (pos >= end) return {};
    const std::int64_t n = std::min<std::int64_t>(std::ssize(dst), end - pos);
    std::copy_n(bytes_.begin() + pos, n, dst.begin());
    bytes_read += n;
    return {n, {}};
  }
  std::int64_t next_data(std::int64_t pos) const override {
    return pos >= hole_from && pos < hole_to ? hole_to : pos;
  }

  std::int64_t hole_from = 0, hole_to = 0;  // reported as a hole; need not hold zeros
  std::int64_t ends_at = INT64_MAX;         // reads stop here
  std::int64_t fail_from = INT64_MAX;       // reads from here fail
  std::int64_t bytes_read = 0;

 private:
  std::string bytes_;
};

struct walk {
  std::vector<std::pair<std::int32_t, std::string>> members;  // index, name
  std::int32_t most_nodes_held = 0;
  std::int32_t nodes_left = 0;
  std::string error;
  std::string cut;
};

walk walk_directory(test_archive& archive, std::int32_t batch_records) {
  std::ostringstream out;
  const directory_info info = read_directory(archive, out);
  entry_list entries(out);
  directory_cursor cursor(archive, info, entries, batch_records);
  walk w;
  while (const std::optional<directory_member> m = cursor.next()) {
    w.most_nodes_held = std::max(w.most_nodes_held, entries.count());
    w.members.emplace_back(m->index, std::string(m->node->name()));
  }
  w.nodes_left = entries.count();
  w.error = cursor.read_failure().text();
  w.cut = cursor.cut_short().text();
  EXPECT_EQ(out.str(), "number of files: " + std::to_string(info.count) + "\n");
  return w;
}

// Records named by their index, with every third one silent (no name, nothing to probe).
std::vector<test_record> numbered(int n) {
  std::vector<test_record> records(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (i % 3 != 2) records[static_cast<std::size_t>(i)].name = "m" + std::to_string(i);
  }
  return records;
}

std::vector<std::pair<std::int32_t, std::string>> named_members(int from, int to) {
  std::vector<std::pair<std::int32_t, std::string>> expected;
  for (int i = from; i < to; ++i) {
    if (i % 3 != 2) expected.emplace_back(i, "m" + std::to_string(i));
  }
  return expected;
}

// A directory of many batches goes through the list one batch at a time: every member comes out
// once, in order, with its own index, while the list never holds more than one batch's nodes and
// is empty at the end.
TEST(DirectoryCursor, HoldsOneBatchAtATime) {
  constexpr int n = 10 * 7 + 4;
  test_archive archive(archive_of(numbered(n)));
  const walk w = walk_directory(archive, 7);
  EXPECT_EQ(w.members, named_members(0, n));
  EXPECT_LE(w.most_nodes_held, 7);
  EXPECT_EQ(w.nodes_left, 0);
  EXPECT_EQ(w.error, "");
}

// What may be passed over without a node: only records that can neither make a file nor be
// reported.
TEST(DirectoryCursor, SilentRecords) {
  struct silent_case {
    const char* title;
    test_record record;
    bool silent;
  };
  // One record; the data area starts at 48 and holds 100 bytes.
  const std::int64_t data_start = 48;
  const std::int64_t length = data_start + 100;
  for (const silent_case& c : {
           silent_case{"zero record", {"", 0, 0}, true},
           silent_case{"empty name, short data", {"", 10, 67}, true},
           silent_case{"empty name, room for the Ogg signature", {"", 32, 68}, false},
           silent_case{"empty name, signature would lie past the end", {"", 33, 68}, true},
           silent_case{"empty name, signature in, data runs past the end", {"", 0, 500}, false},
           silent_case{"empty name, starts past the end", {"", 1000, 5000}, true},
           silent_case{"empty name, negative size", {"", 0, -1}, false},
           silent_case{"empty name, starts before the archive", {"", -49, 0}, false},
           silent_case{"empty name, starts in the directory", {"", -48, 0}, true},
           silent_case{"a name", {"a", 0, 0}, false},
       }) {
    const std::string bytes = archive_of({c.record});
    const entry_record record =
        decode_entry_record(reinterpret_cast<const unsigned char*>(bytes.data()) + 16);
    EXPECT_EQ(is_silent_record(record, data_start, length), c.silent) << c.title;
  }
}

// A stretch the file system reports as a hole is passed over unread, whether it starts and ends
// on a record or inside one (a record only partly in the hole is read).
TEST(DirectoryCursor, PassesOverHoles) {
  constexpr int n = 100;
  for (const auto& [from, to] : std::vector<std::pair<int, int>>{{10, 90}, {0, 100}, {20, 30}}) {
    SCOPED_TRACE("hole over records " + std::to_string(from) + " to " + std::to_string(to));
    // The hole's records hold zeros, as a real hole would; record `from` keeps its name, which
    // lies before the hole.
    std::vector<test_record> records = numbered(n);
    for (int i = from + 1; i < to; ++i) records[static_cast<std::size_t>(i)] = {};
    test_archive archive(archive_of(records));
    archive.hole_from = 16 + 32 * from + 5;  // inside record `from`: that one is still read
    archive.hole_to = 16 + 32 * to;
    const walk w = walk_directory(archive, 8);
    auto expected = named_members(0, std::min(from + 1, to));
    for (const auto& m : named_members(to, n)) expected.push_back(m);
    EXPECT_EQ(w.members, expected);
    EXPECT_LE(archive.bytes_read, 4 + 32 * (n - (to - from) + 8));
    EXPECT_EQ(w.error, "");
  }
}

// A hole that ends inside a record, after its name: the record's offset and size lie in data, so
// it is read. Here the hole is the archive's first 4 KiB and the record a negative size, which
// must still be handed out to be reported.
TEST(DirectoryCursor, ReadsARecordWhoseNameAloneLiesInAHole) {
  constexpr int n = 200;
  constexpr int straddling = 127;  // from byte 4080 to 4112: its name ends where the hole does
  std::vector<test_record> records(n);
  records[straddling] = {"", 0, -1};
  records[n - 1] = {"last", 0, 0};
  test_archive archive(archive_of(records));
  archive.hole_from = 0;
  archive.hole_to = 4096;
  const walk w = walk_directory(archive, 8);
  const std::vector<std::pair<std::int32_t, std::string>> expected = {{straddling, ""},
                                                                      {n - 1, "last"}};
  EXPECT_EQ(w.members, expected);
}

// The directory as the archive's length sizes it, and what happens when reading it stops early
// anyway: a file that shrank, or a read error. The members before that point are handed out and
// the cursor says why it stopped.
TEST(DirectoryCursor, ReadingThatStopsEarly) {
  constexpr int n = 40;
  const std::string bytes = archive_of(numbered(n), 1000);

  test_archive whole(bytes);
  const walk cut = walk_directory(whole, 16);
  EXPECT_EQ(cut.members, named_members(0, n));
  EXPECT_EQ(cut.error, "");
  EXPECT_EQ(cut.cut, "the archive ends inside its directory: 40 of 1000 records are whole");

  test_archive shrunk(bytes);
  shrunk.ends_at = 16 + 32 * 20 + 31;  // inside record 20, in the second batch
  const walk s = walk_directory(shrunk, 16);
  EXPECT_EQ(s.members, named_members(0, 20));
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.cut, "the archive ends inside its directory: 20 of 1000 records are whole");
  EXPECT_EQ(s.nodes_left, 0);

  test_archive failing(bytes);
  failing.fail_from = 16 + 32 * 16;  // the second batch
  const walk f = walk_directory(failing, 16);
  EXPECT_EQ(f.members, named_members(0, 16));
  EXPECT_EQ(f.error, "can't read the archive's directory: Input/output error");
  EXPECT_EQ(f.cut, "the archive ends inside its directory: 40 of 1000 records are whole");
}

}  // namespace
