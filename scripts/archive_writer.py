"""Writes archives in the tool's format, for the scripts that make test, seed and benchmark input.

An archive is a 12-byte tag, a signed 32-bit member count, then one 32-byte record per member
(a 16-byte name padded with zeros, a signed 32-bit offset into the data area, a signed 32-bit size
and 8 reserved zero bytes), then the data area. By default members' data lie back to back and each
record states where its own data lie; a member can override the stored offset or size to describe
what a hostile or damaged archive claims, and the count can be overridden too.

Members are member values or plain tuples in the same order. A member's data is bytes, or
(fill byte, length) for large members written without holding them in memory (write() streams
them; archive() builds them).

  import archive_writer
  archive_writer.archive([archive_writer.member("a", b"data")], tag=b"vostrel test")

Scripts outside scripts/ put this directory on sys.path first.
"""
import collections
import random
import struct

TAG_SIZE = 12
HEADER_SIZE = TAG_SIZE + 4
RECORD_SIZE = 32
NAME_SIZE = 16
OGG_PREFIX_SIZE = 64
OGG_SIGNATURE = b"OggS"
FILL_CHUNK = 1 << 20

member = collections.namedtuple("member", "name data offset size", defaults=(None, None))
member.__doc__ = "A member: name (str or bytes), data (bytes or (fill byte, length)), overrides."


def as_member(m):
    """A member from a member or a plain tuple (name, data[, offset[, size]])."""
    return m if isinstance(m, member) else member(*m)


def data_length(data):
    return len(data) if isinstance(data, (bytes, bytearray)) else data[1]


def header(count, tag):
    return tag[:TAG_SIZE].ljust(TAG_SIZE, b"\0") + struct.pack("<i", count)


def record(name, offset, size):
    """One directory record; a name longer than the field is cut to it."""
    if isinstance(name, str):
        name = name.encode()
    return name[:NAME_SIZE].ljust(NAME_SIZE, b"\0") + struct.pack("<ii", offset, size) + bytes(8)


def directory(members):
    """The records of members whose data lie back to back from the data area's start."""
    records, offset = [], 0
    for m in map(as_member, members):
        length = data_length(m.data)
        records.append(record(m.name, offset if m.offset is None else m.offset,
                              length if m.size is None else m.size))
        offset += length
    return b"".join(records)


def body(data):
    if isinstance(data, (bytes, bytearray)):
        return bytes(data)
    return bytes([data[0]]) * data[1]


def archive(members, tag, count=None):
    """The whole archive as bytes; count overrides the stored member count."""
    stored = len(members) if count is None else count
    return header(stored, tag) + directory(members) + b"".join(
        body(as_member(m).data) for m in members)


def write(path, members, tag, count=None):
    """Writes the archive to path, streaming filled members in chunks."""
    stored = len(members) if count is None else count
    with open(path, "wb") as out:
        out.write(header(stored, tag) + directory(members))
        for m in map(as_member, members):
            if isinstance(m.data, (bytes, bytearray)):
                out.write(m.data)
                continue
            chunk = bytes([m.data[0]]) * FILL_CHUNK
            left = m.data[1]
            while left > 0:
                out.write(chunk[:min(left, FILL_CHUNK)])
                left -= FILL_CHUNK


def ogg(stream, prefix=bytes(range(OGG_PREFIX_SIZE))):
    """An Ogg member's data: the prefix the tool strips, then the stream from its signature on."""
    assert len(prefix) == OGG_PREFIX_SIZE
    return prefix + OGG_SIGNATURE + stream


def noise(size, seed):
    """Deterministic bytes: a 4 KiB random block of the seed, repeated to the size."""
    rnd = random.Random(seed)
    block = bytes(rnd.getrandbits(8) for _ in range(min(size, 4096)))
    return (block * (size // max(len(block), 1) + 1))[:size]
