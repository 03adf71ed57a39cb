#!/usr/bin/env python3
"""Independent cross-check of built module files with binutils' readelf.

Re-reads a handful of format facts without our own ELF reader: the header,
the module record section, the version magic with its trailing blank, the
final layout version record, the notes and the relocation types.

usage: readelf_oracle.py --vermagic TEXT --layout-crc HEX module.ko...
"""
import argparse
import re
import subprocess
import sys


def readelf(*args):
    return subprocess.run(["readelf", "-W"] + list(args), capture_output=True, text=True,
                          check=True).stdout


def hex_dump(ko, section):
    out = bytearray()
    for line in readelf("-x", section, ko).splitlines():
        m = re.match(r"\s+0x[0-9a-f]+ ((?:[0-9a-f]{2,8} ){1,4})", line + " ")
        if m:
            out += bytes.fromhex(m.group(1).replace(" ", ""))
    return bytes(out)


def check(ko, vermagic, layout_crc):
    problems = []
    h = readelf("-h", ko)
    if not re.search(r"Type:\s+REL ", h):
        problems.append("not a relocatable object")
    if not re.search(r"Machine:\s+Advanced Micro Devices X86-64", h):
        problems.append("not x86-64")
    if not re.search(r"Flags:\s+0x0\b", h):
        problems.append("flags not 0")

    sections = {}
    for line in readelf("-S", ko).splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s*(\S*)\s+\d+\s+\d+\s+(\d+)", line)
        if m:
            sections[m.group(1)] = (m.group(2), int(m.group(3), 16), m.group(4), int(m.group(5)))
    rec = sections.get(".gnu.linkonce.this_module")
    if not rec or rec[1] != 1344 or rec[3] != 64 or "W" not in rec[2]:
        problems.append(f".gnu.linkonce.this_module is not 1344 writable bytes aligned to 64: {rec}")
    ver = sections.get("__versions")
    if not ver or ver[3] != 32 or ver[1] % 64:
        problems.append(f"__versions is not 64-byte records aligned to 32: {ver}")
    if ".eh_frame" in sections:
        problems.append(".eh_frame present")

    modinfo = hex_dump(ko, ".modinfo")
    strings = modinfo.split(b"\0")
    if strings[-1] != b"" or strings[-2] != b"vermagic=" + vermagic.encode():
        problems.append(f"last .modinfo string is {strings[-2]!r}")
    if not modinfo.endswith(b" \0"):
        problems.append("version magic does not end with a blank")

    versions = hex_dump(ko, "__versions")
    last = versions[-64:]
    crc = int.from_bytes(last[:8], "little")
    name = last[8:].split(b"\0")[0]
    if name != b"module_layout" or crc != layout_crc:
        problems.append(f"last version record is {name!r} {crc:#x}")

    # readelf -n names these types after another owner's notes, so the
    # words are read from the section's dump.
    kavro = hex_dump(ko, ".note.Kavro")
    words = [int.from_bytes(kavro[i:i + 4], "little") for i in range(0, len(kavro) - 3, 4)]
    if words[:3] != [6, 4, 0x101] or kavro[12:18] != b"Kavro\0" or words[5] != 0 or \
       words[6:9] != [6, 1, 0x100] or kavro[36:42] != b"Kavro\0" or kavro[44] != 0 or len(kavro) != 48:
        problems.append(f"the two Kavro notes are not as specified: {kavro.hex()}")
    if not re.search(r"GNU\s+0x00000014\s+NT_GNU_BUILD_ID", readelf("-n", ko)):
        problems.append("no 20-byte GNU build-id")

    relocs = readelf("-r", ko)
    current = None
    for line in relocs.splitlines():
        m = re.match(r"Relocation section '\.rela(\S+)'", line)
        if m:
            current = m.group(1)
            continue
        m = re.match(r"[0-9a-f]+\s+[0-9a-f]+\s+(R_X86_64_\w+)", line)
        if not m:
            continue
        t = m.group(1)
        debug = current.startswith(".debug_")
        allowed = {"R_X86_64_32", "R_X86_64_64"} if debug else \
            {"R_X86_64_64", "R_X86_64_PC32", "R_X86_64_32S"} | ({"R_X86_64_PC64"} if current == "__jump_table" else set())
        if t not in allowed:
            problems.append(f"{t} in {current}")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vermagic", required=True)
    ap.add_argument("--layout-crc", required=True)
    ap.add_argument("modules", nargs="+")
    a = ap.parse_args()
    failed = 0
    for ko in a.modules:
        problems = check(ko, a.vermagic, int(a.layout_crc, 16))
        for p in problems:
            print(f"FAIL {ko}: {p}")
        failed += bool(problems)
        if not problems:
            print(f"ok   {ko}")
    print(f"{len(a.modules) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
