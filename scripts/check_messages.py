#!/usr/bin/env python3
"""Checks that the message tables of README.md and the man page and the messages in the code are
the same set, and that a test expects each documented message.

Code side: src/messages.h holds every text the tool prints. Each of its string literals is a
piece of a message, unless NOT_MESSAGES below says otherwise; literals of punctuation alone may
be used too. No other file of src/ (tests aside) may spell a piece.
README side: the first column of the tables under "Messages and exit status", where words in
capitals (PLACEHOLDERS) and `...` stand for a value.
Man page side: the tagged paragraphs of DIAGNOSTICS, where italics stand for a value.

Each documented message must be put together from code pieces and values, and each code piece
must be used by some documented message; the README and the man page must list the same
messages; and the longest fixed piece of each message must appear in a test's expectations
(tests/*.cc, src/*_test.cc).
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
PLACEHOLDERS = ("NAME", "PROBLEM", "I", "N", "K", "S", "O", "W")
VALUE = "\0"  # a value in a message pattern

MESSAGES = ROOT / "src" / "messages.h"
# Literals of messages.h that are not pieces of a message the tool prints, and why.
NOT_MESSAGES = {
    # The system's description of an error, when Windows has none: part of a `...`.
    "Windows error ": "a reason",
    # Why standard output failed, when the console did not record it: part of a `...`.
    "the stream failed": "a reason",
}
# Pieces shorter than this may stand in other literals by chance (" of ", "\": ").
SHORTEST_SPELLED_PIECE = 6

ESCAPES = {"n": "\n", "t": "\t", "\\": "\\", '"': '"', "'": "'", "0": "\0"}


def code_literals(text: str) -> list[str]:
    """The string literals of C++ source `text`, adjacent ones joined. Comments, character
    literals and #include lines are skipped."""
    found = []
    i = 0
    last_token = ""
    while i < len(text):
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = len(text) if i < 0 else i
        elif text.startswith("/*", i):
            i = text.index("*/", i) + 2
        elif text.startswith("#include", i):
            i = text.find("\n", i)
        elif text[i] in "\"'":
            quote, j, value = text[i], i + 1, ""
            while text[j] != quote:
                if text[j] == "\\":
                    value += ESCAPES.get(text[j + 1], "\\" + text[j + 1])
                    j += 2
                else:
                    value += text[j]
                    j += 1
            if quote == '"' and last_token == '"':  # adjacent literals are one
                found[-1] += value
            elif quote == '"':
                found.append(value)
            last_token = quote
            i = j + 1
        elif text[i].isspace():
            i += 1
        else:
            last_token = text[i]
            i += 1
    return found


def code_pieces() -> tuple[set[str], set[str]]:
    """The message pieces of messages.h, and its literals of punctuation alone (such as ")"),
    which a message may use but need not."""
    pieces, punctuation = set(), set()
    for value in code_literals(MESSAGES.read_text(encoding="utf-8")):
        if value in NOT_MESSAGES:
            continue
        if value and not any(c.isalnum() for c in value):
            punctuation.add(value)
        else:
            pieces.add(value)
    return pieces, punctuation


def spelled_elsewhere(pieces: set[str]) -> list[str]:
    """Where a source file of src/ other than messages.h (tests aside) spells a message piece."""
    found = []
    sources = sorted((ROOT / "src").glob("*.cc")) + sorted((ROOT / "src").glob("*.h"))
    for path in sources:
        if path.name.endswith("_test.cc") or path == MESSAGES:
            continue
        for value in code_literals(path.read_text(encoding="utf-8")):
            for piece in sorted(pieces):
                if len(piece) >= SHORTEST_SPELLED_PIECE and piece in value:
                    found.append(f"{path.name} spells the message piece {piece!r}; "
                                 f"use {MESSAGES.name}")
    return found


def report(problems: list[str], success: str) -> int:
    """Prints the problems and returns 1, or prints `success` and returns 0 when there are none."""
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        return 1
    print(success)
    return 0


def readme_messages() -> list[str]:
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text.split("## Messages and exit status", 1)[1].split("\n## ", 1)[0]
    messages = []
    for line in section.splitlines():
        match = re.match(r"\| `([^`]+)` \|", line)
        if match:
            # A '|' inside a table cell is written '\|'.
            messages.append(match.group(1).replace("\\|", "|"))
    words = "|".join(PLACEHOLDERS)
    return [re.sub(rf"\b(?:{words})\b|\.\.\.", VALUE, m) for m in messages]


def roff_text(arg: str) -> str:
    for escape, char in ((r"\(dq", '"'), (r"\(aq", "'"), (r"\-", "-"), (r"\e", "\\"), (r"\ ", " ")):
        arg = arg.replace(escape, char)
    return arg


def man_messages() -> list[str]:
    text = (ROOT / "man" / "vostrel_dat.1.in").read_text(encoding="utf-8")
    section = text.split(".SH DIAGNOSTICS", 1)[1].split("\n.SH ", 1)[0]
    messages = []
    lines = section.splitlines()
    for previous, line in zip(lines, lines[1:]):
        if previous not in (".TP", ".TQ"):
            continue
        macro, _, rest = line.partition(" ")
        if macro == ".B":
            messages.append(roff_text(rest.strip('"')))
        elif macro == ".BI":
            # Alternating bold (fixed text) and italic (a value) arguments.
            args = re.findall(r'"([^"]*)"|(\S+)', rest)
            parts = [quoted or bare for quoted, bare in args]
            messages.append("".join(roff_text(p) if n % 2 == 0 else VALUE
                                    for n, p in enumerate(parts)))
        else:
            sys.exit(f"man page: unexpected tag line in DIAGNOSTICS: {line}")
    return messages


def tilings(message: str, pieces: set[str]) -> set[str] | None:
    """The code pieces some way of writing `message` as pieces and values uses, or None when
    there is no such way. A value stands for any text between pieces."""
    n = len(message)
    reach = [False] * (n + 1)  # reach[i]: message[:i] can be put together
    reach[0] = True
    for i in range(n):
        if not reach[i]:
            continue
        if message[i] == VALUE:
            reach[i + 1] = True
        for piece in pieces:
            if message.startswith(piece, i):
                reach[i + len(piece)] = True
    back = [False] * (n + 1)  # back[i]: message[i:] can be put together
    back[n] = True
    for i in range(n - 1, -1, -1):
        back[i] = (message[i] == VALUE and back[i + 1]) or any(
            message.startswith(p, i) and back[i + len(p)] for p in pieces)
    if not reach[n]:
        return None
    return {p for i in range(n) if reach[i] for p in pieces
            if message.startswith(p, i) and back[i + len(p)]}


def shown(message: str) -> str:
    return message.replace(VALUE, "<value>")


def main() -> int:
    problems = []
    pieces, punctuation = code_pieces()
    readme = readme_messages()
    man = man_messages()

    used = set()
    for message in readme:
        used_here = tilings(message, pieces | punctuation)
        if used_here is None:
            problems.append(f"README message not in the code: {shown(message)}")
        else:
            used |= used_here
    for piece in sorted(pieces - used):
        problems.append(f"message in the code but not in the README's table: {piece!r}")
    problems += spelled_elsewhere(pieces)

    for message in sorted(set(readme) - set(man)):
        problems.append(f"in the README's table but not the man page's: {shown(message)}")
    for message in sorted(set(man) - set(readme)):
        problems.append(f"in the man page's table but not the README's: {shown(message)}")

    test_files = sorted((ROOT / "tests").glob("*.cc")) + sorted((ROOT / "src").glob("*_test.cc"))
    tests = "\n".join(value for p in test_files
                      for value in code_literals(p.read_text(encoding="utf-8")))
    for message in readme:
        longest = max(message.split(VALUE), key=len)
        if longest not in tests:
            problems.append(f"no test expects {longest!r} (of {shown(message)})")

    return report(problems,
                  f"{len(readme)} messages: README, man page and code agree, and tests expect each")


if __name__ == "__main__":
    sys.exit(main())
