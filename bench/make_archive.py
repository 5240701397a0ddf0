#!/usr/bin/env python3
"""Writes benchmark archives of a given shape.

  make_archive.py small N OUT      N members of 1-8 KiB; one in ten carries an Ogg stream
  make_archive.py many N OUT       N members of 0-64 bytes
  make_archive.py large N MIB OUT  N members of MIB MiB each
  make_archive.py claim_count OUT  a 1 KiB archive whose count claims 2^31-1 members
  make_archive.py claim_size OUT   one small member whose size field claims 2^31-1 bytes
  make_archive.py hostile_directory N OUT
                                   a sparse file of N zero records (2 GiB for N = 67,108,863):
                                   a whole directory that names nothing, costing no disk
  make_archive.py no_file KIND N OUT
                                   N records that make no file (KIND empty: empty names; refused:
                                   the absolute name /x), each of size 65,536 at offsets
                                   alternating between 0 and 1 MiB of a 2 MiB data area

Contents are deterministic (fixed seed). In all but no_file, names are unique, so every member
makes one file.
"""
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import archive_writer  # noqa: E402
from archive_writer import record  # noqa: E402

TAG = b"benchmark   "


def main():
    shape = sys.argv[1]
    rng = random.Random(20261211)
    if shape == "small":
        n, out = int(sys.argv[2]), sys.argv[3]
        bodies = []
        for i in range(n):
            size = rng.randrange(1024, 8193)
            if i % 10 == 0:
                body = archive_writer.ogg(rng.randbytes(size - 68))
            else:
                body = rng.randbytes(size)
                if body[64:68] == archive_writer.OGG_SIGNATURE:
                    body = body[:64] + b"oggs" + body[68:]
            bodies.append((b"s%07d" % i, body))
        archive_writer.write(out, bodies, TAG)
    elif shape == "many":
        n, out = int(sys.argv[2]), sys.argv[3]
        archive_writer.write(out, [(b"m%07d" % i, rng.randbytes(rng.randrange(0, 65))) for i in range(n)],
                             TAG)
    elif shape == "large":
        n, mib, out = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
        archive_writer.write(out, [(b"l%d" % i, (0x41 + i, mib << 20)) for i in range(n)], TAG)
    elif shape == "claim_count":
        out = sys.argv[2]
        with open(out, "wb") as f:
            data = archive_writer.header(0x7FFFFFFF, TAG)
            data += b"".join(record(b"c%d" % i, 0, 0) for i in range(31))
            f.write(data.ljust(1024, b"\0"))
    elif shape == "claim_size":
        out = sys.argv[2]
        archive_writer.write(out, [(b"huge", b"x" * 1000, None, 0x7FFFFFFF)], TAG)
    elif shape == "hostile_directory":
        n, out = int(sys.argv[2]), sys.argv[3]
        with open(out, "wb") as f:
            f.write(archive_writer.header(n, b""))
            f.truncate(archive_writer.HEADER_SIZE + archive_writer.RECORD_SIZE * n)
    elif shape == "no_file":
        kind, n, out = sys.argv[2], int(sys.argv[3]), sys.argv[4]
        name = {"empty": b"", "refused": b"/x"}[kind]
        with open(out, "wb") as f:
            f.write(archive_writer.header(n, TAG))
            pair = record(name, 0, 65536) + record(name, 1 << 20, 65536)
            f.write(pair * (n // 2) + pair[: 32 * (n % 2)])
            f.write(rng.randbytes(2 << 20))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
