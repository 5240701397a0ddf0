// file_archive on Windows: CreateFileW and positioned ReadFile calls.
//
// The handle is kept as a C runtime descriptor (_open_osfhandle), so the class is the same on
// every platform; closing the descriptor closes the handle.
#include <fcntl.h>
#include <io.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "archive_file.h"

namespace {

// `utf8` in UTF-16, for the wide file calls; nullopt when it is not valid UTF-8.
std::optional<std::wstring> utf16_path(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int size = static_cast<int>(utf8.size());
  const int units =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  if (units <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, wide.data(), units);
  return wide;
}

}  // namespace

std::unique_ptr<file_archive> file_archive::open(const std::string& path) {
  // The path comes from the wide command line in UTF-8 (tool_process.cc), so every path Windows
  // can name opens, whatever the ANSI code page.
  const std::optional<std::wstring> wide = utf16_path(path);
  if (!wide) return nullptr;
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open, so it is refused here.
  const HANDLE handle = ::CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  // Only a file on a disk has a fixed length to read an archive from; a console, a pipe or a
  // device such as NUL does not.
  LARGE_INTEGER size{};
  if (::GetFileType(handle) != FILE_TYPE_DISK || ::GetFileSizeEx(handle, &size) == 0) {
    ::CloseHandle(handle);
    return nullptr;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(handle);
    return nullptr;
  }
  return std::make_unique<file_archive>(fd, static_cast<std::int64_t>(size.QuadPart));
}

file_archive::~file_archive() { ::_close(fd_); }

std::optional<file_identity> file_archive::identity() const {
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(handle, &info) == 0) return std::nullopt;
  return identity_from(info);
}

archive_read file_archive::read_span(std::int64_t pos, std::span<unsigned char> dst) const {
  // The C runtime hands the handle back as an integer.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  constexpr std::size_t max_read = std::size_t{1} << 30;  // fits a DWORD
  std::size_t done = 0;
  while (done < dst.size()) {
    const auto at = static_cast<std::uint64_t>(pos) + done;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at & 0xffffffffu);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const auto want = static_cast<DWORD>(std::min(dst.size() - done, max_read));
    DWORD got = 0;
    if (::ReadFile(handle, dst.data() + done, want, &got, &where) == 0) {
      const DWORD why = ::GetLastError();
      if (why == ERROR_HANDLE_EOF) break;  // reading at or past the end
      return {static_cast<std::int64_t>(done), system_code::from_windows(why)};
    }
    if (got == 0) break;  // end of the archive
    done += got;
  }
  return {static_cast<std::int64_t>(done), {}};
}

// Sparse files are rare on Windows and reading their holes costs no disk: read every record.
std::int64_t file_archive::next_data(std::int64_t pos) const { return pos; }
