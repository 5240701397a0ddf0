#include "member_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace {

// Each name against both rule sets: "" means the name may be created, anything else is a piece
// of the reason it is refused with.
TEST(MemberName, SafeAndUnsafeNames) {
  struct name_case {
    std::string_view name;
    const char* posix;
    const char* windows;
  };
  constexpr const char* ok = "";
  constexpr const char* absolute = "absolute path";
  constexpr const char* parent = "\"..\" component";
  constexpr const char* refused = "Windows does not allow the name";
  constexpr const char* device = "device name";
  constexpr const char* trailing = "ending in a dot or space";
  for (const name_case& c : {
           name_case{"se01", ok, ok},
           name_case{"bgm01.ogg", ok, ok},
           name_case{"sub/x", ok, ok},
           name_case{"./x", ok, ok},
           name_case{"..a", ok, ok},
           name_case{"...ogg", ok, ok},
           name_case{"a//b", ok, ok},
           name_case{"/etc/passwd", absolute, absolute},
           name_case{"/", absolute, absolute},
           name_case{"..", parent, parent},
           name_case{"../x", parent, parent},
           name_case{"a/..", parent, parent},
           name_case{"a/../b", parent, parent},
           name_case{"a/../../b", parent, parent},
           // Backslashes, colons, device names and trailing dots are ordinary bytes on POSIX.
           name_case{"\\x", ok, absolute},
           name_case{"..\\x", ok, parent},
           name_case{"a\\..", ok, parent},
           name_case{"sub\\x", ok, ok},
           name_case{"C:", ok, absolute},
           name_case{"c:\\x", ok, absolute},
           name_case{"d:/x", ok, absolute},
           // A ':' that starts no drive path is refused like the characters Windows forbids.
           name_case{"C:x", ok, refused},
           name_case{"a:b", ok, refused},
           name_case{"1:x", ok, refused},
           name_case{"file:stream", ok, refused},
           name_case{"ab::$DATA", ok, refused},
           name_case{"sub/x:y", ok, refused},
           name_case{"a<b", ok, refused},
           name_case{"a>b", ok, refused},
           name_case{"say\"hi\"", ok, refused},
           name_case{"a|b", ok, refused},
           name_case{"what?", ok, refused},
           name_case{"*.ogg", ok, refused},
           name_case{"sub/a*", ok, refused},
           name_case{"tab\there", ok, refused},
           name_case{"\x01", ok, refused},
           name_case{"esc\x1b", ok, refused},
           name_case{"us\x1f", ok, refused},
           name_case{"del\x7f", ok, ok},
           name_case{"caf\xc3\xa9", ok, ok},
           name_case{"CON", ok, device},
           name_case{"nul", ok, device},
           name_case{"Aux", ok, device},
           name_case{"prn.txt", ok, device},
           name_case{"CON.txt.ogg", ok, device},
           name_case{"nul .ogg", ok, device},
           name_case{"sub/aux.ogg", ok, device},
           name_case{"sub\\Con", ok, device},
           name_case{"con/x", ok, device},
           name_case{"COM1", ok, device},
           name_case{"com9.dat", ok, device},
           name_case{"LPT0", ok, device},
           name_case{"lpt\xb9", ok, device},
           name_case{"CONIN$", ok, device},
           name_case{"conout$.x", ok, device},
           name_case{"CON .", ok, device},
           name_case{"COM10", ok, ok},
           name_case{"LPT", ok, ok},
           name_case{"console", ok, ok},
           name_case{"xnul", ok, ok},
           name_case{"nulx.ogg", ok, ok},
           name_case{"my.con", ok, ok},
           name_case{"...", ok, trailing},
           name_case{"a.", ok, trailing},
           name_case{"a ", ok, trailing},
           name_case{"sub./x", ok, trailing},
           name_case{".. ", ok, trailing},
           name_case{" a", ok, ok},
           name_case{"a b.c", ok, ok},
       }) {
    for (const auto& [rules, expected] :
         {std::pair{name_rules::posix, c.posix}, std::pair{name_rules::windows, c.windows}}) {
      const std::string reason = unsafe_name_reason(c.name, rules);
      const char* label = rules == name_rules::posix ? "posix" : "windows";
      if (*expected == '\0') {
        EXPECT_EQ(reason, "") << label << ": " << c.name;
      } else {
        EXPECT_NE(reason.find(expected), std::string::npos)
            << label << ": " << c.name << " refused with \"" << reason << "\", expected \""
            << expected << "\"";
      }
    }
  }
}

// COM and LPT with a superscript 1, 2 or 3 are devices as the process's ANSI code page spells the
// superscripts; another code page's bytes for them are an ordinary name. Each name against each
// code page: true where it is refused as a device name under the Windows rules.
TEST(MemberName, SuperscriptDeviceNamesFollowTheCodePage) {
  // Code page 949 spells them in two bytes other than UTF-8's, and 1253 has no superscript one.
  constexpr superscript_digits code_page_949{{"\xa9\xf6", "\xa9\xf7", "\xa9\xf8"}};
  constexpr superscript_digits code_page_1253{{"", "\xb2", "\xb3"}};
  struct code_page {
    const char* label;
    superscript_digits superscripts;
  };
  const std::array<code_page, 5> code_pages = {{{"1252", code_page_1252_superscripts},
                                                {"65001 (UTF-8)", utf8_superscripts},
                                                {"1250 (none)", no_superscripts},
                                                {"949", code_page_949},
                                                {"1253", code_page_1253}}};
  struct device_case {
    std::string_view name;
    std::array<bool, 5> device;  // in the order of code_pages
  };
  for (const device_case& c : {
           // Digits are devices in every code page; COM alone and COM with two digits nowhere.
           device_case{"COM1", {true, true, true, true, true}},
           device_case{"lpt0.ogg", {true, true, true, true, true}},
           device_case{"COM", {false, false, false, false, false}},
           device_case{"COM12", {false, false, false, false, false}},
           // Code page 1252's single bytes.
           device_case{"COM\xb9", {true, false, false, false, false}},
           device_case{"lpt\xb2", {true, false, false, false, true}},
           device_case{"Com\xb3.txt", {true, false, false, false, true}},
           device_case{"sub/LPT\xb9 .ogg", {true, false, false, false, false}},
           // UTF-8's two bytes; their second byte alone is 1252's spelling, the pair is not.
           device_case{"COM\xc2\xb9", {false, true, false, false, false}},
           device_case{"lpt\xc2\xb2.x", {false, true, false, false, false}},
           device_case{"sub\\COM\xc2\xb3", {false, true, false, false, false}},
           device_case{"COM\xc2", {false, false, false, false, false}},
           device_case{"COM\xc2\xb9\xc2\xb9", {false, false, false, false, false}},
           // Code page 949's two bytes.
           device_case{"LPT\xa9\xf6", {false, false, false, true, false}},
           device_case{"com\xa9\xf8.ogg", {false, false, false, true, false}},
           device_case{"COM\xa9", {false, false, false, false, false}},
           // Superscripts after anything but COM and LPT are ordinary.
           device_case{"NUL\xb9", {false, false, false, false, false}},
           device_case{"AUX\xc2\xb9", {false, false, false, false, false}},
       }) {
    for (std::size_t i = 0; i < code_pages.size(); ++i) {
      const std::string reason =
          unsafe_name_reason(c.name, name_rules::windows, code_pages[i].superscripts);
      const bool refused = reason.find("device name") != std::string::npos;
      EXPECT_EQ(refused, c.device[i])
          << "code page " << code_pages[i].label << ": " << printable_name(c.name)
          << " refused with \"" << reason << "\"";
      // Device names are special only on Windows.
      EXPECT_EQ(unsafe_name_reason(c.name, name_rules::posix, code_pages[i].superscripts), "");
    }
  }
}

// Off Windows the Windows rules are checked only in tests, with code page 1252's superscripts.
TEST(MemberName, ProcessSuperscriptsOffWindowsAreCodePage1252s) {
#ifdef _WIN32
  GTEST_SKIP() << "the process's superscripts depend on its ANSI code page";
#else
  EXPECT_EQ(process_superscript_digits().spellings, code_page_1252_superscripts.spellings);
  EXPECT_NE(unsafe_name_reason("COM\xb9", name_rules::windows), "");
  EXPECT_EQ(unsafe_name_reason("COM\xc2\xb9", name_rules::windows), "");
#endif
}

// `bytes` written as \xHH escapes, every one of them.
std::string every_byte_escaped(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string shown;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    shown += {'\\', 'x', hex[b >> 4], hex[b & 0xf]};
  }
  return shown;
}

// Each name with how printable_name shows it. A hex escape takes every hex digit after it, so
// the byte after one is never a letter a-f or a digit.
TEST(MemberName, PrintableNameEscapesAllButPrintableText) {
  struct shown_case {
    std::string_view name;
    std::string_view shown;
  };
  using namespace std::string_view_literals;
  for (const shown_case& c : {
           // Printable ASCII.
           shown_case{"plain.ogg", "plain.ogg"},
           shown_case{" !~", " !~"},
           // C0 controls, DEL and the backslash.
           shown_case{"a\x1b[2Jb", "a\\x1b[2Jb"},
           shown_case{"tab\there\n", "tab\\x09here\\x0a"},
           shown_case{"back\\slash\x7f", "back\\x5cslash\\x7f"},
           shown_case{"nul\0x"sv, "nul\\x00x"},
           shown_case{"\x1f", "\\x1f"},
           // C1 controls: raw bytes, which are stray continuation bytes in UTF-8, and in UTF-8.
           shown_case{"\x9b[2J", "\\x9b[2J"},
           shown_case{"\x80", "\\x80"},
           shown_case{"\x9f", "\\x9f"},
           shown_case{"\xc2\x9b[2J", "\\xc2\\x9b[2J"},
           shown_case{"\xc2\x80", "\\xc2\\x80"},
           shown_case{"\xc2\x9f", "\\xc2\\x9f"},
           shown_case{"\xc2\xa0", "\xc2\xa0"},  // U+00A0, the first character after them
           // A bidirectional control inside a name, each of its bytes escaped (the rest of them
           // are in the list below).
           shown_case{"evil\xe2\x80\xaegpj.exe", "evil\\xe2\\x80\\xaegpj.exe"},
           // Their neighbours are not bidirectional controls.
           shown_case{"\xd8\x9b", "\xd8\x9b"},          // U+061B
           shown_case{"\xe2\x80\xaf", "\xe2\x80\xaf"},  // U+202F
           // Stray continuation bytes, and lead bytes that start nothing.
           shown_case{"a\x80z", "a\\x80z"},
           shown_case{"\xbf\xbf", "\\xbf\\xbf"},
           shown_case{"\xc0", "\\xc0"},
           shown_case{"\xfe\xff", "\\xfe\\xff"},
           // Truncated sequences: at the end, before ASCII, before a whole character.
           shown_case{"ab\xe6", "ab\\xe6"},
           shown_case{"\xc3z", "\\xc3z"},
           shown_case{"\xe6\x97Z", "\\xe6\\x97Z"},
           shown_case{"\xf0\x9f\x98x", "\\xf0\\x9f\\x98x"},
           shown_case{"\xe6\xe6\x97\xa5", "\\xe6\xe6\x97\xa5"},
           shown_case{"\xf0\x9f\xc3\xa9", "\\xf0\\x9f\xc3\xa9"},
           // Bytes of other encodings are not UTF-8 (this test showed them as stored before).
           shown_case{"\x82\xa0", "\\x82\\xa0"},
           // Valid UTF-8 as stored: Japanese, accented Latin (A-grave and U-circumflex end in a
           // byte that is a C1 control on its own), a 4-byte emoji, and the edges of each length.
           shown_case{"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
           shown_case{"caf\xc3\xa9", "caf\xc3\xa9"},
           shown_case{"\xc3\x80\xc3\x9b", "\xc3\x80\xc3\x9b"},
           shown_case{"\xf0\x9f\x8e\xb5.ogg", "\xf0\x9f\x8e\xb5.ogg"},
           shown_case{"\xdf\xbf\xe0\xa0\x80", "\xdf\xbf\xe0\xa0\x80"},          // U+07FF, U+0800
           shown_case{"\xed\x9f\xbf\xee\x80\x80", "\xed\x9f\xbf\xee\x80\x80"},  // U+D7FF, U+E000
           shown_case{"\xef\xbf\xbd\xf0\x90\x80\x80", "\xef\xbf\xbd\xf0\x90\x80\x80"},  // U+FFFD
           shown_case{"\xf4\x8f\xbf\xbd", "\xf4\x8f\xbf\xbd"},                          // U+10FFFD
           // Mixed.
           shown_case{"\xe6\x97\xa5\x1b]0;x\x07\xff_caf\xc3\xa9\xe2\x80\xae",
                      "\xe6\x97\xa5\\x1b]0;x\\x07\\xff_caf\xc3\xa9\\xe2\\x80\\xae"},
           shown_case{"sub/\xc3\xa9t\xc3\xa9\\\x9b\xc2\x9b.ogg",
                      "sub/\xc3\xa9t\xc3\xa9\\x5c\\x9b\\xc2\\x9b.ogg"},
       }) {
    EXPECT_EQ(printable_name(c.name), c.shown) << "name of " << c.name.size() << " bytes";
  }
  // Names of which no byte is printable text: each byte is shown as its escape.
  for (const std::string_view name : {
           // The bidirectional controls but U+202E, which is in the table above.
           "\xd8\x9c"sv,      // U+061C
           "\xe2\x80\x8e"sv,  // U+200E
           "\xe2\x80\x8f"sv,  // U+200F
           "\xe2\x80\xaa"sv,  // U+202A
           "\xe2\x80\xab"sv,  // U+202B
           "\xe2\x80\xac"sv,  // U+202C
           "\xe2\x80\xad"sv,  // U+202D
           "\xe2\x81\xa6"sv,  // U+2066
           "\xe2\x81\xa7"sv,  // U+2067
           "\xe2\x81\xa8"sv,  // U+2068
           "\xe2\x81\xa9"sv,  // U+2069
           // Overlong forms, the NUL and ESC among them.
           "\xc0\x80"sv,
           "\xc0\x9b"sv,
           "\xc0\xaf"sv,
           "\xc1\xbf"sv,
           "\xe0\x80\xaf"sv,
           "\xe0\x9f\xbf"sv,
           "\xf0\x80\x80\xaf"sv,
           "\xf0\x8f\xbf\xbf"sv,
           // UTF-16 surrogates, and code points above U+10FFFF.
           "\xed\xa0\x80"sv,
           "\xed\xbf\xbf"sv,
           "\xf4\x90\x80\x80"sv,
           "\xf5\x80\x80\x80"sv,
       }) {
    EXPECT_EQ(printable_name(name), every_byte_escaped(name)) << every_byte_escaped(name);
  }
}

// Characters that a terminal draws as nothing or as an empty cell, takes for a line break or never
// means to show, and the quote that would end the name early: one name per class with how it is
// shown, beside neighbours that stay as stored.
TEST(MemberName, PrintableNameEscapesWhatHidesOrBreaksTheLine) {
  struct shown_case {
    const char* what;
    std::string_view name;
    std::string_view shown;
  };
  for (const shown_case& c : {
           // Cf, format characters: in 2, 3 and 4 bytes, at both ends of a range and alone.
           shown_case{"U+00AD soft hyphen", "a\xc2\xadz", "a\\xc2\\xadz"},
           shown_case{"U+0600 Arabic number sign", "\xd8\x80", "\\xd8\\x80"},
           shown_case{"U+200B zero-width space", "a\xe2\x80\x8bz", "a\\xe2\\x80\\x8bz"},
           shown_case{"U+200D zero-width joiner", "\xe2\x80\x8d", "\\xe2\\x80\\x8d"},
           shown_case{"U+2064 invisible plus", "\xe2\x81\xa4", "\\xe2\\x81\\xa4"},
           shown_case{"U+206F nominal digit shapes", "\xe2\x81\xaf", "\\xe2\\x81\\xaf"},
           shown_case{"U+FEFF byte order mark", "\xef\xbb\xbf", "\\xef\\xbb\\xbf"},
           shown_case{"U+110BD Kaithi number sign", "\xf0\x91\x82\xbd", "\\xf0\\x91\\x82\\xbd"},
           shown_case{"U+E0001 language tag", "\xf3\xa0\x80\x81", "\\xf3\\xa0\\x80\\x81"},
           shown_case{"U+E007F cancel tag", "\xf3\xa0\x81\xbf", "\\xf3\\xa0\\x81\\xbf"},
           // Zl and Zp.
           shown_case{"U+2028 line separator", "a\xe2\x80\xa8z", "a\\xe2\\x80\\xa8z"},
           shown_case{"U+2029 paragraph separator", "\xe2\x80\xa9", "\\xe2\\x80\\xa9"},
           // Default-ignorable code points outside Cf, which a terminal draws as nothing or as
           // an empty cell: in 2, 3 and 4 bytes, at both ends of a range and alone.
           shown_case{"U+034F combining grapheme joiner", "a\xcd\x8fz", "a\\xcd\\x8fz"},
           shown_case{"U+115F Hangul choseong filler", "\xe1\x85\x9f", "\\xe1\\x85\\x9f"},
           shown_case{"U+1160 Hangul jungseong filler", "\xe1\x85\xa0", "\\xe1\\x85\\xa0"},
           shown_case{"U+17B4 Khmer vowel inherent aq", "\xe1\x9e\xb4", "\\xe1\\x9e\\xb4"},
           shown_case{"U+17B5 Khmer vowel inherent aa", "\xe1\x9e\xb5", "\\xe1\\x9e\\xb5"},
           shown_case{"U+180B Mongolian free variation selector one", "\xe1\xa0\x8b",
                      "\\xe1\\xa0\\x8b"},
           shown_case{"U+180F Mongolian free variation selector four", "\xe1\xa0\x8f",
                      "\\xe1\\xa0\\x8f"},
           shown_case{"U+2065, reserved default-ignorable", "\xe2\x81\xa5", "\\xe2\\x81\\xa5"},
           shown_case{"U+3164 Hangul filler", "a\xe3\x85\xa4z", "a\\xe3\\x85\\xa4z"},
           shown_case{"U+FE00 variation selector-1", "\xef\xb8\x80", "\\xef\\xb8\\x80"},
           shown_case{"U+FE0F variation selector-16", "\xef\xb8\x8f", "\\xef\\xb8\\x8f"},
           shown_case{"U+FFA0 halfwidth Hangul filler", "\xef\xbe\xa0", "\\xef\\xbe\\xa0"},
           shown_case{"U+FFF0, reserved default-ignorable", "\xef\xbf\xb0", "\\xef\\xbf\\xb0"},
           shown_case{"U+FFF8, reserved default-ignorable", "\xef\xbf\xb8", "\\xef\\xbf\\xb8"},
           shown_case{"U+E0000, reserved default-ignorable", "\xf3\xa0\x80\x80",
                      "\\xf3\\xa0\\x80\\x80"},
           shown_case{"U+E0080, reserved after the tags", "\xf3\xa0\x82\x80",
                      "\\xf3\\xa0\\x82\\x80"},
           shown_case{"U+E0100 variation selector-17", "\xf3\xa0\x84\x80", "\\xf3\\xa0\\x84\\x80"},
           shown_case{"U+E01EF variation selector-256", "\xf3\xa0\x87\xaf", "\\xf3\\xa0\\x87\\xaf"},
           shown_case{"U+E0FFF, reserved default-ignorable", "\xf3\xa0\xbf\xbf",
                      "\\xf3\\xa0\\xbf\\xbf"},
           // Graphic characters drawn as a blank cell though they are not spaces.
           shown_case{"U+2800 braille pattern blank", "a\xe2\xa0\x80z", "a\\xe2\\xa0\\x80z"},
           shown_case{"U+13441 Egyptian hieroglyph full blank", "\xf0\x93\x91\x81",
                      "\\xf0\\x93\\x91\\x81"},
           shown_case{"U+13442 Egyptian hieroglyph half blank", "\xf0\x93\x91\x82",
                      "\\xf0\\x93\\x91\\x82"},
           shown_case{"U+16FE4 Khitan small script filler", "\xf0\x96\xbf\xa4",
                      "\\xf0\\x96\\xbf\\xa4"},
           shown_case{"U+1D159 musical symbol null notehead", "\xf0\x9d\x85\x99",
                      "\\xf0\\x9d\\x85\\x99"},
           // Noncharacters.
           shown_case{"U+FDD0", "\xef\xb7\x90", "\\xef\\xb7\\x90"},
           shown_case{"U+FDEF", "\xef\xb7\xaf", "\\xef\\xb7\\xaf"},
           shown_case{"U+FFFE", "\xef\xbf\xbe", "\\xef\\xbf\\xbe"},
           shown_case{"U+FFFF", "\xef\xbf\xbf", "\\xef\\xbf\\xbf"},
           shown_case{"U+1FFFE", "\xf0\x9f\xbf\xbe", "\\xf0\\x9f\\xbf\\xbe"},
           shown_case{"U+10FFFF", "\xf4\x8f\xbf\xbf", "\\xf4\\x8f\\xbf\\xbf"},
           // The quote that closes the name in a message.
           shown_case{"quote", "a\"b", "a\\x22b"},
           shown_case{"name closing its own quotes", "x\": ok", "x\\x22: ok"},
           // Neighbours of each class, and private use, which fonts draw: shown as stored.
           shown_case{"U+00AC not sign", "\xc2\xac", "\xc2\xac"},
           shown_case{"U+2027 hyphenation point", "\xe2\x80\xa7", "\xe2\x80\xa7"},
           shown_case{"U+FDCF", "\xef\xb7\x8f", "\xef\xb7\x8f"},
           shown_case{"U+FDF0", "\xef\xb7\xb0", "\xef\xb7\xb0"},
           shown_case{"U+FFFD replacement character", "\xef\xbf\xbd", "\xef\xbf\xbd"},
           shown_case{"U+1FFFD", "\xf0\x9f\xbf\xbd", "\xf0\x9f\xbf\xbd"},
           shown_case{"U+034E", "\xcd\x8e", "\xcd\x8e"},
           shown_case{"U+0350", "\xcd\x90", "\xcd\x90"},
           shown_case{"U+115E", "\xe1\x85\x9e", "\xe1\x85\x9e"},
           shown_case{"U+1161 Hangul jungseong a", "\xe1\x85\xa1", "\xe1\x85\xa1"},
           shown_case{"U+17B3", "\xe1\x9e\xb3", "\xe1\x9e\xb3"},
           shown_case{"U+17B6 Khmer vowel sign aa", "\xe1\x9e\xb6", "\xe1\x9e\xb6"},
           shown_case{"U+180A", "\xe1\xa0\x8a", "\xe1\xa0\x8a"},
           shown_case{"U+1810", "\xe1\xa0\x90", "\xe1\xa0\x90"},
           shown_case{"U+2801 braille dots-1", "\xe2\xa0\x81", "\xe2\xa0\x81"},
           shown_case{"U+3163 Hangul letter i", "\xe3\x85\xa3", "\xe3\x85\xa3"},
           shown_case{"U+3165", "\xe3\x85\xa5", "\xe3\x85\xa5"},
           shown_case{"U+FDFF", "\xef\xb7\xbf", "\xef\xb7\xbf"},
           shown_case{"U+FE10", "\xef\xb8\x90", "\xef\xb8\x90"},
           shown_case{"U+FF9F", "\xef\xbe\x9f", "\xef\xbe\x9f"},
           shown_case{"U+FFA1 halfwidth Hangul kiyeok", "\xef\xbe\xa1", "\xef\xbe\xa1"},
           shown_case{"U+13440", "\xf0\x93\x91\x80", "\xf0\x93\x91\x80"},
           shown_case{"U+13443 Egyptian hieroglyph lost sign", "\xf0\x93\x91\x83",
                      "\xf0\x93\x91\x83"},
           shown_case{"U+16FE3", "\xf0\x96\xbf\xa3", "\xf0\x96\xbf\xa3"},
           shown_case{"U+1D158", "\xf0\x9d\x85\x98", "\xf0\x9d\x85\x98"},
           shown_case{"U+1D15A", "\xf0\x9d\x85\x9a", "\xf0\x9d\x85\x9a"},
           shown_case{"U+E1000, after the reserved default-ignorables", "\xf3\xa1\x80\x80",
                      "\xf3\xa1\x80\x80"},
           // Spaces show as the gap they are.
           shown_case{"U+1680 Ogham space mark", "a\xe1\x9a\x80z", "a\xe1\x9a\x80z"},
           shown_case{"U+2003 em space", "a\xe2\x80\x83z", "a\xe2\x80\x83z"},
           shown_case{"U+3000 ideographic space", "a\xe3\x80\x80z", "a\xe3\x80\x80z"},
           shown_case{"U+E000 private use", "\xee\x80\x80", "\xee\x80\x80"},
           shown_case{"U+F8FF private use", "\xef\xa3\xbf", "\xef\xa3\xbf"},
           shown_case{"U+F0000 private use", "\xf3\xb0\x80\x80", "\xf3\xb0\x80\x80"},
           shown_case{"U+10FFFD private use", "\xf4\x8f\xbf\xbd", "\xf4\x8f\xbf\xbd"},
           shown_case{"apostrophe", "it's", "it's"},
       }) {
    EXPECT_EQ(printable_name(c.name), c.shown) << c.what;
  }
}

// The name read back from its shown form, taking every "\xNN" for one byte.
std::string unescape(std::string_view shown) {
  std::string name;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] == '\\') {
      name += static_cast<char>(std::stoi(std::string(shown.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      name += shown[i];
    }
  }
  return name;
}

// Every name of one or two bytes: no control byte reaches the terminal, and the escapes are
// unambiguous.
TEST(MemberName, PrintableNameIsSafeAndReversibleForEveryShortName) {
  const auto is_control = [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  };
  for (int first = 0; first < 256; ++first) {
    for (int second = -1; second < 256; ++second) {
      std::string name(1, static_cast<char>(first));
      if (second >= 0) name += static_cast<char>(second);
      const std::string shown = printable_name(name);
      EXPECT_TRUE(std::none_of(shown.begin(), shown.end(), is_control)) << first << " " << second;
      EXPECT_EQ(unescape(shown), name) << first << " " << second;
    }
  }
}

}  // namespace
