// What the file system under a test's directory can do, for cases that need more than every file
// system has: the process tests also run on exFAT, NTFS, tmpfs and others (scripts/fs_matrix.sh),
// and with unnamed files taken away (tests/force_fallback.cc).
#ifndef VOSTREL_DAT_TESTS_FILE_SYSTEM_H_
#define VOSTREL_DAT_TESTS_FILE_SYSTEM_H_

#include <filesystem>
#include <string>

// Whether a file can be made without a name (O_TMPFILE) in `dir`, as the tool tries first.
bool has_unnamed_files(const std::filesystem::path& dir);

// Whether a symbolic link can be made in `dir` (exFAT has none).
bool has_symlinks(const std::filesystem::path& dir);

// Whether a file named `name` (one component) can be made in `dir`; leaves nothing behind.
bool can_hold_name(const std::filesystem::path& dir, const std::string& name);

// Prints "adapted: SUITE.TEST: WHY" for the running test, where the file system made it check
// what the tool does instead of what it does elsewhere; scripts/fs_matrix.sh counts these lines.
void note_adapted(const std::string& why);

#endif  // VOSTREL_DAT_TESTS_FILE_SYSTEM_H_
