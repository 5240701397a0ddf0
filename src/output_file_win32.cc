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

#include "messages.h"
#include "output_file.h"

namespace {

status failed(std::string_view what, DWORD error = ::GetLastError()) {
  return status::io(what, system_code::from_windows(error));
}

}  // namespace

status output_file::create_unnamed() { return status::unsupported(); }

system_code create_exclusive(const parent_dir& /*parent*/, const std::string& temp, int* fd) {
  const HANDLE handle =
      ::CreateFileA(temp.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return system_code::from_windows(::GetLastError());
  *fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (*fd >= 0) return {};
  const system_code failure = system_code::from_errno(errno);
  ::CloseHandle(handle);
  ::DeleteFileA(temp.c_str());
  return failure;
}

status output_file::write(std::span<const unsigned char> data) {
  // The C runtime hands the handle back as an integer.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(file_.fd));
  constexpr std::size_t max_write = std::size_t{1} << 30;  // fits a DWORD
  const unsigned char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    DWORD wrote = 0;
    if (::WriteFile(handle, p, static_cast<DWORD>(std::min(left, max_write)), &wrote, nullptr) ==
        0) {
      return failed(messages::cant_write);
    }
    // A disk file never does this; never loop on it.
    if (wrote == 0) return failed(messages::cant_write, ERROR_WRITE_FAULT);
    p += wrote;
    left -= wrote;
  }
  return {};
}

// Windows has no call that copies a range between two open files in the kernel, so the caller
// copies through memory.
status output_file::copy_from(int /*in_fd*/, std::int64_t /*pos*/, std::int64_t /*len*/,
                              std::int64_t* copied) {
  *copied = 0;
  return status::unsupported();
}

system_code close_descriptor(int fd) {
  return ::_close(fd) == 0 ? system_code() : system_code::from_windows(::GetLastError());
}

// Windows has no unnamed files to link (create_unnamed makes none).
system_code link_descriptor(output_dir& /*dir*/, int /*fd*/, const parent_dir& /*parent*/,
                            const std::string& /*name*/) {
  return system_code::from_windows(ERROR_NOT_SUPPORTED);
}

// Windows has no call that flushes a whole volume without administrator rights, so each file
// that will replace another is flushed to disk before it is closed.
status output_file::flush_for_replacement() {
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(file_.fd));
  if (::FlushFileBuffers(handle) != 0) return {};
  return failed(messages::cant_write);
}

bool directory_exists(const parent_dir& /*parent*/) { return true; }

// Each file was flushed by flush_for_replacement.
status sync_file_systems(const std::vector<const parent_dir*>& /*directories*/) { return {}; }

system_code rename_file(const parent_dir& parent, const std::string& temp,
                        const std::string& leaf) {
  const std::string name = parent.path() + leaf;
  if (::MoveFileExA(temp.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) return {};
  return system_code::from_windows(::GetLastError());
}

void remove_temporary(const parent_dir& /*parent*/, const std::string& temp) noexcept {
  ::DeleteFileA(temp.c_str());
}
