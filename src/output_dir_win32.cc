// output_dir on Windows: directory parts checked one component at a time for reparse points
// (symbolic links, junctions), each component held open while the member's file is on its way.
//
// Windows has no directory descriptors to create files relative to, so files are named by paths.
// The handles taken here deny delete sharing, which keeps every component of the path from being
// renamed, removed or replaced by a link until the file is in place.
#include <fcntl.h>
#include <io.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "messages.h"
#include "name_components.h"
#include "output_dir.h"

namespace {

status cant_create(DWORD error) {
  return status::io(messages::cant_create, system_code::from_windows(error));
}

}  // namespace

void parent_dir::reset() {
  for (const std::intptr_t pin : pins_) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    ::CloseHandle(reinterpret_cast<HANDLE>(pin));
  }
  pins_.clear();
  path_.clear();
  fd_ = -1;
  owns_fd_ = false;
}

std::optional<file_identity> parent_dir::identity_of(const std::string& leaf) const {
  const std::string name = path_ + leaf;
  // No access asked and every sharing allowed: this only looks, and must not stand in anyone's
  // way. A link is opened as itself, not followed.
  const HANDLE handle = ::CreateFileA(
      name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(handle, &info) != 0;
  ::CloseHandle(handle);
  if (!known) return std::nullopt;
  return identity_from(info);
}

bool parent_dir::has(const std::string& leaf) const {
  return ::GetFileAttributesA((path_ + leaf).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Each waiting file is flushed on its own here, and rename needs no room of its own.
std::optional<std::int64_t> parent_dir::free_bytes() const { return std::nullopt; }

// Nothing is synced by file system here (see sync_file_systems in output_file_win32.cc).
bool parent_dir::same_file_system(const parent_dir& /*other*/) const { return true; }

// Windows has no directory that keeps every name it is given.
answer parent_dir::append_only() const { return answer{}; }

std::unique_ptr<output_dir> output_dir::open_current(status* /*failure*/) {
  std::unique_ptr<output_dir> dir(new output_dir(-1));
  dir->disable_unnamed_files();  // Windows has no unnamed files
  return dir;
}

status output_dir::open_directory(std::string_view dir_part, parent_dir* parent) const {
  name_components walk(dir_part);
  while (walk.next()) {
    const std::string prefix(walk.through());
    const HANDLE handle = ::CreateFileA(
        prefix.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      // A directory of the path is missing: say so as a create in it would have.
      const DWORD why = ::GetLastError();
      return cant_create(why == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : why);
    }
    parent->pins_.push_back(reinterpret_cast<std::intptr_t>(handle));
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(handle, &info) == 0) return cant_create(::GetLastError());
    // The name's attributes too: with the component pinned they describe the same object, and
    // wine reports a link only there.
    const DWORD by_name = ::GetFileAttributesA(prefix.c_str());
    const DWORD named_attributes = by_name == INVALID_FILE_ATTRIBUTES ? 0 : by_name;
    if (((info.dwFileAttributes | named_attributes) & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return through_a_link();
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return cant_create(ERROR_PATH_NOT_FOUND);
    }
  }
  parent->path_ = std::string(dir_part);
  return {};
}
