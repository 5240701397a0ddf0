// Scratch directories and working-directory guards for tests.
#include "scratch_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

// The earlier directory is recorded before the change; if entering `dir` throws, the constructor
// never completes, so the destructor does not run.
working_directory::working_directory(const fs::path& dir) : home_(fs::current_path()) {
  fs::current_path(dir);
}

working_directory::~working_directory() {
  std::error_code error;
  // The error_code overload keeps the destructor from throwing, so a failure here is reported and
  // aborts instead.
  fs::current_path(home_, error);
  if (error) {
    std::cerr << "can't go back to " << home_ << ": " << error.message() << std::endl;
    std::abort();
  }
}

scratch_dir::scratch_dir(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / prefix).string() + "-XXXXXX";
  // mkdtemp replaces the six trailing X's in the buffer itself, so `pattern` holds the real name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("can't make a scratch directory " + pattern);
  }
  path_ = pattern;
}

scratch_dir::~scratch_dir() {
  std::error_code ignored;
  // Removal errors are ignored so the destructor never throws; a tree that can't be removed is
  // left behind.
  fs::remove_all(path_, ignored);
}
