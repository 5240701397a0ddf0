// output_file on Windows: a temporary file beside the real name, renamed over it with MoveFileExA
// once complete. Windows has no unnamed files.
//
// The handle is kept as a C runtime descriptor (_open_osfhandle), so the class is the same on
// every platform; closing the descriptor closes the handle. Names go to the narrow (ANSI) calls
// byte for byte. The temporary file is opened with delete sharing, so that the interrupt handler
// can remove it while it is still open.
#include <fcntl.h>
#include <io.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "output_file.h"
#include "temporary_name.h"
#include "win32_error.h"

namespace {

// How many temporary names to try: each is random, so a clash means another program left files
// of that pattern, and a few tries get past them.
constexpr int temporary_name_attempts = 100;

bool name_taken(DWORD why) { return why == ERROR_FILE_EXISTS || why == ERROR_ALREADY_EXISTS; }

}  // namespace

output_file::result output_file::create_unnamed(std::string* /*error*/) {
  return result::unsupported;
}

bool output_file::create_named(std::string* error) {
  DWORD why = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < temporary_name_attempts && name_taken(why); ++attempt) {
    std::string temp = parent_.path() + temporary_name();
    auto pending = std::make_unique<pending_name>(-1, temp);
    const HANDLE handle =
        ::CreateFileA(temp.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      why = ::GetLastError();
      continue;
    }
    fd_ = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd_ < 0) {
      ::CloseHandle(handle);
      ::DeleteFileA(temp.c_str());
      *error = std::string("can't create the file: ") + std::strerror(errno);
      return false;
    }
    temp_name_ = std::move(temp);
    pending_ = std::move(pending);
    return true;
  }
  *error = "can't create the file: " + win32_error_text(why);
  return false;
}

bool output_file::write(std::span<const unsigned char> data, std::string* error) {
  // The C runtime hands the handle back as an integer.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  constexpr std::size_t max_write = std::size_t{1} << 30;  // fits a DWORD
  const unsigned char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    DWORD wrote = 0;
    if (::WriteFile(handle, p, static_cast<DWORD>(std::min(left, max_write)), &wrote, nullptr) ==
        0) {
      *error = "can't write the file: " + win32_error_text(::GetLastError());
      return false;
    }
    if (wrote == 0) {  // a disk file never does this; never loop on it
      *error = "can't write the file: " + win32_error_text(ERROR_WRITE_FAULT);
      return false;
    }
    p += wrote;
    left -= wrote;
  }
  return true;
}

// Windows has no call that copies a range between two open files in the kernel, so the caller
// copies through memory.
bool output_file::copy_from(int /*in_fd*/, std::int64_t /*pos*/, std::int64_t /*len*/,
                            std::int64_t* copied, bool* unsupported, std::string* /*error*/) {
  *copied = 0;
  *unsupported = true;
  return false;
}

bool output_file::close_file(std::string* error) {
  const int fd = fd_;
  fd_ = -1;
  if (::_close(fd) == 0) return true;
  *error = "can't write the file: " + win32_error_text(::GetLastError());
  return false;
}

// Never called: create_unnamed() makes no unnamed file here.
output_file::result output_file::name_unnamed(std::string* /*error*/,
                                              pending_replacement* /*replacing*/) {
  return result::unsupported;
}

bool output_file::leaf_exists() const {
  return ::GetFileAttributesA((parent_.path() + leaf_).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Windows has no call that flushes a whole volume without administrator rights, so each file
// that will replace another is flushed to disk before it is closed.
bool output_file::flush_for_replacement(std::string* error) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  if (::FlushFileBuffers(handle) != 0) return true;
  *error = "can't write the file: " + win32_error_text(::GetLastError());
  return false;
}

// Each file was flushed by flush_for_replacement.
bool sync_file_systems(const std::vector<const parent_dir*>& /*directories*/,
                       std::string* /*error*/) {
  return true;
}

bool rename_over(const parent_dir& parent, const std::string& temp, const std::string& leaf,
                 std::string* error) {
  const std::string name = parent.path() + leaf;
  if (::MoveFileExA(temp.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) return true;
  const DWORD failure = ::GetLastError();
  // A failed move leaves the name as it was: if it exists now, it was the replacing that
  // failed; otherwise the name itself could not be made.
  const bool existed = ::GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES;
  *error = (existed ? "can't replace the existing file: " : "can't create the file: ") +
           win32_error_text(failure);
  return false;
}

void output_file::close_quietly() {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = -1;
}

void remove_temporary(const parent_dir& /*parent*/, const std::string& temp) {
  ::DeleteFileA(temp.c_str());
}
