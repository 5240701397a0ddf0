// Member names as output paths: which ones are refused, and how they are shown in messages.
//
// Names come from the archive, so a hostile archive chooses them. A name is created relative to
// the current directory byte for byte; only names that would reach outside it, or that the
// platform would take for something other than a plain file of that name, are refused.
#ifndef VOSTREL_DAT_MEMBER_NAME_H_
#define VOSTREL_DAT_MEMBER_NAME_H_

#include <array>
#include <string>
#include <string_view>

// Which platform's path rules a name is checked against. Both sets are compiled everywhere, so
// each can be tested on any build machine; the tool uses the rules of the platform it runs on.
enum class name_rules { posix, windows };

#ifdef _WIN32
inline constexpr name_rules native_name_rules = name_rules::windows;
#else
inline constexpr name_rules native_name_rules = name_rules::posix;
#endif

// How a Windows ANSI code page spells superscript one, two and three (U+00B9, U+00B2, U+00B3).
// Windows takes COM or LPT followed by one of them for a device, and it compares after
// converting the narrow name through the process's ANSI code page, so which bytes make such a
// name depends on that code page. An empty spelling means the code page has no such character,
// so no bytes after COM or LPT spell it.
//
// REQUIRES: the bytes each spelling views outlive the value (the constants below and
// process_superscript_digits() view static storage).
struct superscript_digits {
  std::array<std::string_view, 3> spellings;  // of superscript one, two and three
};

// Code page 1252 and ISO 8859-1; code pages 1254 to 1258 spell them the same way.
inline constexpr superscript_digits code_page_1252_superscripts{{"\xb9", "\xb2", "\xb3"}};
// Code page 65001, UTF-8.
inline constexpr superscript_digits utf8_superscripts{{"\xc2\xb9", "\xc2\xb2", "\xc2\xb3"}};
// Code pages that have none of them, such as 1250, 1251 and 932.
inline constexpr superscript_digits no_superscripts{};

// The spellings in the ANSI code page this process uses. On Windows they are found at the first
// call, from GetACP(), and kept; calls from several threads are fine. Elsewhere, where names are
// checked against the Windows rules only in tests, code page 1252's.
const superscript_digits& process_superscript_digits();

// Returns why `name` must not be created as an output file, or an empty string when it may.
// Refused everywhere: absolute paths and names with a ".." component. A name through an existing
// subdirectory ("sub/x") is allowed.
// Refused under the Windows rules as well, where '\' also separates components:
//   - drives ("C:" alone or before a separator, "C:\\x", "d:/x"), which are absolute;
//   - the characters Windows does not allow in a file name: any other ':' ("C:x" is relative to
//     drive C's own current directory, "a:b" names stream b of file a), < > " | ? * and the
//     control bytes 0x01-0x1F;
//   - device names as any component, in any case, with or without an extension: Windows opens
//     the device instead of a file. They are CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9,
//     LPT0-9, and COM or LPT followed by a superscript 1, 2 or 3 as `superscripts` spells it
//     ("COM\xb9" in code page 1252, "COM\xc2\xb9" in UTF-8);
//   - components ending in a dot or a space other than ".": Windows drops those characters, so
//     the file would get another name than the member's ("a." becomes "a").
// `superscripts` matters only under the Windows rules.
std::string unsafe_name_reason(
    std::string_view name, name_rules rules = native_name_rules,
    const superscript_digits& superscripts = process_superscript_digits());

// The name as it is shown inside a console message, between double quotes: safe to print on a
// terminal whether it reads UTF-8 or an 8-bit code, so a hostile name cannot move the cursor,
// clear the screen, reorder or break the rest of the line, hide characters, or end its quotes
// early and make the rest of the line read as the tool's own words.
//
// Shown as "\xNN" (two lower-case hex digits), one escape per byte:
//   - C0 controls (0x00-0x1f), DEL (0x7f), '\' itself, so that every escape is unambiguous, and
//     '"', so that the name's closing quote is the message's;
//   - C1 controls in UTF-8, U+0080-U+009F (C2 80 .. C2 9F): both bytes;
//   - the characters a terminal draws as nothing or as an empty cell, breaks the line at or
//     reorders the line around, from the table generated from Unicode's data in
//     hidden_characters.h (U+202E is E2 80 AE, shown "\xe2\x80\xae"):
//       - the Unicode categories Cf (format characters: the bidirectional controls, zero-width
//         characters, the soft hyphen, U+FEFF, tags), Zl and Zp (U+2028, U+2029);
//       - every default-ignorable code point (Unicode's Default_Ignorable_Code_Point): the
//         combining grapheme joiner U+034F, the Hangul fillers U+115F, U+1160, U+3164 and U+FFA0,
//         the Khmer inherent vowels U+17B4 and U+17B5, the Mongolian free variation selectors
//         U+180B-U+180D and U+180F, the variation selectors U+FE00-U+FE0F and U+E0100-U+E01EF,
//         and the code points Unicode reserves for more of them (U+2065, U+FFF0-U+FFF8,
//         U+E0000-U+E0FFF);
//       - the letters and symbols whose glyph is empty space: U+2800 braille pattern blank,
//         U+13441 and U+13442 (Egyptian hieroglyph full and half blank), U+16FE4 Khitan small
//         script filler and U+1D159 musical symbol null notehead;
//   - the noncharacters U+FDD0-U+FDEF and U+xFFFE, U+xFFFF of every plane;
//   - every byte that is not part of a well-formed UTF-8 sequence (Unicode's table 3-7): stray
//     continuation bytes, among them the raw C1 controls 0x80-0x9f, truncated sequences, overlong
//     forms (C0, C1, E0 80..9F, F0 80..8F), surrogates (ED A0..BF) and code points above
//     U+10FFFF (F4 90.., F5..FF). Decoding starts again at the byte after each one, so a
//     truncated sequence never takes the bytes that follow it ("\xe2A" shows the 'A').
// Every other byte is shown as stored: printable ASCII, and each well-formed UTF-8 sequence of
// any other character (accented letters, Japanese, emoji, the spaces of category Zs such as
// U+00A0 and U+3000, which show as the gap they are, and private-use characters, which fonts draw
// as glyphs). An emoji sequence keeps its emoji but shows its joiners (U+200D) and variation
// selectors (U+FE0F) escaped.
//
// Takes any byte string. The result holds only printable ASCII and the characters shown as
// stored, and the name can be read back from it.
std::string printable_name(std::string_view name);

#endif  // VOSTREL_DAT_MEMBER_NAME_H_
