// output_disk on Windows: files named by paths, directories by entries of a table.
//
// Windows has no directory descriptors to create files relative to. A directory handle here is an
// entry of a table that holds the directory's path beneath the working directory and an open
// handle on each component of it, taken without delete sharing, which keeps every component from
// being renamed, removed or replaced by a link while the entry is held. Files are C runtime
// descriptors over their handles (_open_osfhandle), opened with delete sharing so that the
// interrupt handler can remove a temporary one while it is still open. Names go to the narrow
// (ANSI) calls byte for byte.
#include <fcntl.h>
#include <io.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "output_disk.h"

namespace {

system_code last_error() { return system_code::from_windows(::GetLastError()); }

// An open handle on one component of a directory's path, closed with the last entry that holds it.
struct pin {
  HANDLE handle;
  explicit pin(HANDLE h) : handle(h) {}
  ~pin() { ::CloseHandle(handle); }
  pin(const pin&) = delete;
  pin& operator=(const pin&) = delete;
};

struct directory_entry {
  std::string path;  // "" for the working directory, else ending in '/'
  std::vector<std::shared_ptr<pin>> pins;
  bool in_use = false;
};

HANDLE handle_of(int file) {
  // The C runtime hands the handle back as an integer.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  return reinterpret_cast<HANDLE>(::_get_osfhandle(file));
}

class win32_disk final : public output_disk {
 public:
  bool unnamed_files() const override { return false; }
  // Windows has no call that flushes a whole volume without administrator rights.
  bool syncs_file_systems() const override { return false; }

  system_code open_working_directory(int* dir) override {
    *dir = add_entry(directory_entry{});
    return {};
  }

  system_code open_beneath(int /*base*/, const std::string& /*path*/, int* dir) override {
    *dir = -1;
    return system_code::from_errno(ENOSYS);
  }

  system_code open_component(int dir, const std::string& name, int* next, bool* is_link) override {
    *is_link = false;
    *next = -1;
    directory_entry entry = copy_of(dir);
    const std::string path = entry.path + name;
    const HANDLE handle = ::CreateFileA(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      // A directory of the path is missing: say so as a create in it would have.
      const DWORD why = ::GetLastError();
      return system_code::from_windows(why == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : why);
    }
    auto held = std::make_shared<pin>(handle);
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(handle, &info) == 0) return last_error();
    // The name's attributes too: with the component pinned they describe the same object, and
    // wine reports a link only there.
    const DWORD by_name = ::GetFileAttributesA(path.c_str());
    const DWORD named_attributes = by_name == INVALID_FILE_ATTRIBUTES ? 0 : by_name;
    if (((info.dwFileAttributes | named_attributes) & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      *is_link = true;
      return system_code::from_windows(ERROR_CANT_ACCESS_FILE);
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return system_code::from_windows(ERROR_PATH_NOT_FOUND);
    }
    entry.path = path + "/";
    entry.pins.push_back(std::move(held));
    *next = add_entry(std::move(entry));
    return {};
  }

  void close_directory(int dir) noexcept override {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (dir < 0 || static_cast<std::size_t>(dir) >= table_.size()) return;
    table_[static_cast<std::size_t>(dir)] = directory_entry{};
  }

  bool directory_exists(int /*dir*/) override { return true; }

  system_code look_up(int dir, const std::string& name,
                      std::optional<file_identity>* found) override {
    found->reset();
    const std::string path = path_of(dir, name);
    // No access asked and every sharing allowed: this only looks, and must not stand in anyone's
    // way. A link is opened as itself, not followed.
    const HANDLE handle = ::CreateFileA(
        path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      // A name that can't be opened at all (in use without sharing) may still be there.
      if (::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        *found = file_identity{};
        return {};
      }
      const DWORD why = ::GetLastError();
      if (why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND) return {};
      return system_code::from_windows(why);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(handle, &info) != 0;
    ::CloseHandle(handle);
    *found = known ? identity_from(info) : file_identity{};
    return {};
  }

  // Windows has no directory that keeps every name it is given.
  system_code append_only(int /*dir*/, bool* yes) override {
    *yes = false;
    return {};
  }

  // Each waiting file is flushed on its own here, and a rename needs no room of its own.
  std::optional<std::int64_t> free_bytes(int /*dir*/) override { return std::nullopt; }
  std::optional<std::uint64_t> file_system_of(int /*dir*/) override { return std::nullopt; }
  system_code sync_file_system(int /*dir*/) override { return {}; }

  system_code create_unnamed(int /*dir*/, int* file) override {
    *file = -1;
    return system_code::from_errno(EOPNOTSUPP);
  }

  system_code create_exclusive(int dir, const std::string& name, int* file) override {
    const std::string path = path_of(dir, name);
    const HANDLE handle =
        ::CreateFileA(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return last_error();
    *file = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (*file >= 0) return {};
    const system_code failure = system_code::from_errno(errno);
    ::CloseHandle(handle);
    ::DeleteFileA(path.c_str());
    return failure;
  }

  system_code write(int file, const unsigned char* data, std::size_t size,
                    std::size_t* written) override {
    constexpr std::size_t max_write = std::size_t{1} << 30;  // fits a DWORD
    DWORD wrote = 0;
    const BOOL done = ::WriteFile(handle_of(file), data,
                                  static_cast<DWORD>(std::min(size, max_write)), &wrote, nullptr);
    *written = wrote;
    return done != 0 ? system_code() : last_error();
  }

  // Windows has no call that copies a range between two open files in the kernel.
  system_code copy_range(int /*in_fd*/, std::int64_t /*pos*/, int /*file*/, std::int64_t /*size*/,
                         std::int64_t* copied) override {
    *copied = 0;
    return system_code::from_errno(ENOSYS);
  }

  system_code sync_file(int file) override {
    return ::FlushFileBuffers(handle_of(file)) != 0 ? system_code() : last_error();
  }

  // Windows has no unnamed files to link (create_unnamed makes none).
  system_code link_unnamed(int /*file*/, int /*dir*/, const std::string& /*name*/) override {
    return system_code::from_windows(ERROR_NOT_SUPPORTED);
  }

  system_code rename(int dir, const std::string& from, const std::string& to) override {
    if (::MoveFileExA(path_of(dir, from).c_str(), path_of(dir, to).c_str(),
                      MOVEFILE_REPLACE_EXISTING) != 0) {
      return {};
    }
    return last_error();
  }

  system_code remove(int dir, const std::string& name) noexcept override {
    try {
      return ::DeleteFileA(path_of(dir, name).c_str()) != 0 ? system_code() : last_error();
    } catch (...) {  // no memory for the path
      return system_code::from_errno(ENOMEM);
    }
  }

  system_code close_file(int file) override {
    return ::_close(file) == 0 ? system_code() : system_code::from_errno(errno);
  }

  std::unique_ptr<pending_name> mark_pending(int dir, std::string_view /*dir_path*/,
                                             const std::string& name) override {
    return std::make_unique<pending_name>(-1, path_of(dir, name));
  }

 private:
  int add_entry(directory_entry entry) {
    const std::lock_guard<std::mutex> lock(mutex_);
    entry.in_use = true;
    auto free = std::find_if(table_.begin(), table_.end(),
                             [](const directory_entry& e) { return !e.in_use; });
    if (free == table_.end()) free = table_.insert(table_.end(), directory_entry{});
    *free = std::move(entry);
    return static_cast<int>(free - table_.begin());
  }

  directory_entry copy_of(int dir) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return table_.at(static_cast<std::size_t>(dir));
  }

  std::string path_of(int dir, const std::string& name) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return table_.at(static_cast<std::size_t>(dir)).path + name;
  }

  std::mutex mutex_;
  std::vector<directory_entry> table_;
};

}  // namespace

output_disk& system_disk() {
  static win32_disk disk;
  return disk;
}
