#!/usr/bin/env python3
"""Fails when the linked protected-mode part needs a load-time fix-up.

The image is linked at 0 and runs wherever it was put without fix-ups, so the
relocations kept by `ld --emit-relocs` for its allocated sections may only be
PC-relative. An absolute one (a pointer in initialised data, a 32-bit
absolute address, a GOT entry) would hold a link-time address at run time.
"""
import re
import subprocess
import sys

ALLOWED = {"R_X86_64_PC32", "R_X86_64_PLT32", "R_X86_64_PC64", "R_X86_64_NONE"}


def main():
    elf = sys.argv[1]
    out = subprocess.run(["readelf", "-rW", elf], check=True, capture_output=True, text=True).stdout
    bad = []
    section = None
    for line in out.splitlines():
        m = re.match(r"Relocation section '([^']+)'", line)
        if m:
            section = m.group(1)
            continue
        if section is None or section.startswith(".rela.debug") or section.startswith(".rel.debug"):
            continue
        f = line.split()
        if len(f) >= 3 and f[2].startswith("R_X86_64_") and f[2] not in ALLOWED:
            bad.append("%s: %s at %s (%s)" % (section, f[2], f[0], " ".join(f[4:6])))
    if bad:
        sys.stderr.write("%s needs load-time fix-ups; the image has none:\n  %s\n"
                         % (elf, "\n  ".join(bad[:40])))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
