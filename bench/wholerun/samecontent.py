#!/usr/bin/env python3
"""Tells whether two output files are byte-identical apart from what differs
from one run to the next by design: the dates of the records (the TDatime of
every key, also the key copies in the keys list, and the directory's creation
and modification dates) and the file's random UUID.

    samecontent.py A.root B.root

Exit status 0 when the files are the same after blanking those fields, 1 when
they differ (the first differing offset is printed), 2 on unreadable input.
Used to check that a speed-up leaves the output as it was.
"""
import struct
import sys


def be(b, at, n):
    return int.from_bytes(b[at:at + n], "big")


def string_end(b, at):
    """Offset after a ROOT TString at `at`."""
    n = b[at]
    return at + 5 + be(b, at + 1, 4) if n == 255 else at + 1 + n


def blank(b, at, n):
    b[at:at + n] = bytes(n)


def normalise(path):
    b = bytearray(open(path, "rb").read())
    if b[:4] != b"root":
        raise ValueError(f"{path}: not a ROOT file")
    big = be(b, 4, 4) > 1000000
    begin = be(b, 8, 4)
    end = be(b, 12, 8) if big else be(b, 12, 4)
    # Every record's key: nbytes, version, objlen, datime.
    pos = begin
    while pos + 18 < min(end, len(b)):
        nbytes = struct.unpack(">i", b[pos:pos + 4])[0]
        if nbytes == 0:
            break
        if nbytes < 0:  # a free gap
            pos += -nbytes
            continue
        blank(b, pos + 10, 4)
        pos += nbytes
    # The top directory: key, name, title, then version, the two dates,
    # nbytesKeys, nbytesName, three seeks, the UUID version and the UUID.
    keylen = be(b, begin + 14, 2)
    at = string_end(b, string_end(b, begin + keylen))
    version = be(b, at, 2)
    blank(b, at + 2, 8)
    seek = 8 if version > 1000 else 4
    seek_keys = be(b, at + 18 + 2 * seek, seek)
    uuid_at = at + 18 + 3 * seek + 2
    uuid = bytes(b[uuid_at:uuid_at + 16])
    blank(b, uuid_at, 16)
    # The file header carries the same UUID.
    head = b[:begin]
    u = head.find(uuid)
    if u >= 0:
        blank(b, u, 16)
    # The keys list: a count, then a copy of each top-level key header.
    if seek_keys:
        klen = be(b, seek_keys + 14, 2)
        at = seek_keys + klen
        count = be(b, at, 4)
        at += 4
        for _ in range(count):
            blank(b, at + 10, 4)
            at += be(b, at + 14, 2)
    return b


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    try:
        a, b = normalise(sys.argv[1]), normalise(sys.argv[2])
    except (OSError, ValueError, IndexError) as err:
        print(f"samecontent: {err}", file=sys.stderr)
        return 2
    if a == b:
        return 0
    first = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
    print(f"samecontent: {sys.argv[1]} and {sys.argv[2]} differ at byte {first}"
          f" (sizes {len(a)}, {len(b)})")
    return 1


if __name__ == "__main__":
    sys.exit(main())
