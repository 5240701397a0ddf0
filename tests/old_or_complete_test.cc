// The old-or-complete rule that the interruption tests hold every run to: what it lets pass and
// what it reports, so that a stopped run's fault can't slip through the check itself.
#include "old_or_complete.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Each case calls old_or_complete_findings with the same two files and the same directory before
// the run, then checks both the report text and the count it writes through the leftovers pointer.
TEST(OldOrComplete, ReportsEveryNameNeitherOldNorComplete) {
  // "kept" existed before the run, "fresh" did not; "sub" is a directory that was there.
  const std::vector<expected_file> files = {{"kept", "new kept", "old"}, {"fresh", "fresh!", {}}};
  // "sub" is a directory of before, so finding it again is no stray name; "fresh" is absent here,
  // matching its nullopt old content.
  const std::map<std::string, std::string> before = {{"sub", "<dir>"}, {"kept", "old"}};
  // Its file name starts with ".vostrel_dat-", so it counts as a temporary name, one that
  // kill_leftovers may allow, even inside a subdirectory.
  const std::string temporary = "sub/.vostrel_dat-Ab12Cd";
  struct findings_case {
    const char* what;
    std::map<std::string, std::string> found;
    bool finished;
    kill_leftovers allowed;
    std::string want;
    int leftovers;
  };
  // Worked numbers: "new" is the first 3 bytes of the 8-byte "new kept", so it is reported as
  // partial, and "fre" is 3 of the 6 bytes of "fresh!". Under complete_replacement a temporary
  // name must hold a member's complete content, so "fre" is reported; any_part accepts it and
  // counts one leftover.
  const findings_case cases[] = {
      {"stopped before anything changed",
       {{"sub", "<dir>"}, {"kept", "old"}},
       false,
       kill_leftovers::none,
       "",
       0},
      {"finished",
       {{"sub", "<dir>"}, {"kept", "new kept"}, {"fresh", "fresh!"}},
       true,
       kill_leftovers::none,
       "",
       0},
      {"a finished run that left a name old or absent",
       {{"kept", "old"}},
       true,
       kill_leftovers::none,
       "kept: still the old content after a finished run\nfresh: missing\n",
       0},
      {"the old file gone", {}, false, kill_leftovers::none, "kept: missing\n", 0},
      {"part of a member, and bytes of no member",
       {{"kept", "new"}, {"fresh", "junk"}},
       false,
       kill_leftovers::none,
       "kept: partial, the first 3 of 8 bytes\nfresh: 4 bytes, neither old nor the member's\n",
       0},
      {"a stray name",
       {{"kept", "old"}, {"x", "fre"}},
       false,
       kill_leftovers::none,
       "stray name x: the first 3 of 6 bytes of fresh\n",
       0},
      {"a replacement under its temporary name, allowed",
       {{"kept", "old"}, {temporary, "new kept"}},
       false,
       kill_leftovers::complete_replacement,
       "",
       1},
      {"a replacement under its temporary name, not allowed",
       {{"kept", "old"}, {temporary, "new kept"}},
       false,
       kill_leftovers::none,
       "stray name " + temporary + ": the complete content of kept\n",
       0},
      {"part of a member under a temporary name, allowed only without unnamed files",
       {{"kept", "old"}, {temporary, "fre"}},
       false,
       kill_leftovers::complete_replacement,
       "stray name " + temporary + ": the first 3 of 6 bytes of fresh\n",
       0},
      {"part of a member under a temporary name, without unnamed files",
       {{"kept", "old"}, {temporary, "fre"}},
       false,
       kill_leftovers::any_part,
       "",
       1},
  };
  // leftovers starts at zero for each case, so the count checked is that call's alone;
  // SCOPED_TRACE names the failing case.
  for (const findings_case& c : cases) {
    SCOPED_TRACE(c.what);
    int leftovers = 0;
    EXPECT_EQ(old_or_complete_findings(c.found, files, before, c.finished, c.allowed, &leftovers),
              c.want);
    EXPECT_EQ(leftovers, c.leftovers);
  }
}

}  // namespace
