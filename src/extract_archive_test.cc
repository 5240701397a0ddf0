// The run's promises, checked on the simulated disk (tests/memory_disk.h): every call of a run
// failing in turn ends alike at one thread and at two, with every success complete and nothing
// left behind; a power cut at every call leaves every existing name old or complete; what a run
// costs in calls and syncs is bounded by its work.
//
// VOSTREL_SIMULATION_SEEDS sets how many persistence states each power cut is looked at under
// (8 by default; run 200 locally, say).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "archive_sources.h"
#include "archive_writer.h"
#include "env_number.h"
#include "in_process_run.h"
#include "memory_disk.h"
#include "messages.h"
#include "replacement_batch.h"

namespace {

// A re-extraction that takes every way a member can go: new names and replaced ones, in the
// working directory and beneath it, an Ogg member, one larger than what a job holds in memory,
// names refused for leaving the directory or passing through a link, two members of one name
// (one existing, one new), a name that ends in a separator after a member of that name made a
// file and after a member replaced a link of that name, a file over an existing directory, and a
// last member cut short by the archive's end.
// The last member claims 20 bytes more than the archive holds: the tool writes what there is and
// says so.
constexpr std::size_t cut_short_by = 20;

struct fixture {
  std::vector<test_member> members;
  std::map<std::string, std::string> before;
  std::string archive;
};

fixture re_extraction() {
  fixture f;
  f.members = {
      {"a", patterned(100, 1)},
      {"b", patterned(300, 2)},
      {"sub/c", patterned(50, 3)},
      {"sub/d", patterned(70, 4)},
      {"song", with_stream_prefix("OggS" + patterned(90, 5))},
      {"e", patterned(5000, 6)},
      {"big", patterned(200 << 10, 7)},
      {"../x", patterned(10, 8)},
      {"link/y", patterned(10, 9)},
      {"b", patterned(40, 10)},
      {"n", patterned(30, 12)},
      {"n", patterned(45, 18)},
      {"f", patterned(20, 13)},
      {"f/", patterned(20, 14)},
      {"link", patterned(25, 15)},
      {"link/", patterned(25, 16)},
      {"sub", patterned(35, 17)},
      {"cut", patterned(64, 11)},
  };
  f.before = {{"b", "old b"}, {"sub", "<dir>"},   {"sub/d", "old d"},
              {"e", "old e"}, {"link", "-> sub"}, {"cut", "old cut"}};
  f.archive = make_archive(f.members);
  f.archive.resize(f.archive.size() - cut_short_by);
  return f;
}

// What each name may hold: its content before the run, then each member's of that name in turn.
struct name_history {
  std::optional<std::string> old;
  // cppcheck-suppress unusedStructMember ; read through structured bindings
  std::vector<std::pair<std::int64_t, std::string>> written;  // member index, complete content
};

std::string output_name(const test_member& m) {
  return m.data.size() >= 68 && m.data.compare(64, 4, "OggS") == 0 ? m.name + ".ogg" : m.name;
}

std::string written_content(const fixture& f, std::size_t index) {
  const test_member& m = f.members[index];
  std::string content = output_name(m) == m.name ? m.data : m.data.substr(64);
  if (index + 1 == f.members.size()) content.resize(content.size() - cut_short_by);
  return content;
}

std::map<std::string, name_history> histories(const fixture& f) {
  std::map<std::string, name_history> names;
  for (const auto& [name, content] : f.before) {
    if (content != "<dir>") names[name].old = content;  // a link's old content is "-> target"
  }
  for (std::size_t i = 0; i < f.members.size(); ++i) {
    const test_member& m = f.members[i];
    // Names that never make a file: refused, ending in a separator, or an existing directory's.
    if (m.name.find("..") != std::string::npos || m.name.starts_with("link/") ||
        m.name.ends_with("/") || (f.before.count(m.name) != 0 && f.before.at(m.name) == "<dir>")) {
      continue;
    }
    names[output_name(m)].written.emplace_back(static_cast<std::int64_t>(i), written_content(f, i));
  }
  return names;
}

// Whether the run reported that member `index` failed: a line about it other than the one that
// says the archive ends inside it, after which what the archive holds of it is written all the
// same.
bool reported(const std::string& err, std::int64_t index) {
  const std::string opening = "error: member " + std::to_string(index) + " \"";
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(opening) &&
        line.find("the archive ends inside the member") == std::string::npos) {
      return true;
    }
  }
  return false;
}

// "" when a finished run's files are as its messages say: every name holds the content of the
// last member of that name the run did not report, or else what it held before; no temporary
// name is left, and no handle is left open. On a disk that fails every call from some point on
// (`disk_failed`), removing what a failure left fails too: then every name holds its old content
// or a member's complete content, and temporary names may stay.
std::string finished_findings(const fixture& f, const run_outcome& r, const memory_disk& disk,
                              bool disk_failed = false) {
  std::ostringstream findings;
  // A line of the run's own (the working directory could not be opened) ends it before its
  // members: then each name holds its old content, or the content of a member of its name.
  const bool run_failed =
      disk_failed || (r.err.starts_with("error: ") && !r.err.starts_with("error: member "));
  for (const auto& [name, history] : histories(f)) {
    std::optional<std::string> want = history.old;
    std::set<std::optional<std::string>> allowed = {history.old};
    for (const auto& [index, content] : history.written) {
      if (!reported(r.err, index)) want = content;
      allowed.insert(content);
    }
    const auto found = r.files.find(name);
    const std::optional<std::string> got =
        found == r.files.end() ? std::nullopt : std::optional<std::string>(found->second);
    if (run_failed ? allowed.count(got) == 0 : got != want) {
      findings << name << ": holds " << (got ? std::to_string(got->size()) + " bytes" : "nothing")
               << ", expected " << (want ? std::to_string(want->size()) + " bytes" : "nothing")
               << "\n";
    }
  }
  if (!disk_failed) {
    for (const std::string& temp : temporary_names(r.files)) findings << "left: " << temp << "\n";
  }
  if (!disk.open_handles().empty()) {
    findings << disk.open_handles().size() << " handles left open\n";
  }
  return findings.str();
}

// "" when a tree a reboot shows after a cut is one the promises allow: every name that existed
// before holds its old content or one member's complete content, and no new name holds part of a
// member but a new name that may be empty, cut or zeros; at most `max_temporary` temporary names,
// each holding a member's complete content.
std::string after_cut_findings(const fixture& f, const disk_tree& tree, std::size_t max_temporary,
                               bool parts_allowed) {
  std::ostringstream findings;
  std::set<std::string> complete_contents;
  for (std::size_t i = 0; i < f.members.size(); ++i)
    complete_contents.insert(written_content(f, i));
  for (const auto& [name, history] : histories(f)) {
    if (!history.old) continue;
    const auto found = tree.find(name);
    if (found == tree.end()) {
      findings << name << ": gone\n";
      continue;
    }
    bool allowed = found->second == *history.old;
    for (const auto& written : history.written)
      allowed = allowed || found->second == written.second;
    if (!allowed) findings << name << ": holds " << found->second.size() << " other bytes\n";
  }
  const std::vector<std::string> temps = temporary_names(tree);
  if (temps.size() > max_temporary) findings << temps.size() << " temporary names\n";
  for (const std::string& temp : temps) {
    if (!parts_allowed && complete_contents.count(tree.at(temp)) == 0) {
      findings << temp << ": part of a member\n";
    }
  }
  return findings.str();
}

// A tree in a line a failure can show: each name with its size and a hash of its content, every
// temporary name as ".vostrel_dat-*" (their letters are random).
std::string summary(const disk_tree& tree) {
  const std::vector<std::string> temps = temporary_names(tree);
  std::vector<std::string> entries;
  for (const auto& [name, content] : tree) {
    const bool temp = std::find(temps.begin(), temps.end(), name) != temps.end();
    entries.push_back((temp ? name.substr(0, name.rfind('-') + 1) + "*" : name) + ":" +
                      std::to_string(content.size()) + ":" +
                      std::to_string(std::hash<std::string>{}(content) % 10007));
  }
  std::sort(entries.begin(), entries.end());
  std::string line;
  for (const std::string& entry : entries) line += entry + " ";
  return line;
}

// Whether a run that meets `fault` must end as if it had not: a shortage, once, on a call that
// makes, fills or names a member's file, or opens its directory.
bool recovered_from(const disk_fault& fault) {
  const bool shortage = fault.error == ENOSPC || fault.error == EDQUOT || fault.error == EMFILE ||
                        fault.error == ENFILE || fault.error == ENOMEM;
  if (!shortage || fault.persistent || !fault.member || *fault.member < 0 || !fault.kind) {
    return false;
  }
  switch (*fault.kind) {
    case call_kind::open_beneath:
    case call_kind::open_component:
    case call_kind::create_unnamed:
    case call_kind::create_exclusive:
    case call_kind::write:
    case call_kind::link_unnamed:
    case call_kind::rename:
      return true;
    default:
      return false;
  }
}

struct disk_setup {
  // cppcheck-suppress unusedStructMember ; the test's name, read by INSTANTIATE_TEST_SUITE_P
  const char* name;
  bool unnamed_files;
  bool open_beneath;
};

constexpr disk_setup setups[] = {
    {"unnamed_files", true, true},
    {"temporary_names", false, true},
    {"walking_paths", true, false},
};

void set_up(memory_disk& disk, const disk_setup& setup) {
  disk.set_unnamed_files(setup.unnamed_files);
  disk.set_open_beneath(setup.open_beneath);
}

run_outcome run_on(memory_disk& disk, const fixture& f, int threads) {
  memory_archive archive(byte_span(f.archive));
  run_request request;
  request.before = f.before;
  request.settings.threads = threads;
  return extract_on_disk(disk, archive, request);
}

// --- Every call failing in turn -----------------------------------------------------------------

class EveryCallFailing : public testing::TestWithParam<disk_setup> {};

// For each member, and for the run's own calls, the k-th call of each kind fails, for every k
// the member's calls of that kind reach at one thread or at two, with a hard error, a transient
// shortage and a persistent failure. A member's calls differ between the two ways only where one
// is made ahead of the member's turn and again at it; addressed by member and kind, a fault lands
// on the same step either way. At one thread and at two the run must end alike: the same lines,
// the same files; the files as the lines say; nothing left behind.
TEST_P(EveryCallFailing, EndsAlikeAtOneThreadAndTwoWithNothingLeft) {
  const fixture f = re_extraction();
  std::map<std::pair<std::int64_t, call_kind>, std::uint64_t> calls;  // the most either way made
  run_outcome clean;
  for (const int threads : {1, 2}) {
    memory_disk clean_disk;
    set_up(clean_disk, GetParam());
    const run_outcome before = clean;
    clean = run_on(clean_disk, f, threads);
    ASSERT_EQ(finished_findings(f, clean, clean_disk), "") << clean.err;
    if (threads == 2) {
      ASSERT_EQ(clean.err, before.err) << "the clean runs end apart";
      ASSERT_EQ(summary(clean.files), summary(before.files)) << "the clean runs end apart";
    }
    for (std::int64_t member = -1; member < static_cast<std::int64_t>(f.members.size()); ++member) {
      const call_counts counted = clean_disk.counts_for(member);
      for (std::size_t k = 0; k < call_kind_count; ++k) {
        const auto kind = static_cast<call_kind>(k);
        std::uint64_t& most = calls[std::make_pair(member, kind)];
        most = std::max(most, counted.calls[k]);
      }
    }
  }

  struct fault_kind {
    int error;
    bool persistent;
  };
  // EEXIST once: another program took the name in a race.
  constexpr fault_kind faults[] = {{EIO, false},    {ENOSPC, false}, {EDQUOT, false},
                                   {EMFILE, false}, {ENFILE, false}, {EEXIST, false},
                                   {EIO, true}};
  int runs = 0;
  for (const auto& [where, count] : calls) {
    const auto& [member, kind] = where;
    for (std::uint64_t nth = 1; nth <= count; ++nth) {
      for (const fault_kind& fault_of : faults) {
        const disk_fault fault{.kind = kind,
                               .member = member,
                               .nth = nth,
                               .error = fault_of.error,
                               .persistent = fault_of.persistent};
        const std::string context = "member " + std::to_string(member) + ", " +
                                    std::string(name_of(kind)) + " " + std::to_string(nth) +
                                    ", errno " + std::to_string(fault_of.error) +
                                    (fault_of.persistent ? " from then on" : " once");
        std::map<int, run_outcome> by_threads;
        bool fired_both_ways = true;
        for (const int threads : {1, 2}) {
          memory_disk disk;
          set_up(disk, GetParam());
          disk.add_fault(fault);
          const run_outcome r = run_on(disk, f, threads);
          ++runs;
          fired_both_ways = fired_both_ways && disk.counts_for(member)[kind] >= nth;
          // Space, descriptors or memory short once, where a member makes or names its file, is
          // made up for by the member's second try after the run lets go of what it holds.
          if (recovered_from(fault)) {
            EXPECT_EQ(r.err, clean.err)
                << context << ", " << threads << " thread(s): the shortage was not made up for";
            EXPECT_EQ(summary(r.files), summary(clean.files)) << context;
          }
          EXPECT_EQ(finished_findings(f, r, disk, fault_of.persistent), "")
              << context << ", " << threads << " thread(s)\n"
              << r.err;
          by_threads[threads] = r;
        }
        const run_outcome& one = by_threads[1];
        const run_outcome& two = by_threads[2];
        // Ahead of its turn a member may be decided once more at its turn (its path passes
        // through a name not yet made, or its file system has no unnamed files), as the workers'
        // timing has it: a fault on a call only one way made can't be compared.
        if (!fired_both_ways) continue;
        EXPECT_EQ(one.err, two.err) << context;
        EXPECT_EQ(summary(one.files), summary(two.files)) << context;
        EXPECT_EQ(one.clean, two.clean) << context;
        if (testing::Test::HasFailure()) return;
      }
    }
  }
  std::cout << runs << " runs\n";
}

// --- A power cut at every call
// --------------------------------------------------------------------

class PowerCut : public testing::TestWithParam<disk_setup> {};

// The power goes at every call of the re-extraction in turn, and after its last; each state a
// reboot may show, under ext4's ordered model and under a weaker one, keeps every name that
// existed old or complete. Under the ordered model at most one temporary name is left, and only
// where files are made unnamed; after the run, its final sync has made all it did durable.
TEST_P(PowerCut, AtEveryCallLeavesEveryNameOldOrComplete) {
  const std::optional<std::uint64_t> seeds = env_number("VOSTREL_SIMULATION_SEEDS", 8);
  ASSERT_TRUE(seeds) << "VOSTREL_SIMULATION_SEEDS takes a whole number";
  const fixture f = re_extraction();
  memory_disk clean_disk;
  set_up(clean_disk, GetParam());
  (void)run_on(clean_disk, f, 1);
  const std::uint64_t calls = clean_disk.calls_made();
  for (const int threads : {1, 2}) {
    for (std::uint64_t cut = 1; cut <= calls + 1; ++cut) {
      memory_disk disk;
      set_up(disk, GetParam());
      // The tree before the run is made without calls; the cut counts the run's calls only.
      disk.cut_power_at(cut == calls + 1 ? 0 : cut);
      const run_outcome r = run_on(disk, f, threads);
      for (std::uint64_t seed = 1; seed <= *seeds; ++seed) {
        for (const persistence_model model :
             {persistence_model::ordered, persistence_model::weak}) {
          const disk_tree after = disk.after_cut(model, seed);
          const std::string context =
              "cut at call " + std::to_string(cut) + " of " + std::to_string(calls) + ", " +
              std::to_string(threads) + " thread(s), seed " + std::to_string(seed) +
              (model == persistence_model::ordered ? ", ordered" : ", weak");
          if (cut == calls + 1) {
            EXPECT_EQ(summary(after), summary(r.files))
                << context << ": the finished run is not all durable";
          }
          // Without unnamed files every waiting file and every write is under a temporary name,
          // and a cut may leave several, with part of a member.
          const bool unnamed = GetParam().unnamed_files;
          const std::size_t max_temporary =
              model == persistence_model::ordered && unnamed ? 1 : f.members.size();
          EXPECT_EQ(after_cut_findings(f, after, max_temporary, !unnamed), "") << context;
          if (testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

// --- What a run costs ------------------------------------------------------------------------

// The console's lines, each stamped with the number of calls the disk had taken when it was
// written: whether a line came out early or was held to the end shows.
class stamped_lines final : public std::streambuf {
 public:
  explicit stamped_lines(const memory_disk& disk) : disk_(disk) {}
  const std::vector<std::uint64_t>& stamps() const { return stamps_; }

 protected:
  int_type overflow(int_type ch) override {
    if (ch == '\n') stamps_.push_back(disk_.calls_made());
    return ch;
  }

 private:
  const memory_disk& disk_;
  std::vector<std::uint64_t> stamps_;
};

struct stamped_run {
  bool clean = false;
  std::vector<std::uint64_t> line_stamps;  // one per line on standard error
};

stamped_run run_stamped(memory_disk& disk, const std::string& archive, int threads) {
  memory_archive in_memory(byte_span(archive));
  stamped_lines lines(disk);
  std::ostream err(&lines);
  std::ostringstream out;
  run_settings settings;
  settings.threads = threads;
  settings.disk = &disk;
  stamped_run r;
  r.clean = extract_archive(in_memory, out, err, settings);
  r.line_stamps = lines.stamps();
  return r;
}

// A member that fails costs no sync of its own: 2,000 pairs of a name that replaces the one
// before and a name that can't be a file ("./"). Once, each failure after a waiting replacement
// flushed the batch, a sync per pair.
TEST(RunCost, FailingMembersCostNoSyncOfTheirOwn) {
  constexpr int pairs = 2000;
  std::vector<test_member> members;
  for (int i = 0; i < pairs; ++i) {
    members.push_back({"a", std::to_string(i)});
    members.push_back({"./", "x"});
  }
  for (const int threads : {1, 2}) {
    memory_disk disk;
    const stamped_run r = run_stamped(disk, make_archive(members), threads);
    EXPECT_FALSE(r.clean);
    EXPECT_EQ(r.line_stamps.size(), static_cast<std::size_t>(pairs));
    EXPECT_EQ(disk.visible_tree(), (disk_tree{{"a", std::to_string(pairs - 1)}}));
    // A batch holds up to max_files files: one sync per full batch, one at the end, one more for
    // the last renames.
    const std::uint64_t batches =
        (pairs + replacement_batch::max_files - 1) / replacement_batch::max_files;
    EXPECT_LE(disk.counts()[call_kind::sync_file_system], batches + 2) << threads << " thread(s)";
  }
}

// Lines behind a waiting replacement are held to keep their order, but never without bound: one
// replacement, then 10,000 members with a negative size, then 10 good members. The lines come out
// once max_held_lines of them wait, before the good members are made, and every member and line
// comes out. Once, every line waited until the end of the run, in memory.
TEST(RunCost, LinesHeldBehindAReplacementComeOutEarly) {
  constexpr int refused = 10000;
  constexpr int good = 10;
  std::vector<test_member> members = {{"old", "new content"}};
  for (int i = 0; i < refused; ++i) members.push_back({"neg", "", std::nullopt, -1});
  for (int i = 0; i < good; ++i) members.push_back({"g" + std::to_string(i), "good"});
  for (const int threads : {1, 2}) {
    memory_disk disk;
    ASSERT_TRUE(disk.make_file("old", "old content"));
    const stamped_run r = run_stamped(disk, make_archive(members), threads);
    ASSERT_EQ(r.line_stamps.size(), static_cast<std::size_t>(refused));
    std::uint64_t good_calls = 0;
    for (int i = 0; i < good; ++i) good_calls += disk.counts_for(refused + 1 + i).total();
    EXPECT_LT(r.line_stamps.front(), disk.calls_made() - good_calls)
        << "the lines waited for the members after them";
    const disk_tree files = disk.visible_tree();
    EXPECT_EQ(files.at("old"), "new content");
    for (int i = 0; i < good; ++i) EXPECT_EQ(files.at("g" + std::to_string(i)), "good");
  }
}

// What a re-extraction of 300 existing names costs: a bounded number of calls and opened files
// per member, and a sync per batch, not per member.
TEST(RunCost, CallsPerMemberAndSyncsPerBatchAreBounded) {
  constexpr int count = 300;
  std::vector<test_member> members;
  members.reserve(count);
  for (int i = 0; i < count; ++i) members.push_back({"m" + std::to_string(i), patterned(100, i)});
  for (const int threads : {1, 2}) {
    memory_disk disk;
    for (int i = 0; i < count; ++i) ASSERT_TRUE(disk.make_file("m" + std::to_string(i), "old"));
    const stamped_run r = run_stamped(disk, make_archive(members), threads);
    EXPECT_TRUE(r.clean);
    for (int i = 0; i < count; ++i) {
      const call_counts c = disk.counts_for(i);
      const std::uint64_t creates = c[call_kind::create_unnamed] + c[call_kind::create_exclusive];
      EXPECT_LE(c.total(), 10U) << "member " << i;
      EXPECT_EQ(creates, 1U) << "member " << i;
      EXPECT_EQ(c.bytes_written, 100U) << "member " << i;
    }
    EXPECT_LE(disk.counts()[call_kind::sync_file_system], 3U) << threads << " thread(s)";
  }
}

// A file that could not be put in place over an existing name (a directory of that name) had a
// temporary name for a moment, linked and removed again: the run's last sync makes the removal
// durable too, so no power cut after the run brings the name back. Once, only runs that renamed
// something synced at the end.
TEST(PowerCutAfterTheRun, BringsBackNoTemporaryNameOfAFailedReplacement) {
  const std::optional<std::uint64_t> seeds = env_number("VOSTREL_SIMULATION_SEEDS", 8);
  ASSERT_TRUE(seeds) << "VOSTREL_SIMULATION_SEEDS takes a whole number";
  memory_disk disk;
  ASSERT_TRUE(disk.make_directory("sub"));
  const std::string archive = make_archive({{"sub", "a file over a directory"}});
  memory_archive in_memory(byte_span(archive));
  const run_outcome r = extract_on_disk(disk, in_memory);
  ASSERT_NE(r.err.find("error: member 0 \"sub\": can't replace"), std::string::npos) << r.err;
  for (std::uint64_t seed = 1; seed <= *seeds * 8; ++seed) {
    for (const persistence_model model : {persistence_model::ordered, persistence_model::weak}) {
      EXPECT_EQ(temporary_names(disk.after_cut(model, seed)), std::vector<std::string>{})
          << "seed " << seed;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, EveryCallFailing, testing::ValuesIn(setups),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Disks, PowerCut, testing::ValuesIn(setups),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
