// The pipeline against itself: a run with worker threads must end exactly as the run on one
// thread, over archives whose members share, clash over and fail on their names. And on the
// simulated disk: a member short of something at its turn is made once more after the run lets
// go of what it holds, the members in flight among it.
#include "pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive_reader.h"
#include "archive_sources.h"
#include "archive_writer.h"
#include "entry_list.h"
#include "in_process_run.h"
#include "memory_disk.h"
#include "output_dir.h"
#include "readahead_archive.h"
#include "replacement_batch.h"
#include "run_sizing.h"

namespace {

// The run over `bytes` in a fresh directory holding `before`, held to the bound on its reads.
run_outcome extract(const std::string& bytes, const run_settings& settings,
                    const std::map<std::string, std::string>& before) {
  run_outcome o =
      extract_in_process(bytes, {.settings = settings, .before = before, .bound_reads = true});
  EXPECT_EQ(o.read_bound_excess, "");
  return o;
}

// Members that share names, including names that differ only in spelling ("a", "./a") and names
// whose fate depends on an earlier member (a file named like a directory another member needs),
// with some members failing on the way: a parallel run must end exactly as the sequential one,
// however its threads interleave, and however the directory's reads fall against the ring of
// members in flight (a read of 3 records is far smaller than the ring). Run many times to give
// a race the chance to show, and under ThreadSanitizer in CI.
TEST(Pipeline, ParallelRunEndsAsTheSequentialOne) {
  // A fixed seed: every run sees the same archives, so a failure can be reproduced.
  std::mt19937 random(20261212);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
  const std::vector<std::string> names = {"a", "./a",   "b", "sub/a", "sub//a", "sub/./b",
                                          "c", "c.ogg", "d", "sub",   "e",      "e/x"};
  for (int round = 0; round < 20; ++round) {
    std::vector<test_member> members;
    const int count = 40 + static_cast<int>(random() % 80);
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
      members.push_back(m);
    }
    // The size that runs past the end must really run past the end of the archive: make the
    // last member one of those.
    members.back().size = 1 << 20;
    const std::string bytes = make_archive(members);
    const std::map<std::string, std::string> before = {{"sub", "<dir>"}, {"d", "old d"}};
    const run_outcome sequential = extract(bytes, {.threads = 1}, before);
    for (const run_settings& way : {run_settings{.threads = 2}, run_settings{.threads = 4},
                                    run_settings{.threads = 2, .directory_records_per_read = 3},
                                    run_settings{.threads = 1, .directory_records_per_read = 3}}) {
      SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(way.threads) +
                   " thread(s), records per read " +
                   std::to_string(way.directory_records_per_read));
      const run_outcome parallel = extract(bytes, way, before);
      ASSERT_EQ(parallel.err, sequential.err);
      ASSERT_EQ(parallel.files, sequential.files);
      ASSERT_EQ(parallel.clean, sequential.clean);
    }
  }
}

// Forwards reads to another source and notes whether any came from a thread other than the one
// that made it: a worker's.
class thread_noting_source final : public archive_source {
 public:
  explicit thread_noting_source(archive_source& inner) : inner_(inner) {}
  std::int64_t length() const override { return inner_.length(); }
  archive_read read_at(std::int64_t pos, std::span<unsigned char> dst) override {
    if (std::this_thread::get_id() != owner_) read_by_worker_ = true;
    return inner_.read_at(pos, dst);
  }
  bool read_by_worker() const { return read_by_worker_; }

 private:
  archive_source& inner_;
  const std::thread::id owner_ = std::this_thread::get_id();
  std::atomic<bool> read_by_worker_ = false;
};

// The resources a run is given in its settings size it in place of the process's own: where they
// leave no room to run ahead, no worker starts (and the run still extracts everything), however
// much the process really has. Where they leave room, a worker takes part; that it does is
// checked over a few runs, as a run on two threads may by chance leave the worker nothing.
TEST(Pipeline, ResourcesGivenInTheSettingsSizeTheRun) {
  constexpr long head = 64L << 10;
  constexpr long one_worker_needs = (2L << 20) + (512L << 10) + (1L << 20);
  // Members longer than a job's head, which the deciding thread reads: a worker that fills one
  // reads the rest of it from the archive.
  std::vector<test_member> members;
  members.reserve(100);
  for (int i = 0; i < 100; ++i) {
    members.push_back(
        {.name = "m" + std::to_string(i), .data = patterned(100000, static_cast<unsigned>(i))});
  }
  const std::string bytes = make_archive(members);
  const struct {
    std::string what;
    system_resources resources;
    bool worker;
  } cases[] = {
      {"one descriptor short of running ahead", {.free_descriptors = 14}, false},
      {"one byte of address space short of running ahead",
       {.free_descriptors = 1024, .free_address_space = one_worker_needs + 2 * head - 1},
       false},
      {"ample", {.free_descriptors = 1024}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool worker = false;
    for (int run = 0; run < (c.worker ? 20 : 3) && !worker; ++run) {
      memory_archive in_memory(byte_span(bytes));
      thread_noting_source source(in_memory);
      const run_outcome o =
          extract_in_process(source, {.settings = {.threads = 2, .resources = c.resources}});
      ASSERT_TRUE(o.clean) << o.err;
      ASSERT_EQ(o.files.size(), members.size());
      worker = source.read_by_worker();
    }
    EXPECT_EQ(worker, c.worker);
  }
}

// --- On the simulated disk -----------------------------------------------------------------

// What extract_members left: its lines, whether it reported nothing, and the disk's files.
struct members_outcome {
  std::string err;
  bool clean = false;
  disk_tree files;
};

// extract_members over `bytes` on `disk`, wired as a run wires it, the replacement batch finished
// after it.
members_outcome extract_members_on(output_disk& disk, const memory_disk& files,
                                   const std::string& bytes, int threads) {
  memory_archive archive(byte_span(bytes));
  std::ostringstream out;
  std::ostringstream err;
  const directory_info directory = read_directory(archive, out);
  entry_list entries(out);
  directory_cursor members(archive, directory, entries);
  status opened;
  const std::unique_ptr<output_dir> dir = output_dir::open_current(disk, &opened);
  EXPECT_NE(dir, nullptr) << opened.text();
  if (dir == nullptr) return {};
  readahead_archive reader(archive);
  const system_resources resources;  // no limits: the disk sets them
  const long batch_share = batch_descriptors(resources);
  replacement_batch replacements(err, batch_share);
  run_context run{reader, archive, directory.data_start, *dir, replacements};
  members_outcome outcome;
  outcome.clean = extract_members(run, members, directory.records, threads, resources, batch_share);
  replacements.finish();
  outcome.err = err.str();
  outcome.files = files.visible_tree();
  return outcome;
}

// Member 1's path passes through member 0's name, so with workers it is put off until member 0
// is named and all its calls come at its turn, as they do on one thread: a fault on its calls
// lands at its turn either way. Member 0 makes no file (its size is negative).
std::vector<test_member> turn_members(int later) {
  std::vector<test_member> members = {{.name = "sub", .data = "", .size = -1},
                                      {.name = "sub/x", .data = patterned(3000, 1)}};
  for (int i = 0; i < later; ++i) {
    members.push_back(
        {.name = "m" + std::to_string(i), .data = patterned(1000, static_cast<unsigned>(i + 2))});
  }
  return members;
}

disk_tree extracted(const std::vector<test_member>& members) {
  disk_tree files = {{"sub", "<dir>"}};
  for (const test_member& m : members) {
    if (!m.size) files[m.name] = m.data;
  }
  return files;
}

constexpr std::string_view member_0_line = "error: member 0 \"sub\": negative size -1\n";

// A member that runs short of descriptors, space, quota or memory at its turn, on its create or
// its write, once, is made once more after the run lets go of what it holds, and ends extracted,
// at one thread and at two. A hard error is the member's error at once.
TEST(Pipeline, MemberShortAtItsTurnIsMadeOnceMore) {
  const std::vector<test_member> members = turn_members(3);
  const std::string bytes = make_archive(members);
  for (const int threads : {1, 2}) {
    for (const call_kind kind : {call_kind::create_unnamed, call_kind::write}) {
      for (const int error : {ENFILE, EMFILE, ENOSPC, EDQUOT, ENOMEM, EIO}) {
        SCOPED_TRACE(std::to_string(threads) + " thread(s), " + std::string(name_of(kind)) +
                     " fails with errno " + std::to_string(error));
        memory_disk disk;
        ASSERT_TRUE(disk.make_directory("sub"));
        disk.add_fault(disk_fault::at(kind, 1, error).of_member(1));
        const members_outcome o = extract_members_on(disk, disk, bytes, threads);
        if (error == EIO) {
          const std::string what =
              kind == call_kind::write ? "can't write the file: " : "can't create the file: ";
          std::string want(member_0_line);
          want += "error: member 1 \"sub/x\": ";
          want += what;
          want += "Input/output error\n";
          EXPECT_EQ(o.err, want);
          EXPECT_EQ(disk.counts_for(1)[kind], 1U) << "a hard error tried again";
        } else {
          EXPECT_EQ(o.err, member_0_line);
          EXPECT_EQ(o.files, extracted(members));
          EXPECT_EQ(disk.counts_for(1)[kind], 2U);
        }
        EXPECT_FALSE(o.clean);
        EXPECT_EQ(disk.open_handles(), std::vector<int>{}) << "a handle left open";
      }
    }
  }
}

// Forwards every call to a memory_disk, and holds member `member`'s first open_beneath until
// `ready` says so (or ten seconds pass): a moment of the run held by the test.
class holding_disk final : public output_disk {
 public:
  holding_disk(memory_disk& inner, std::int64_t member, std::function<bool()> ready)
      : inner_(inner), member_(member), ready_(std::move(ready)) {}

  bool timed_out() const { return timed_out_; }

  bool unnamed_files() const override { return inner_.unnamed_files(); }
  bool syncs_file_systems() const override { return inner_.syncs_file_systems(); }
  system_code open_working_directory(int* dir) override {
    return inner_.open_working_directory(dir);
  }
  system_code open_beneath(int base, const std::string& path, int* dir) override {
    if (calls_for_member::now() == member_ && !held_.exchange(true)) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!ready_()) {
        if (std::chrono::steady_clock::now() > until) {
          timed_out_ = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return inner_.open_beneath(base, path, dir);
  }
  system_code open_component(int dir, const std::string& name, int* next, bool* is_link) override {
    return inner_.open_component(dir, name, next, is_link);
  }
  void close_directory(int dir) noexcept override { inner_.close_directory(dir); }
  bool directory_exists(int dir) override { return inner_.directory_exists(dir); }
  system_code look_up(int dir, const std::string& name,
                      std::optional<file_identity>* found) override {
    return inner_.look_up(dir, name, found);
  }
  system_code append_only(int dir, bool* yes) override { return inner_.append_only(dir, yes); }
  std::optional<std::int64_t> free_bytes(int dir) override { return inner_.free_bytes(dir); }
  std::optional<std::uint64_t> file_system_of(int dir) override {
    return inner_.file_system_of(dir);
  }
  system_code sync_file_system(int dir) override { return inner_.sync_file_system(dir); }
  system_code create_unnamed(int dir, int* file) override {
    return inner_.create_unnamed(dir, file);
  }
  system_code create_exclusive(int dir, const std::string& name, int* file) override {
    return inner_.create_exclusive(dir, name, file);
  }
  system_code write(int file, const unsigned char* data, std::size_t size,
                    std::size_t* written) override {
    return inner_.write(file, data, size, written);
  }
  system_code copy_range(int in_fd, std::int64_t pos, int file, std::int64_t size,
                         std::int64_t* copied) override {
    return inner_.copy_range(in_fd, pos, file, size, copied);
  }
  system_code sync_file(int file) override { return inner_.sync_file(file); }
  system_code link_unnamed(int file, int dir, const std::string& name) override {
    return inner_.link_unnamed(file, dir, name);
  }
  system_code rename(int dir, const std::string& from, const std::string& to) override {
    return inner_.rename(dir, from, to);
  }
  system_code remove(int dir, const std::string& name) noexcept override {
    return inner_.remove(dir, name);
  }
  system_code close_file(int file) override { return inner_.close_file(file); }
  std::unique_ptr<pending_name> mark_pending(int dir, std::string_view dir_path,
                                             const std::string& name) override {
    return inner_.mark_pending(dir, dir_path, name);
  }

 private:
  memory_disk& inner_;
  std::int64_t member_;
  std::function<bool()> ready_;
  std::atomic<bool> held_ = false;
  std::atomic<bool> timed_out_ = false;
};

// The members in flight after the one at its turn are let go of when it runs short, so that it
// finds what they held; a job already filled is put off to its turn and made again then, not
// kept holding its file nor dropped. The run is held at member 1's turn until the worker has
// filled every later member, each holding a descriptor, so that member 1 finds the disk's last
// descriptor taken and can be made only once they are let go of. Eight of them, so that the pool
// wakes its idle worker for them (it does so once that many jobs are queued).
TEST(Pipeline, FilledJobsLetGoOfAtAShortageAreMadeAtTheirTurn) {
  constexpr int later = 8;
  const std::vector<test_member> members = turn_members(later);
  const std::string bytes = make_archive(members);
  memory_disk disk;
  ASSERT_TRUE(disk.make_directory("sub"));
  // The working directory, the later members' files and member 1's directory: member 1's own
  // file finds none.
  disk.set_handle_limit(1 + later + 1);
  holding_disk held(disk, 1, [&] {
    for (int m = 2; m < 2 + later; ++m) {
      if (disk.counts_for(m).bytes_written < 1000) return false;
    }
    return true;
  });
  const members_outcome o = extract_members_on(held, disk, bytes, 2);
  ASSERT_FALSE(held.timed_out()) << "the worker did not fill the later members";
  EXPECT_EQ(disk.counts_for(1)[call_kind::create_unnamed], 2U) << "member 1 was not short";
  EXPECT_EQ(o.err, member_0_line);
  EXPECT_EQ(o.files, extracted(members));
  EXPECT_EQ(disk.open_handles(), std::vector<int>{});
}

}  // namespace
