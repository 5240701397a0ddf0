// file_identity: what makes two names one file, whatever names reach it (a hard link, another
// path to the same directory, another view of it through an overlay mount).
#ifndef VOSTREL_DAT_FILE_IDENTITY_H_
#define VOSTREL_DAT_FILE_IDENTITY_H_

#include <cstdint>

struct file_identity {
  std::uint64_t volume = 0;  // POSIX: st_dev; Windows: the volume's serial number
  std::uint64_t file = 0;    // POSIX: st_ino; Windows: the file index
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;  // the last change of the content, in nanoseconds
  std::int64_t changed_ns = 0;   // POSIX: the last change of the inode; Windows: 0
  friend bool operator==(const file_identity&, const file_identity&) = default;
};

// Whether `a` and `b` are one file. On one volume, the file number says so. An overlay mount
// shows its files on a volume of its own, with the sizes and times of the layer beneath but not
// always its file numbers (a file copied up from the lower layer keeps the lower one's): across
// volumes, the same size and the same times to the nanosecond say so. Two distinct files match
// that way only if written in the same instant to the same length, and then a member is refused
// that could have been written, never the archive replaced.
inline bool same_file(const file_identity& a, const file_identity& b) {
  if (a.volume == b.volume) return a.file == b.file;
  return a.size == b.size && a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns &&
         (a.modified_ns != 0 || a.changed_ns != 0);
}

// The identity the system reports for a file, from what stat() (POSIX) or
// GetFileInformationByHandle() (Windows) filled in; defined in system_error_posix.cc and
// system_error_win32.cc.
#ifdef _WIN32
// The tag windows.h gives BY_HANDLE_FILE_INFORMATION, declared here so that this header need not
// include windows.h.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
struct _BY_HANDLE_FILE_INFORMATION;
file_identity identity_from(const _BY_HANDLE_FILE_INFORMATION& info);
#else
struct stat;
file_identity identity_from(const struct stat& st);
#endif

#endif  // VOSTREL_DAT_FILE_IDENTITY_H_
