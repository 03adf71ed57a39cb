#!/usr/bin/env python3
"""Packs module files into a "newc" archive (the initrd of the
module-running test kernel): pack_modules.py <out> <file>..., in order."""
import os
import sys


def entry(name, data, ino):
    name_b = name.encode() + b"\0"
    fields = [ino, 0o100644, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name_b), 0]
    head = b"070701" + b"".join(b"%08X" % f for f in fields) + name_b
    head += b"\0" * (-len(head) % 4)
    return head + data + b"\0" * (-len(data) % 4)


def main():
    out, files = sys.argv[1], sys.argv[2:]
    blob = b""
    for i, path in enumerate(files, 1):
        with open(path, "rb") as f:
            blob += entry(os.path.basename(path), f.read(), i)
    blob += entry("TRAILER!!!", b"", 0)
    with open(out, "wb") as f:
        f.write(blob)


if __name__ == "__main__":
    main()
