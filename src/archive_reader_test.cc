/*
 * Tests read_directory and the directory_cursor together over archives built in memory. The read
 * helper runs both the way extraction does: it reads the count, then drains the cursor through an
 * entry_list and collects each member's name, offset and size. The tests then compare the printed
 * line, the directory_info fields, the records handed out and the one problem text against what
 * the layout in archive_reader.h implies: where the data area starts, how many whole records the
 * archive's length allows, and how a short archive is described.
 */
#include "archive_reader.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "archive_sources.h"
#include "archive_writer.h"
#include "directory_cursor.h"

namespace {

struct read_result {
  directory_info info;
  std::string out;
  std::vector<entry_record> entries;  // names point into `names`
  std::vector<std::string> names;
  std::string problem;  // the count's failure, or where the directory stopped short
};

// Any problem with the count takes precedence over the cursor's cut_short report. When neither
// finds one, problem stays empty, which is what the passing cases expect.
read_result read(const std::string& bytes) {
  memory_archive archive(byte_span(bytes));
  std::ostringstream out;
  read_result r;
  r.info = read_directory(archive, out);
  r.out = out.str();
  entry_list list(out);
  directory_cursor cursor(archive, r.info, list);
  while (const std::optional<directory_member> m = cursor.next()) {
    // Each record in these tests has a non-empty name, so none is silent. The member's index must
    // then equal the number of members collected so far.
    EXPECT_EQ(m->index, static_cast<std::int32_t>(r.names.size()));
    r.names.emplace_back(m->node->name());
    r.entries.push_back({{}, m->node->offset, m->node->size});
  }
  EXPECT_TRUE(cursor.read_failure().ok());
  r.problem = !r.info.count_failure.ok() ? r.info.count_failure.text() : cursor.cut_short().text();
  return r;
}

// Byte k supplies bits 8k to 8k+7. With 0x80 as the fourth byte only the top bit is set, and cast
// to a signed 32-bit value that is INT32_MIN.
TEST(ReadU32le, LeastSignificantByteFirst) {
  const unsigned char bytes[] = {0x78, 0x56, 0x34, 0x12, 0xff, 0xff,
                                 0xff, 0xff, 0x00, 0x00, 0x00, 0x80};
  EXPECT_EQ(read_u32le(bytes), 0x12345678u);
  EXPECT_EQ(read_u32le(bytes + 4), 0xffffffffu);
  EXPECT_EQ(static_cast<std::int32_t>(read_u32le(bytes + 8)), INT32_MIN);
}

// The fields are kept exactly as stored: a negative offset, INT32_MAX, and 0x80000000 read back as
// INT32_MIN. A name of exactly 16 bytes has no zero byte after it. data_start is 16 + 3*32 = 112.
TEST(ReadDirectory, RecordsInOrderWithRawFields) {
  const std::string bytes =
      std::string(12, '\xa5') + u32le(3) + directory_record("first", 0, 5, std::string(8, '\xee')) +
      directory_record("second", -16, 0x7fffffff) +
      directory_record("sixteen_bytes_12", 1, static_cast<std::int32_t>(0x80000000)) + "data!";
  const read_result r = read(bytes);
  EXPECT_EQ(r.out, "number of files: 3\n");
  EXPECT_EQ(r.info.count, 3);
  EXPECT_EQ(r.info.data_start, 16 + 3 * 32);
  EXPECT_EQ(r.problem, "");
  ASSERT_EQ(r.names.size(), 3u);
  EXPECT_EQ(r.names[0], "first");
  EXPECT_EQ(r.names[1], "second");
  EXPECT_EQ(r.names[2], "sixteen_bytes_12");
  EXPECT_EQ(r.entries[1].offset, -16);
  EXPECT_EQ(r.entries[1].size, 0x7fffffff);
  EXPECT_EQ(r.entries[2].size, INT32_MIN);
}

// For "cut inside the second record" the archive is 12+4+32+3 = 51 bytes long, so (51-16)/32 = 1
// whole record, while data_start is still 16 + 2*32 = 80. Zero and negative counts return early,
// so data_start stays at 16.
TEST(ReadDirectory, CountsAndTruncation) {
  struct dir_case {
    const char* title;
    std::string bytes;
    std::string out;
    std::int32_t count;
    std::size_t records;
    std::int64_t data_start;
    std::string error;
  };
  const std::string header(12, 'h');
  for (const dir_case& c : {
           dir_case{"zero", header + u32le(0) + "tail", "number of files: 0\n", 0, 0, 16, ""},
           dir_case{"negative", header + u32le(0xffffffff) + directory_record("x", 0, 0),
                    "number of files: -1\n", -1, 0, 16, ""},
           dir_case{"no count", header + "\x01\x02", "", 0, 0, 16,
                    "the archive ends before its member count"},
           dir_case{"empty", "", "", 0, 0, 16, "the archive ends before its member count"},
           dir_case{"cut inside the second record",
                    header + u32le(2) + directory_record("a", 0, 0) + std::string("b\0\0", 3),
                    "number of files: 2\n", 2, 1, 80,
                    "the archive ends inside its directory: 1 of 2 records are whole"},
           dir_case{"no record at all", header + u32le(1), "number of files: 1\n", 1, 0, 48,
                    "the archive ends inside its directory: 0 of 1 records are whole"},
           dir_case{"huge count",
                    header + u32le(0x7fffffff) + directory_record("a", 0, 0) +
                        directory_record("b", 0, 0),
                    "number of files: 2147483647\n", 0x7fffffff, 2,
                    16 + 32 * std::int64_t{0x7fffffff},
                    "the archive ends inside its directory: 2 of 2147483647 records are whole"},
       }) {
    const read_result r = read(c.bytes);
    EXPECT_EQ(r.out, c.out) << c.title;
    EXPECT_EQ(r.info.count, c.count) << c.title;
    EXPECT_EQ(r.info.records, static_cast<std::int64_t>(c.records)) << c.title;
    // Because no record is silent here, the number of names handed out must equal the records the
    // length allowed.
    EXPECT_EQ(r.names.size(), c.records) << c.title;
    EXPECT_EQ(r.info.data_start, c.data_start) << c.title;
    EXPECT_EQ(r.problem, c.error) << c.title;
  }
}

// Enough records to span several of the cursor's batches, the last one partial.
TEST(ReadDirectory, ManyRecordsAcrossBatches) {
  // With the default batch of 2,048 the cursor reads records 0-2047, then 2048-4095, then a
  // partial batch 4096-4999. The checked indices sit on both sides of each boundary.
  constexpr std::int32_t n = 5000;
  std::string bytes = std::string(12, '\0') + u32le(n);
  for (std::int32_t i = 0; i < n; ++i) bytes += directory_record("m" + std::to_string(i), i, 2 * i);
  const read_result r = read(bytes);
  ASSERT_EQ(r.names.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(r.problem, "");
  for (std::int32_t i : {0, 2047, 2048, 4095, 4096, n - 1}) {
    EXPECT_EQ(r.names[i], "m" + std::to_string(i));
    EXPECT_EQ(r.entries[i].offset, i);
    EXPECT_EQ(r.entries[i].size, 2 * i);
  }
}

}  // namespace
