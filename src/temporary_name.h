// temporary_name: fresh names for files that exist only until they are renamed into place.
#ifndef VOSTREL_DAT_TEMPORARY_NAME_H_
#define VOSTREL_DAT_TEMPORARY_NAME_H_

#include <string>
#include <string_view>

// Every temporary name starts with this, so a person who finds one knows where it came from.
inline constexpr std::string_view temporary_name_prefix = ".vostrel_dat-";

// A name such as ".vostrel_dat-x7Kq2b": the prefix and six random letters and digits, different
// on every call (from any thread) and between processes. The caller still creates it exclusively:
// a name can always have been taken by someone else.
std::string temporary_name();

#endif  // VOSTREL_DAT_TEMPORARY_NAME_H_
