// Probes of the file system under a directory, each by trying the thing itself.
#include "file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>

namespace fs = std::filesystem;

// Opens the directory itself with O_TMPFILE; success means an unnamed file was made, and closing
// it discards that file because it has no name to keep it.
bool has_unnamed_files(const fs::path& dir) {
#ifdef O_TMPFILE
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
#else
  (void)dir;
  return false;
#endif
}

bool has_symlinks(const fs::path& dir) {
  const fs::path probe = dir / ".symlink_probe";
  // The link's target "target" need not exist; any failure, including a name already taken, counts
  // as no symlinks.
  if (::symlink("target", probe.c_str()) != 0) return false;
  ::unlink(probe.c_str());
  return true;
}

bool can_hold_name(const fs::path& dir, const std::string& name) {
  const fs::path probe = dir / name;
  // O_EXCL makes an existing file of that name count as false, so the unlink below only ever
  // removes the probe's own file.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

void note_adapted(const std::string& why) {
  // Must be called within a running test, which supplies the suite and test names.
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  std::cout << "adapted: " << test->test_suite_name() << "." << test->name() << ": " << why
            << std::endl;
}
