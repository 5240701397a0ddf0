// file_identity: what makes two names one file, whatever names reach it (a hard link, another
// path to the same directory).
#ifndef VOSTREL_DAT_FILE_IDENTITY_H_
#define VOSTREL_DAT_FILE_IDENTITY_H_

#include <cstdint>

struct file_identity {
  std::uint64_t volume = 0;  // POSIX: st_dev; Windows: the volume's serial number
  std::uint64_t file = 0;    // POSIX: st_ino; Windows: the file index
  friend bool operator==(const file_identity&, const file_identity&) = default;
};

#endif  // VOSTREL_DAT_FILE_IDENTITY_H_
