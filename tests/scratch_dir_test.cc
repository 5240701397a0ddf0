// The scratch directory the other tests stand on: a guard that leaves a directory in place goes
// unnoticed until a later test writes somewhere else, and one that is not removed piles up in
// the system's temporary directory.
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "file_tree.h"

namespace fs = std::filesystem;

namespace {

TEST(ScratchDir, IsEnteredLeftAndRemovedWithItsContents) {
  const fs::path home = fs::current_path();
  fs::path made;
  {
    const scratch_dir dir("vostrel_scratch_test");
    made = dir.path();
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_TRUE(fs::is_empty(made));
    EXPECT_EQ(made.filename().string().rfind("vostrel_scratch_test-", 0), 0u) << made;
    {
      const working_directory inside = dir.enter();
      EXPECT_EQ(fs::current_path(), fs::canonical(made));
      write_file("file", "bytes");
      fs::create_directories("sub/deeper");
      write_file("sub/deeper/file", "more");
      {
        const working_directory deeper("sub");
        EXPECT_EQ(fs::current_path(), fs::canonical(made / "sub"));
      }
      EXPECT_EQ(fs::current_path(), fs::canonical(made));
    }
    EXPECT_EQ(fs::current_path(), home);
    EXPECT_EQ(read_file(made / "sub/deeper/file"), "more");
  }
  EXPECT_FALSE(fs::exists(made));
}

}  // namespace
