#!/usr/bin/env python3
"""Checks that the man page shows every message of its DIAGNOSTICS section exactly as the tool
prints it, at terminal widths from narrow to wide: rendered by man(1) with MANWIDTH set, a
message wrapped over lines must read as the message once each line break is taken as one space,
so justification may not widen a space inside it and hyphenation may not split a word of it.

  check_man_page.py [WIDTH...]      (default: 60 80 100 132)
"""

import os
import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from check_messages import ROOT, VALUE, man_messages, report  # noqa: E402


def rendered_diagnostics(page: pathlib.Path, width: int) -> str:
    """The DIAGNOSTICS section as man(1) shows it at WIDTH columns, its lines joined by single
    spaces (indentation dropped)."""
    env = dict(os.environ, MANWIDTH=str(width), MAN_KEEP_FORMATTING="", LC_ALL="C.UTF-8")
    text = subprocess.run(["man", "-l", str(page)], env=env, capture_output=True, text=True,
                          check=True).stdout
    section = text.split("\nDIAGNOSTICS\n", 1)[1]
    lines = []
    for line in section.splitlines():
        if line and not line[0].isspace():
            break  # the next section's heading
        lines.append(line.strip())
    return " ".join(line for line in lines if line)


def main() -> int:
    widths = [int(w) for w in sys.argv[1:]] or [60, 80, 100, 132]
    source = (ROOT / "man" / "vostrel_dat.1.in").read_text(encoding="utf-8")
    messages = man_messages()
    problems = []
    with tempfile.TemporaryDirectory() as scratch:
        page = pathlib.Path(scratch) / "vostrel_dat.1"
        page.write_text(source.replace("@PROJECT_VERSION@", "0.0.0"), encoding="utf-8")
        for width in widths:
            shown = rendered_diagnostics(page, width)
            for message in messages:
                for piece in filter(None, (p.strip() for p in message.split(VALUE))):
                    if piece not in shown:
                        problems.append(
                            f"MANWIDTH={width}: the page does not show {piece!r} as printed")
    return report(problems,
                  f"{len(messages)} messages shown exactly at widths {', '.join(map(str, widths))}")


if __name__ == "__main__":
    sys.exit(main())
