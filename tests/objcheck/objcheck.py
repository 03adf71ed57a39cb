#!/usr/bin/env python3
"""Checks objects meant for the protected-mode image.

The image is linked at 0 and runs wherever it was loaded without any load-time
fix-up, and the boot-protocol roads never enable SSE. So the objects may hold
only position-relative references, and no SSE or x87 instruction (the x87
presence probe, named with --allow-x87, is the one exception).

  1. Per object, relocations in allocated sections: only PC-relative ones and
     GOT loads the linker can relax are allowed ("abs", "got", "reloc").
  2. The objects linked together as a PIE, with stand-in definitions for what
     they leave undefined: no dynamic relocation ("dynamic") and no GOT or PLT
     left after relaxation ("got"); a refused link is "link".
  3. Disassembly: x87 ("x87") and SSE/MMX/AVX ("sse") instructions.
  4. With --link-map, the image link's map: every object the link loaded must
     be among the objects checked ("unchecked").
  5. With --weak-only PATTERN, objects whose path contains PATTERN (the
     stand-ins a real definition replaces) may define no strong global
     symbol ("strong").

Findings go to stdout, one per line. Exit 0 when there are none; with
--expect KIND,... exit 0 only when every listed kind was found (proof that the
check catches them).
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

ALLOWED_RELOCS = {
    "R_X86_64_NONE", "R_X86_64_PC8", "R_X86_64_PC16", "R_X86_64_PC32", "R_X86_64_PC64",
    "R_X86_64_PLT32",
    # Relaxed to direct references by the link (stage 2 proves it).
    "R_X86_64_GOTPCRELX", "R_X86_64_REX_GOTPCRELX",
}
ABSOLUTE_RELOCS = {
    "R_X86_64_64", "R_X86_64_32", "R_X86_64_32S", "R_X86_64_16", "R_X86_64_8",
    "R_X86_64_RELATIVE", "R_X86_64_RELATIVE64", "R_X86_64_SIZE32", "R_X86_64_SIZE64",
}
# Reserved .got.plt entries that a PIE link creates even with no PLT in use.
GOT_PLT_RESERVED = 3 * 8
INSN_PREFIXES = {
    "rep", "repz", "repnz", "repe", "repne", "lock", "data16", "data32", "addr16",
    "addr32", "cs", "ds", "es", "ss", "fs", "gs", "notrack", "bnd", "xacquire", "xrelease",
}
SSE_REGISTER = re.compile(r"%(?:[xyz]mm\d+|mm\d|k[0-7]|mxcsr)\b")
X87_REGISTER = re.compile(r"%st\b")
SSE_MNEMONICS = {
    "ldmxcsr", "stmxcsr", "vldmxcsr", "vstmxcsr", "vzeroupper", "vzeroall", "emms",
}


class Findings:
    def __init__(self):
        self.kinds = set()
        self.lines = []

    def add(self, kind, detail):
        self.kinds.add(kind)
        self.lines.append(f"objcheck: {kind}: {detail}")


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def allocated_sections(obj):
    names = set()
    for line in run(["objdump", "-h", "-w", obj]).splitlines():
        fields = line.split()
        if len(fields) >= 7 and fields[0].isdigit() and "ALLOC" in line:
            names.add(fields[1])
    return names


def check_relocations(obj, findings):
    alloc = allocated_sections(obj)
    section = None
    for line in run(["objdump", "-r", "-w", "-C", obj]).splitlines():
        m = re.match(r"RELOCATION RECORDS FOR \[(.*)\]:", line)
        if m:
            section = m.group(1)
            continue
        fields = line.split(None, 2)
        if section not in alloc or len(fields) < 2 or not fields[1].startswith("R_X86_64_"):
            continue
        rtype = fields[1]
        if rtype in ALLOWED_RELOCS:
            continue
        kind = "abs" if rtype in ABSOLUTE_RELOCS else "got" if "GOT" in rtype else "reloc"
        target = fields[2] if len(fields) > 2 else "?"
        findings.add(kind, f"{os.path.basename(obj)} [{section}]: {rtype} {target}")


def link_sample(objects, work, findings):
    """Links the objects as a PIE; returns the output or None when refused."""
    merged = os.path.join(work, "merged.o")
    try:
        run(["ld", "-r", "--allow-multiple-definition", "-o", merged] + objects)
    except subprocess.CalledProcessError as e:
        findings.add("link", "ld -r failed: " + e.stderr.strip().replace("\n", "; "))
        return None
    undefined = sorted({line.split()[-1] for line in run(["nm", "-u", merged]).splitlines()
                        if line.strip()} - {"_GLOBAL_OFFSET_TABLE_"})
    stubs_s = os.path.join(work, "stubs.s")
    with open(stubs_s, "w") as f:
        f.write("\t.text\n")
        for sym in undefined:
            f.write(f"\t.globl \"{sym}\"\n\t.hidden \"{sym}\"\n\"{sym}\":\n\tret\n")
    stubs_o = os.path.join(work, "stubs.o")
    run(["as", "--64", "-o", stubs_o, stubs_s])
    out = os.path.join(work, "sample.elf")
    try:
        run(["ld", "-pie", "--no-dynamic-linker", "-e", "0", "-z", "noexecstack",
             "--no-warn-rwx-segments", "-o", out, merged, stubs_o])
    except subprocess.CalledProcessError as e:
        findings.add("link", "PIE link refused: " + e.stderr.strip().replace("\n", "; "))
        return None
    return out


def check_linked(elf, findings):
    section = None
    for line in run(["readelf", "-r", "-W", elf]).splitlines():
        m = re.match(r"Relocation section '(.*)'", line)
        if m:
            section = m.group(1)
            continue
        fields = line.split()
        if section and len(fields) >= 3 and fields[2].startswith("R_X86_64_"):
            findings.add("dynamic", f"{section}: {fields[2]} at {fields[0]} {' '.join(fields[3:])}")
    for line in run(["readelf", "-S", "-W", elf]).splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)", line)
        if not m:
            continue
        name, size = m.group(1), int(m.group(2), 16)
        if name in (".got", ".plt", ".plt.got", ".plt.sec") and size > 0:
            findings.add("got", f"linked sample has {name} of {size} bytes")
        elif name == ".got.plt" and size > GOT_PLT_RESERVED:
            findings.add("got", f"linked sample has {name} of {size} bytes")


def check_instructions(obj, allow_x87, findings):
    symbol = "?"
    for line in run(["objdump", "-d", "-w", "-C", "--no-show-raw-insn", obj]).splitlines():
        m = re.match(r"[0-9a-f]+ <(.*)>:$", line)
        if m:
            symbol = m.group(1)
            continue
        m = re.match(r"\s+([0-9a-f]+):\s+(.*)$", line)
        if not m:
            continue
        text = m.group(2).split("#")[0].strip()
        words = text.split()
        while words and (words[0] in INSN_PREFIXES or words[0].startswith("rex")):
            words.pop(0)
        if not words:
            continue
        mnemonic, operands = words[0], " ".join(words[1:])
        where = f"{os.path.basename(obj)} <{symbol}>+0x{m.group(1)}: {text}"
        if SSE_REGISTER.search(operands) or mnemonic in SSE_MNEMONICS:
            findings.add("sse", where)
        elif mnemonic.startswith("f") or X87_REGISTER.search(operands):
            if symbol.split("(")[0] not in allow_x87:
                findings.add("x87", where)


def check_link_map(path, objects, findings):
    """Objects the link loaded (its map's LOAD lines) that were not checked."""
    checked = {os.path.realpath(o) for o in objects}
    with open(path) as f:
        for line in f:
            m = re.match(r"LOAD (\S+\.o)$", line.strip())
            if m and os.path.realpath(m.group(1)) not in checked:
                findings.add("unchecked", f"{m.group(1)} goes into the image unchecked")


def check_weak_only(obj, findings):
    for line in run(["nm", "-C", "--defined-only", obj]).splitlines():
        fields = line.split(None, 2)
        # Upper-case letters other than W and V are strong global definitions.
        if len(fields) == 3 and fields[1].isupper() and fields[1] not in "WV":
            findings.add("strong", f"{os.path.basename(obj)}: {fields[2]} is not weak")


def read_objects(args):
    objects = list(args.objects)
    for path in args.objects_list or []:
        with open(path) as f:
            objects += [o for o in re.split(r"[;\n]", f.read()) if o.strip()]
    return [o.strip() for o in objects]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("objects", nargs="*")
    p.add_argument("--objects-list", action="append", help="file of object paths (; or newline)")
    p.add_argument("--allow-x87", action="append", default=[], help="function allowed x87 control")
    p.add_argument("--expect", help="comma-separated kinds that must all be found")
    p.add_argument("--link-map", help="linker map of the image: every object it loads must be checked")
    p.add_argument("--weak-only", action="append", default=[],
                   help="objects whose path contains this define only weak symbols")
    args = p.parse_args()

    objects = read_objects(args)
    if not objects:
        print("objcheck: no objects to check")
        return 1
    missing = [o for o in objects if not os.path.exists(o)]
    if missing:
        print("objcheck: missing objects (build first): " + " ".join(missing))
        return 1

    findings = Findings()
    for obj in objects:
        check_relocations(obj, findings)
        check_instructions(obj, set(args.allow_x87), findings)
        if any(p in obj for p in args.weak_only):
            check_weak_only(obj, findings)
    with tempfile.TemporaryDirectory(prefix="objcheck.") as work:
        elf = link_sample(objects, work, findings)
        if elf:
            check_linked(elf, findings)
    if args.link_map:
        if not os.path.exists(args.link_map):
            print("objcheck: missing link map (build first): " + args.link_map)
            return 1
        check_link_map(args.link_map, objects, findings)

    for line in findings.lines:
        print(line)
    if args.expect:
        wanted = {k for k in args.expect.split(",") if k}
        absent = sorted(wanted - findings.kinds)
        if absent:
            print("objcheck: expected findings not reported: " + ", ".join(absent))
            return 1
        print(f"objcheck: all expected kinds found ({', '.join(sorted(wanted))})")
        return 0
    print(f"objcheck: {len(objects)} objects, {len(findings.lines)} findings")
    return 1 if findings.lines else 0


if __name__ == "__main__":
    sys.exit(main())
