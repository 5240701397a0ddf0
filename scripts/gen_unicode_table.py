#!/usr/bin/env python3
"""Writes src/hidden_characters.h: the characters printable_name escapes because a terminal draws
them as nothing or as an empty cell, breaks the line at them, or reorders the text around them,
as sorted ranges of code points, from Unicode's own data:

  - the general categories Cf (format), Zl (line separator) and Zp (paragraph separator), from
    UnicodeData.txt;
  - every Default_Ignorable_Code_Point, from DerivedCoreProperties.txt: the characters Unicode
    asks renderers to draw as nothing when they do not support them (the combining grapheme
    joiner, the Hangul fillers, the Khmer inherent vowels, the variation selectors), and the
    unassigned code points it keeps for more of them;
  - BLANK_GRAPHICS below: letters and symbols whose glyph is empty space and that are neither
    spaces nor default-ignorable, named one by one because no property of Unicode's gathers
    them. Each name is checked against UnicodeData.txt.

The spaces (category Zs: U+0020, U+00A0, U+3000 and the rest) are not in the table: a terminal
shows each as the gap it is.

Debian's package unicode-data provides the data in /usr/share/unicode. The Unicode version is
read from the header of DerivedAge.txt beside UnicodeData.txt and written into the table's comment.

    python3 scripts/gen_unicode_table.py            # rewrite src/hidden_characters.h
    python3 scripts/gen_unicode_table.py --check    # fail if the checked-in table differs
"""

import argparse
import pathlib
import re
import sys
import textwrap

CATEGORIES = ("Cf", "Zl", "Zp")
IGNORABLE_PROPERTY = "Default_Ignorable_Code_Point"
# Drawn as a blank cell, but not spaces (a terminal shows no gap for them that a reader would take
# for one) and not default-ignorable.
BLANK_GRAPHICS = {
    0x2800: "BRAILLE PATTERN BLANK",
    0x13441: "EGYPTIAN HIEROGLYPH FULL BLANK",
    0x13442: "EGYPTIAN HIEROGLYPH HALF BLANK",
    0x16FE4: "KHITAN SMALL SCRIPT FILLER",
    0x1D159: "MUSICAL SYMBOL NULL NOTEHEAD",
}
ROOT = pathlib.Path(__file__).resolve().parent.parent
OUTPUT = ROOT / "src" / "hidden_characters.h"


def unicode_version(data_dir: pathlib.Path) -> str:
    first_line = (data_dir / "DerivedAge.txt").read_text(encoding="utf-8").splitlines()[0]
    match = re.match(r"# DerivedAge-(\d+\.\d+\.\d+)\.txt", first_line)
    if not match:
        sys.exit(f"no Unicode version in the first line of {data_dir / 'DerivedAge.txt'}")
    return match.group(1)


def category_points(data_dir: pathlib.Path) -> set[int]:
    """The code points of CATEGORIES, after checking the names of BLANK_GRAPHICS."""
    points: set[int] = set()
    names: dict[int, str] = {}
    first_of_range = None
    for line in (data_dir / "UnicodeData.txt").read_text(encoding="utf-8").splitlines():
        fields = line.split(";")
        code, name, category = int(fields[0], 16), fields[1], fields[2]
        names[code] = name
        # A large block is given as two lines, "<..., First>" and "<..., Last>".
        if name.endswith(", First>"):
            first_of_range = code
            continue
        start = first_of_range if name.endswith(", Last>") else code
        first_of_range = None
        if category in CATEGORIES:
            points.update(range(start, code + 1))
    for code, name in BLANK_GRAPHICS.items():
        if names.get(code) != name:
            sys.exit(f"U+{code:04X} is {names.get(code, 'unassigned')!r} in "
                     f"{data_dir / 'UnicodeData.txt'}, not {name!r}")
    return points


def ignorable_points(data_dir: pathlib.Path) -> set[int]:
    """The code points of IGNORABLE_PROPERTY, assigned or not."""
    points: set[int] = set()
    for line in (data_dir / "DerivedCoreProperties.txt").read_text(encoding="utf-8").splitlines():
        fields = [field.strip() for field in line.split("#", 1)[0].split(";")]
        if len(fields) != 2 or fields[1] != IGNORABLE_PROPERTY:
            continue
        first, _, last = fields[0].partition("..")
        points.update(range(int(first, 16), int(last or first, 16) + 1))
    if not points:
        sys.exit(f"no {IGNORABLE_PROPERTY} in {data_dir / 'DerivedCoreProperties.txt'}")
    return points


def hidden_ranges(data_dir: pathlib.Path) -> list[tuple[int, int]]:
    """Every code point of the table, merged into inclusive ranges."""
    points = category_points(data_dir) | ignorable_points(data_dir) | set(BLANK_GRAPHICS)
    ranges: list[tuple[int, int]] = []
    for point in sorted(points):
        if ranges and ranges[-1][1] + 1 == point:
            ranges[-1] = (ranges[-1][0], point)
        else:
            ranges.append((point, point))
    return ranges


def render(version: str, ranges: list[tuple[int, int]]) -> str:
    entries = [f"{{0x{first:04X}, 0x{last:04X}}}," for first, last in ranges]
    blank_graphics = ", ".join(f"U+{code:04X}" for code in sorted(BLANK_GRAPHICS))
    description = textwrap.fill(
        "The characters a terminal draws as nothing or as an empty cell, breaks the line at, or "
        f"reorders the text around: the general categories {', '.join(CATEGORIES)} (format "
        f"characters, line and paragraph separators), every {IGNORABLE_PROPERTY}, assigned or "
        f"reserved, and the blank graphic characters {blank_graphics}; as sorted, disjoint, "
        "inclusive ranges of code points.", width=100, initial_indent="// ",
        subsequent_indent="// ")
    rows: list[str] = []
    row = "   "
    for entry in entries:
        if len(row) + 1 + len(entry) > 100:
            rows.append(row)
            row = "   "
        row += " " + entry
    rows.append(row)
    body = "\n".join(rows)
    return f"""\
// Generated by scripts/gen_unicode_table.py from UnicodeData.txt and DerivedCoreProperties.txt of
// Unicode {version}; do not edit.
//
{description}
#ifndef VOSTREL_DAT_HIDDEN_CHARACTERS_H_
#define VOSTREL_DAT_HIDDEN_CHARACTERS_H_

#include <array>

struct code_point_range {{
  char32_t first;
  char32_t last;
}};

inline constexpr const char* hidden_characters_unicode_version = "{version}";

// clang-format off
inline constexpr std::array<code_point_range, {len(ranges)}> hidden_character_ranges = {{{{
{body}
}}}};
// clang-format on

#endif  // VOSTREL_DAT_HIDDEN_CHARACTERS_H_
"""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data-dir", type=pathlib.Path, default=pathlib.Path("/usr/share/unicode"))
    parser.add_argument("--check", action="store_true",
                        help="compare with the checked-in table instead of writing it")
    args = parser.parse_args()
    text = render(unicode_version(args.data_dir), hidden_ranges(args.data_dir))
    if args.check:
        if OUTPUT.read_text(encoding="utf-8") != text:
            print(f"{OUTPUT} differs from what {args.data_dir} gives: run "
                  "python3 scripts/gen_unicode_table.py", file=sys.stderr)
            return 1
        print(f"{OUTPUT.name} matches {args.data_dir}")
        return 0
    OUTPUT.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
