#include "readahead_archive.h"

#include <gtest/gtest.h>

#include <vector>

#include "archive_sources.h"

namespace {

std::vector<unsigned char> pattern(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i * 31 + i / 251);
  return bytes;
}

TEST(ReadaheadArchive, EveryReadMatchesTheArchive) {
  const std::vector<unsigned char> bytes = pattern(10000);
  memory_archive truth(bytes);
  counting_source inner(truth);
  readahead_archive archive(inner, 1024);

  struct read_case {
    std::int64_t pos;
    std::size_t size;
  };
  // In order, backwards, across the window's edge, past the end, and larger than the window.
  // Each read is made as a read and as a probe, on the same window.
  for (const read_case& c :
       {read_case{0, 4}, read_case{4, 200}, read_case{900, 200}, read_case{100, 10},
        read_case{9990, 100}, read_case{10000, 4}, read_case{20000, 4}, read_case{5000, 3000},
        read_case{1, 0}, read_case{9000, 256}, read_case{20, 4}, read_case{20, 2}}) {
    std::vector<unsigned char> got(c.size, 0xee);
    std::vector<unsigned char> want(c.size, 0xee);
    const std::int64_t n = archive.read_at(c.pos, got).bytes;
    EXPECT_EQ(n, truth.read_at(c.pos, want).bytes) << c.pos;
    EXPECT_EQ(got, want) << c.pos;
    std::vector<unsigned char> probed(c.size, 0xee);
    EXPECT_EQ(archive.probe_at(c.pos, probed).bytes, n) << c.pos;
    EXPECT_EQ(probed, want) << c.pos;
  }
}

TEST(ReadaheadArchive, SmallReadsInOrderShareOneRead) {
  const std::vector<unsigned char> bytes = pattern(4096);
  memory_archive whole(bytes);
  counting_source inner(whole);
  readahead_archive archive(inner, 4096);
  std::vector<unsigned char> got(100);
  for (std::int64_t pos = 0; pos + 100 <= 4096; pos += 100) {
    ASSERT_EQ(archive.read_at(pos, got).bytes, 100);
    EXPECT_EQ(got[0], bytes[static_cast<std::size_t>(pos)]);
  }
  EXPECT_EQ(inner.reads(), 1);
}

// Members that alternate between two places far apart: each read behind the window is read alone
// instead of filling the window again, so the run reads about what it asked for.
TEST(ReadaheadArchive, ReadsThatJumpBackCostWhatTheyRead) {
  const std::vector<unsigned char> bytes = pattern(1 << 20);
  memory_archive whole(bytes);
  counting_source inner(whole);
  readahead_archive archive(inner, 4096);
  std::vector<unsigned char> got(16);
  for (std::int64_t i = 0; i < 100; ++i) {
    for (const std::int64_t base : {std::int64_t{0}, std::int64_t{512} << 10}) {
      ASSERT_EQ(archive.read_at(base + i * 16, got).bytes, 16);
      EXPECT_EQ(got[0], bytes[static_cast<std::size_t>(base + i * 16)]);
    }
  }
  EXPECT_LE(inner.bytes(), 2 * 4096 + 100 * 16);
}

// A probe takes what the window holds and otherwise reads only its own bytes, leaving the window
// where it was.
TEST(ReadaheadArchive, ProbesNeverFillTheWindow) {
  const std::vector<unsigned char> bytes = pattern(1 << 20);
  memory_archive whole(bytes);
  counting_source inner(whole);
  readahead_archive archive(inner, 4096);
  std::vector<unsigned char> got(4);
  ASSERT_EQ(archive.probe_at(100000, got).bytes, 4);
  EXPECT_EQ(inner.bytes(), 4);
  ASSERT_EQ(archive.read_at(0, got).bytes, 4);
  const std::int64_t after_fill = inner.bytes();
  ASSERT_EQ(archive.probe_at(64, got).bytes, 4);
  EXPECT_EQ(got[0], bytes[64]);
  // cppcheck-suppress knownConditionTrueFalse ; probe_at reads through `inner`
  EXPECT_EQ(inner.bytes(), after_fill);
  ASSERT_EQ(archive.probe_at(200000, got).bytes, 4);
  ASSERT_EQ(archive.read_at(8, got).bytes, 4);
  EXPECT_EQ(inner.bytes(), after_fill + 4);
}

// Probes that keep returning to a few places a power of two apart read each place once.
TEST(ReadaheadArchive, ProbesOfTheSamePlacesReadThemOnce) {
  const std::vector<unsigned char> bytes = pattern(1 << 20);
  memory_archive whole(bytes);
  counting_source inner(whole);
  readahead_archive archive(inner, 4096);
  std::vector<unsigned char> got(4);
  for (int i = 0; i < 100; ++i) {
    for (const std::int64_t pos : {100000, 100000 + 65536, 100000 + 2 * 65536, 1 << 20}) {
      ASSERT_EQ(archive.probe_at(pos, got).bytes, pos < (1 << 20) ? 4 : 0);
      if (pos < (1 << 20)) {
        EXPECT_EQ(got[3], bytes[static_cast<std::size_t>(pos + 3)]);
      }
    }
  }
  EXPECT_EQ(inner.reads(), 4);
}

}  // namespace
