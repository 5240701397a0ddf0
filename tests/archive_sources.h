// Archives for the tests and the benchmarks that read one without a file: memory_archive serves
// one from memory, and counting_source counts what is read through another.
//
// Part of the test-support library (no gtest). These implement the tool's archive_source, so a
// program that uses them links vostrel_core.
#ifndef VOSTREL_DAT_TESTS_ARCHIVE_SOURCES_H_
#define VOSTREL_DAT_TESTS_ARCHIVE_SOURCES_H_

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "archive_source.h"

// An archive held in memory; the bytes are borrowed and must outlive the object. It has no
// descriptor, so a member beyond the copy buffer goes through the buffered copy, as on a platform
// without an in-kernel copy. It may be read from several threads at once.
class memory_archive final : public archive_source {
 public:
  explicit memory_archive(std::span<const unsigned char> bytes) : bytes_(bytes) {}
  std::int64_t length() const override { return static_cast<std::int64_t>(bytes_.size()); }
  archive_read read_at(std::int64_t pos, std::span<unsigned char> dst) override;

 private:
  std::span<const unsigned char> bytes_;
};

// Forwards every read to `inner`, which must outlive it, and counts the reads and the bytes they
// return, from several threads at once if need be. It offers no descriptor, so no byte can pass
// uncounted through a copy the kernel makes.
class counting_source final : public archive_source {
 public:
  explicit counting_source(archive_source& inner) : inner_(inner) {}
  std::int64_t length() const override { return inner_.length(); }
  archive_read read_at(std::int64_t pos, std::span<unsigned char> dst) override;
  std::int64_t next_data(std::int64_t pos) const override { return inner_.next_data(pos); }
  std::optional<file_identity> identity() const override { return inner_.identity(); }

  int reads() const { return reads_; }
  std::int64_t bytes() const { return bytes_; }

 private:
  archive_source& inner_;
  std::atomic<int> reads_ = 0;
  std::atomic<std::int64_t> bytes_ = 0;
};

#endif  // VOSTREL_DAT_TESTS_ARCHIVE_SOURCES_H_
