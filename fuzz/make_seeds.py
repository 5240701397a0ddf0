#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus into corpus/: small archives of the shapes the tool must
handle, so fuzzing starts from the Ogg path, the range checks and the name checks at once."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
import archive_writer  # noqa: E402
from archive_writer import member as m  # noqa: E402


def archive(members, count=None, cut=None):
    out = archive_writer.archive(members, b"seed archive", count)
    return out if cut is None else out[:cut]


prefix = bytes(range(64))
ogg = archive_writer.OGG_SIGNATURE + bytes(28)
seeds = {
    "empty": archive([]),
    "plain": archive([m(b"se01", b"plain member data")]),
    "ogg": archive([m(b"bgm01", prefix + ogg)]),
    "ogg_and_plain": archive([m(b"bgm01", prefix + ogg), m(b"se01", bytes(70))]),
    "short_before_signature": archive([m(b"a", bytes(64)), m(b"b", ogg)]),
    "truncated_directory": archive([m(b"a", b"x"), m(b"b", b"y")], cut=archive_writer.HEADER_SIZE + archive_writer.RECORD_SIZE + 10),
    "huge_count": archive([m(b"a", b"x")], count=0x7FFFFFFF),
    "negative_count": archive([m(b"a", b"x")], count=-1),
    "name_16_bytes": archive([m(b"sixteen_bytes_12", b"abc")]),
    "name_in_subdir": archive([m(b"sub/x", b"abc")]),
    "name_through_link": archive([m(b"link/x", b"abc"), m(b"link", b"replaces the link")]),
    "past_the_end": archive([m(b"cut", b"abcdef", size=100)]),
    "negative_offset": archive([m(b"dir", b"", offset=-32, size=32)]),
    "duplicates": archive([m(b"d", b"first"), m(b"d", b"second")]),
    "empty_name": archive([m(b"", b"skipped"), m(b"", prefix + ogg)]),
    # Records that make no file, pointing at data behind a member that makes one: a run that
    # read their data would read the archive many times over.
    "no_file_behind": archive([m(b"a", b"x" * 10, offset=1000)]
                              + [m(name, b"", offset=0, size=4000)
                                 for name in (b"", b"/x", b"..", b"missing/x", b"link/y") * 12]
                              + [m(b"", bytes(1010))]),
}

os.makedirs(os.path.join(HERE, "corpus"), exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(HERE, "corpus", name + ".dat"), "wb") as f:
        f.write(data)
