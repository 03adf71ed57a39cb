#!/usr/bin/env python3
"""Check that globals written before the self-copy live in initialised data.

The 64-bit entry writes the boot interrupt table and the paging globals
before it copies the image, the copy carries only [_head, image_bss_start),
and the relocated image clears its bss: each of these symbols must lie below
image_bss_start in an initialised-data section of the linked image.
"""
import subprocess
import sys


def main():
    nm, elf = sys.argv[1], sys.argv[2]
    names = sys.argv[3:]
    out = subprocess.run([nm, elf], check=True, capture_output=True, text=True).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms[parts[2]] = (int(parts[0], 16), parts[1])
    bss_start = syms["image_bss_start"][0]
    bad = []
    for n in names:
        if n not in syms:
            bad.append("%s: missing" % n)
            continue
        addr, kind = syms[n]
        if kind not in "Dd" or addr >= bss_start:
            bad.append("%s: %s at %#x (image_bss_start %#x)" % (n, kind, addr, bss_start))
    for b in bad:
        print(b)
    print("%d of %d in initialised data" % (len(names) - len(bad), len(names)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
