#!/usr/bin/env python3
"""ko-check fails on deliberately broken module files, naming what is wrong.

Takes a good module file (the test-only module "sample", which has
parameters, exports, init and exit sections and every site list), checks
that ko-check accepts it, then applies one mutation at a time and checks
that ko-check rejects the result with the expected finding, one finding
per line and nothing else (the test runs the checker built with ASan and
UBSan, whose reports would be other lines).

usage: kocheck_mutations.py --kocheck BIN --ko FILE -- <ko-check arguments>
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from elfedit import Module, SYM  # noqa: E402

R_X86_64_32, R_X86_64_PLT32, R_X86_64_PC32 = 10, 4, 2


def put(m, pos, fmt, value):
    struct.pack_into(fmt, m.b, pos, value)


def sym_of(info):
    return info >> 32


def type_of(info):
    return info & 0xffffffff


def first_rela(m, target, rtype):
    for pos in m.relas(target):
        off, info, add = m.rela(pos)
        if type_of(info) == rtype:
            return pos, off, info, add
    raise KeyError(target)


def bump_addend(m, target, index, delta):
    pos = m.relas(target)[index]
    off, info, add = m.rela(pos)
    m.set_rela(pos, off, info, add + delta)


def retype(m, target, old, new):
    pos, off, info, add = first_rela(m, target, old)
    m.set_rela(pos, off, (sym_of(info) << 32) | new, add)


def swap_ksymtab(m):
    # Exchange the relocations of the first two 12-byte entries.
    for pos in m.relas("__ksymtab"):
        off, info, add = m.rela(pos)
        new = off + 12 if off < 12 else off - 12 if off < 24 else off
        m.set_rela(pos, new, info, add)


def rename_section(m, old, new):
    at = m.find(".shstrtab", old.encode() + b"\0")
    m.b[at:at + len(new)] = new.encode()


def pfx_global(m):
    pos, y = m.symbol("__pfx_sample_note")
    SYM.pack_into(m.b, pos, y[0], (1 << 4) | (y[1] & 0xf), y[2], y[3], y[4], y[5])


def wrap_function_size(m):
    pos, y = m.symbol("sample_note")
    SYM.pack_into(m.b, pos, y[0], y[1], y[2], y[3], y[4], 2**64 - 16)


def relink_pfe(m):
    i = m.index("__patchable_function_entries")
    s = m.shdr(i)
    s[6] = m.index(".init.text")
    m.set_shdr(i, s)


def call_site_to_padding(m):
    pos = m.relas(".call_sites")[0]
    off, info, add = m.rela(pos)
    m.set_rela(pos, off, info, 0)


MUTATIONS = [
    ("elf flags", lambda m: put(m, 48, "<I", 1), "ELF e_flags 0x1, expected 0"),
    ("section renamed", lambda m: rename_section(m, ".note.Kavro", ".note.Kxvro"),
     "missing section .note.Kavro"),
    ("version magic", lambda m: put(m, m.find(".modinfo", b"vermagic=6") + 9, "<B", ord("7")),
     '.modinfo key 14 is "vermagic=7.7.8.2'),
    ("version magic without its blank",
     lambda m: put(m, m.find(".modinfo", b"modversions \0") + 11, "<B", 0), ".modinfo"),
    ("description", lambda m: put(m, m.find(".modinfo", b"description=") + 12, "<B", ord("l")),
     '.modinfo key 1 is "description=loader test'),
    ("lower-case srcversion", lambda m: put(m, m.find(".modinfo", b"srcversion=") + 11, "<B", ord("a")),
     "<23 upper-case hex digits>"),
    ("record name", lambda m: put(m, m.offset(".gnu.linkonce.this_module") + 24, "<B", ord("S")),
     'module record name is "Sample"'),
    ("record byte", lambda m: put(m, m.offset(".gnu.linkonce.this_module") + 100, "<B", 1),
     "module record byte 100 is 0x01"),
    ("import checksum", lambda m: put(m, m.find("__versions", b"_printk\0") - 8, "<I", 0x1234),
     "__versions checksum of _printk is 0x1234"),
    ("layout record", lambda m: put(m, m.find("__versions", b"module_layout"), "<B", ord("M")),
     'last __versions record is "Module_layout"'),
    ("stray version record", lambda m: put(m, m.find("__versions", b"kfree\0") + 4, "<B", ord("X")),
     "import kfree has no __versions record"),
    ("parameter mode", lambda m: put(m, m.offset("__param") + 24, "<H", 0o666),
     "perm 0666, expected 0644"),
    ("parameter level", lambda m: put(m, m.offset("__param") + 26, "<B", 0), "level is not -1"),
    ("export order", swap_ksymtab, "__ksymtab is not sorted by name"),
    ("export record", lambda m: bump_addend(m, ".export_symbol", 0, 4),
     ".export_symbol record 0 does not reference sample_table"),
    ("return site", lambda m: bump_addend(m, ".return_sites", 0, 1), "is not listed in .return_sites"),
    ("retpoline site", lambda m: bump_addend(m, ".retpoline_sites", 0, 1),
     "is not listed in .retpoline_sites"),
    ("call site", call_site_to_padding, "which holds no direct call"),
    ("fentry site", lambda m: bump_addend(m, "__mcount_loc", 0, 5), "is not listed in __mcount_loc"),
    ("patchable entry", lambda m: bump_addend(m, "__patchable_function_entries", 0, 16),
     "is not listed in __patchable_function_entries"),
    ("padding", lambda m: put(m, m.offset(".text") + 3, "<B", 0xcc),
     "is not preceded by 16 one-byte no-ops"),
    ("prefix symbol binding", pfx_global, "no local __pfx_sample_note symbol"),
    ("function size wraps", wrap_function_size, "function sample_note has no code"),
    ("entries link", relink_pfe, "linked to .text"),
    ("PLT-relative call", lambda m: retype(m, ".text", R_X86_64_PC32, R_X86_64_PLT32),
     "relocation type 4 at .text"),
    ("32-bit absolute in code", lambda m: retype(m, ".text", R_X86_64_PC32, R_X86_64_32),
     "relocation type 10 at .text"),
    ("unwind record", lambda m: bump_addend(m, ".orc_unwind_ip", 0, 1), "no unwind record at the start of"),
    ("unwind header", lambda m: put(m, m.offset(".orc_header"), "<B", 0),
     ".orc_header does not hold"),
    ("Kavro note", lambda m: put(m, m.offset(".note.Kavro") + 20, "<I", 1),
     ".note.Kavro does not hold"),
    ("type information", lambda m: put(m, m.offset(".BTF"), "<H", 0), ".BTF has no valid"),
    ("DWARF version", lambda m: put(m, m.offset(".debug_info") + 4, "<H", 4), ".debug_info is not DWARF 5"),
    ("log site", lambda m: bump_addend(m, ".printk_index", 0, 8),
     "is not a pi_entry with format, function and file"),
    ("init pointer", lambda m: bump_addend(m, ".init.data", 0, 1), ".init.data must hold one 8-byte pointer"),
]


def run(kocheck, args, path):
    p = subprocess.run([kocheck] + args + [path], capture_output=True, text=True)
    return p.returncode, p.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kocheck", required=True)
    ap.add_argument("--ko", required=True)
    ap.add_argument("rest", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    args = [x for x in a.rest if x != "--"]
    good = open(a.ko, "rb").read()
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "mutated.ko")
        open(path, "wb").write(good)
        rc, err = run(a.kocheck, args, path)
        if rc != 0:
            print("the unmodified module is rejected:\n" + err)
            return 1
        for name, mutate, expect in MUTATIONS:
            m = Module(good)
            mutate(m)
            if bytes(m.b) == good:
                print(f"FAIL {name}: the mutation changed nothing")
                failures += 1
                continue
            open(path, "wb").write(m.b)
            rc, err = run(a.kocheck, args, path)
            stray = [x for x in err.splitlines() if not x.startswith("kocheck: ")]
            if rc != 1 or expect not in err or stray:
                print(f"FAIL {name}: expected a finding containing {expect!r}, got rc={rc}:\n{err}")
                failures += 1
            else:
                print(f"ok   {name}")
    print(f"{len(MUTATIONS) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
