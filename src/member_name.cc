// Output-name checks and display escaping for member names.
#include "member_name.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "hidden_characters.h"
#include "messages.h"
#include "name_components.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace {

std::string_view separators(name_rules rules) {
  return rules == name_rules::windows ? windows_separators : posix_separators;
}

bool is_ascii_letter(char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }

char ascii_upper(char ch) {
  return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
}

bool equals_ignoring_case(std::string_view a, std::string_view upper) {
  return std::equal(a.begin(), a.end(), upper.begin(), upper.end(),
                    [](char x, char y) { return ascii_upper(x) == y; });
}

bool is_absolute(std::string_view name, name_rules rules) {
  if (name.empty()) return false;
  // A drive: "C:" alone or followed by a separator ("C:\x", "d:/x"). Any other ':', "C:x" and
  // "a:b" among them, is a character Windows refuses in a plain file name.
  if (rules == name_rules::windows && name.size() >= 2 && name[1] == ':' &&
      is_ascii_letter(name[0]) &&
      (name.size() == 2 || separators(rules).find(name[2]) != std::string_view::npos)) {
    return true;
  }
  return separators(rules).find(name.front()) != std::string_view::npos;
}

// Characters Windows refuses in a file name: the path syntax ':' (drives and data streams), the
// wildcards and redirections < > " | ? *, and the control bytes 0x01-0x1F (0x00 ends a name).
bool has_character_windows_refuses(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || std::string_view(":<>\"|?*").find(ch) != std::string_view::npos;
  });
}

// True when `test` holds for any component of `name`, empty ones included.
template <typename Predicate>
bool any_component(std::string_view name, name_rules rules, Predicate test) {
  return ::any_component(name, separators(rules), test);
}

// Windows opens a device for these names whatever the case, the extension, or spaces before the
// extension: "nul", "CON.txt" and "aux .ogg" are all devices.
bool is_device_name(std::string_view component, const superscript_digits& superscripts) {
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  constexpr std::array<std::string_view, 6> devices = {"CON", "PRN",    "AUX",
                                                       "NUL", "CONIN$", "CONOUT$"};
  if (std::any_of(devices.begin(), devices.end(),
                  [base](std::string_view d) { return equals_ignoring_case(base, d); })) {
    return true;
  }
  if (base.size() < 4) return false;
  if (!equals_ignoring_case(base.substr(0, 3), "COM") &&
      !equals_ignoring_case(base.substr(0, 3), "LPT")) {
    return false;
  }
  // A digit, or a superscript 1, 2 or 3 as the ANSI code page spells it. `number` is not empty,
  // so a code page's missing superscript (an empty spelling) matches nothing.
  const std::string_view number = base.substr(3);
  if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') return true;
  const auto& spellings = superscripts.spellings;
  return std::find(spellings.begin(), spellings.end(), number) != spellings.end();
}

bool ends_in_dot_or_space(std::string_view component) {
  return component != "." && !component.empty() &&
         (component.back() == '.' || component.back() == ' ');
}

// One step of UTF-8 decoding: the character at the start of a byte string and its length.
struct utf8_step {
  char32_t code_point;
  std::size_t length;  // 0 when the bytes do not start a well-formed sequence
};

// Decodes the well-formed UTF-8 sequence at the start of `bytes` (Unicode's table 3-7), or
// returns length 0 when there is none: a continuation or invalid lead byte, a sequence cut short
// by the end of `bytes` or by a byte that does not continue it, an overlong form, a surrogate, or
// a code point above U+10FFFF.
// REQUIRES: !bytes.empty()
utf8_step decode_utf8(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  // The second byte's range; its bounds are what rule out overlong forms, surrogates and code
  // points above U+10FFFF. Later bytes are any continuation byte, 80..BF.
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return {0, 0};
  }
  if (bytes.size() < length) return {0, 0};
  char32_t code_point = lead & (0x7fU >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < low || byte > high) return {0, 0};
    low = 0x80;
    high = 0xbf;
    code_point = (code_point << 6) | (byte & 0x3fU);
  }
  return {code_point, length};
}

// True for the noncharacters: U+FDD0-U+FDEF and the last two code points of every plane. They are
// reserved for a program's internal use and never meant to be shown.
bool is_noncharacter(char32_t c) { return (c >= 0xfdd0 && c <= 0xfdef) || (c & 0xfffe) == 0xfffe; }

// True for the characters of hidden_characters.h: the Unicode categories Cf, Zl and Zp, the
// default-ignorable code points and a few blank graphic characters. A terminal draws them as
// nothing or as an empty cell, reorders the line around the bidirectional controls among them,
// and some terminals and viewers take the line and paragraph separators for a line break.
bool is_hidden_character(char32_t c) {
  const auto after = std::upper_bound(
      hidden_character_ranges.begin(), hidden_character_ranges.end(), c,
      [](char32_t value, const code_point_range& range) { return value < range.first; });
  return after != hidden_character_ranges.begin() && c <= std::prev(after)->last;
}

// True for the characters printable_name escapes even in well-formed UTF-8: controls, the
// backslash that starts every escape, the quote that ends the name in a message, and characters
// that show as nothing or as an empty cell, or break or reorder the line.
bool is_escaped_character(char32_t c) {
  return c < 0x20 || c == '\\' || c == '"' || (c >= 0x7f && c <= 0x9f) || is_noncharacter(c) ||
         is_hidden_character(c);
}

void append_escaped(std::string& shown, std::string_view bytes) {
  constexpr std::string_view hex = "0123456789abcdef";
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    shown += "\\x";
    shown += hex[c >> 4];
    shown += hex[c & 0xf];
  }
}

#ifdef _WIN32
// How the process's ANSI code page spells `character`: "" when it has no such character, which
// WideCharToMultiByte shows by using its default character instead.
std::string ansi_code_page_spelling(wchar_t character) {
  // UTF-8 spells every character, and WideCharToMultiByte takes neither the flag nor the
  // used-default pointer for it.
  const bool utf8 = ::GetACP() == CP_UTF8;
  std::array<char, 8> bytes{};
  BOOL used_default = FALSE;
  const int length = ::WideCharToMultiByte(CP_ACP, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, &character, 1,
                                           bytes.data(), static_cast<int>(bytes.size()), nullptr,
                                           utf8 ? nullptr : &used_default);
  if (length <= 0 || used_default != FALSE) return {};
  return std::string(bytes.data(), static_cast<std::size_t>(length));
}
#endif

}  // namespace

const superscript_digits& process_superscript_digits() {
#ifdef _WIN32
  static const std::array<std::string, 3> spellings = {ansi_code_page_spelling(L'\u00b9'),
                                                       ansi_code_page_spelling(L'\u00b2'),
                                                       ansi_code_page_spelling(L'\u00b3')};
  static const superscript_digits digits{{spellings[0], spellings[1], spellings[2]}};
  return digits;
#else
  return code_page_1252_superscripts;
#endif
}

std::string unsafe_name_reason(std::string_view name, name_rules rules,
                               const superscript_digits& superscripts) {
  if (is_absolute(name, rules)) return std::string(messages::absolute_path);
  if (any_component(name, rules, [](std::string_view c) { return c == ".."; })) {
    return std::string(messages::dot_dot_component);
  }
  if (rules == name_rules::posix) return {};

  if (has_character_windows_refuses(name)) {
    return std::string(messages::windows_characters);
  }
  if (any_component(name, rules, [&superscripts](std::string_view c) {
        return is_device_name(c, superscripts);
      })) {
    return std::string(messages::device_name);
  }
  if (any_component(name, rules, ends_in_dot_or_space)) {
    return std::string(messages::dot_or_space);
  }
  return {};
}

std::string printable_name(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  while (!name.empty()) {
    const utf8_step step = decode_utf8(name);
    // A byte that starts no well-formed sequence is escaped alone; decoding starts again after it.
    const std::string_view bytes = name.substr(0, std::max<std::size_t>(step.length, 1));
    if (step.length == 0 || is_escaped_character(step.code_point)) {
      append_escaped(shown, bytes);
    } else {
      shown += bytes;
    }
    name.remove_prefix(bytes.size());
  }
  return shown;
}
