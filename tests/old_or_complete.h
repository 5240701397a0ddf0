// The rule a run that may have been stopped midway must keep: every member's name shows its old
// content (nothing, for a new name) or the member's complete content, never part of it, and no
// other name is left but what a SIGKILL may leave under a temporary name. The interruption tests
// hold every run to it; scripts/old_or_complete.py is the same rule for the scripts' runs.
//
// Part of the test-support library (no gtest).
#ifndef VOSTREL_DAT_TESTS_OLD_OR_COMPLETE_H_
#define VOSTREL_DAT_TESTS_OLD_OR_COMPLETE_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

// One file a run writes, and what its name may show at any moment.
struct expected_file {
  std::string name;                // the file's name (NAME.ogg for an Ogg member)
  std::string complete;            // the content the tool writes
  std::optional<std::string> old;  // what the name held before the run; nullopt: nothing
};

// What a run ended by SIGKILL may leave under a temporary name (.vostrel_dat-XXXXXX), which the
// tool gets no chance to remove. With unnamed files, only the instant between linking a finished
// file under a temporary name and renaming it over an existing one; without them, any part of a
// member, since the whole write goes on under a temporary name.
enum class kill_leftovers { none, complete_replacement, any_part };

// "" when `found`, a working directory read back by tree() (file_tree.h), is as a run may leave
// it, else one line per fault. Every file's name holds its old content or its complete content,
// only the latter once the run has `finished`; no other name exists but the directories of
// `before` (the directory before the run, in tree() notation) and what `allowed` lets a kill
// leave, which is counted in *leftovers where it is not null.
std::string old_or_complete_findings(const std::map<std::string, std::string>& found,
                                     const std::vector<expected_file>& files,
                                     const std::map<std::string, std::string>& before,
                                     bool finished, kill_leftovers allowed = kill_leftovers::none,
                                     int* leftovers = nullptr);

#endif  // VOSTREL_DAT_TESTS_OLD_OR_COMPLETE_H_
