#!/usr/bin/env python3
"""modannot on small hand-written compiler outputs.

A good function gets its prefix symbols, site lists, unwind records and an
8-byte aligned __mcount_loc, with no call-frame directive left over; each
input the loader could not handle is refused with its reason.

usage: modannot_cases.py --modannot BIN
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

GOOD = """\
\t.text
\t.p2align 4
\t.section\t__patchable_function_entries,"awo",@progbits,f
\t.align 8
\t.quad\t.LPFE1
\t.text
.LPFE1:
""" + "\tnop\n" * 16 + """\
\t.type\tf, @function
f:
\t.cfi_startproc
1:\tcall\t__fentry__
\t.section __mcount_loc, "a",@progbits
\t.quad 1b
\t.previous
\tsubq\t$8, %rsp
\t.cfi_def_cfa_offset 16
\tcall\tg
\tmovq\th(%rip), %rax
\tcall\t__x86_indirect_thunk_rax
\taddq\t$8, %rsp
\t.cfi_def_cfa_offset 8
\tjmp\t__x86_return_thunk
\t.cfi_endproc
\t.size\tf, .-f
\t.globl\tinit_module
\t.set\tinit_module,f
"""

BAD = [
    ("other thunk register", GOOD.replace("__x86_indirect_thunk_rax", "__x86_indirect_thunk_r11"),
     "indirect branch through __x86_indirect_thunk_r11; only the rax thunk is patched"),
    ("unclosed frame", GOOD.replace("\t.cfi_endproc\n", ""), ".cfi_startproc without .cfi_endproc"),
    ("frame in another register", GOOD.replace(".cfi_def_cfa_offset 16", ".cfi_def_cfa 3, 16"),
     "has no unwind record form"),
    ("called return thunk", GOOD.replace("jmp\t__x86_return_thunk", "call\t__x86_return_thunk"),
     "call of the return thunk"),
    ("padding without function", GOOD.replace("\t.type\tf, @function\n", ""), "precedes no function"),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--modannot", required=True)
    a = ap.parse_args()
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        src, out, obj = (os.path.join(tmp, n) for n in ("in.s", "out.s", "out.o"))

        def annotate(text):
            open(src, "w").write(text)
            return subprocess.run([a.modannot, src, "-o", out], capture_output=True, text=True)

        p = annotate(GOOD)
        if p.returncode:
            failures.append("good input refused: " + p.stderr)
        else:
            text = open(out).read()
            if ".cfi_" in text:
                failures.append("call-frame directives left in the output")
            subprocess.run(["as", "--64", out, "-o", obj], check=True)
            sections = subprocess.run(["readelf", "-SW", obj], capture_output=True, text=True).stdout
            sizes = {m.group(1): (int(m.group(2), 16), int(m.group(3)))
                     for m in re.finditer(r"\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s+\S*\s+\d+\s+\d+\s+(\d+)", sections)}
            want = {".return_sites": 4, ".call_sites": 4, ".retpoline_sites": 4,
                    ".orc_unwind_ip": 16, ".orc_unwind": 24, "__mcount_loc": 8}
            for name, size in want.items():
                if sizes.get(name, (None,))[0] != size:
                    failures.append(f"{name}: size {sizes.get(name)}, expected {size}")
            if sizes.get("__mcount_loc", (0, 0))[1] != 8:
                failures.append("__mcount_loc is not 8-byte aligned")
            if ".eh_frame" in sizes:
                failures.append(".eh_frame produced")
            syms = subprocess.run(["readelf", "-sW", obj], capture_output=True, text=True).stdout
            if not re.search(r"16 FUNC\s+LOCAL\s+DEFAULT\s+\d+ __pfx_f\n", syms):
                failures.append("no local 16-byte __pfx_f")
            if not re.search(r"16 FUNC\s+GLOBAL\s+DEFAULT\s+\d+ __pfx_init_module\n", syms):
                failures.append("no global __pfx_init_module")
        for name, text, expect in BAD:
            p = annotate(text)
            if p.returncode == 0 or expect not in p.stderr:
                failures.append(f"{name}: expected refusal with {expect!r}, got rc={p.returncode} {p.stderr}")
    for f in failures:
        print("FAIL " + f)
    total = 1 + len(BAD)
    print(f"{total - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
