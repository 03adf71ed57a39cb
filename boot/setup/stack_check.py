#!/usr/bin/env python3
"""Bound the real-mode setup's stack use along every call chain.

Frame sizes come from the compiler's -fstack-usage files; the call graph from
the disassembly of setup.elf. Each call adds its 4-byte return address.
Indirect calls (the port I/O table) count as the deepest of the port
routines. A function may appear twice on a chain (rm_put_char calls itself
once for a line feed). Any frame the compiler could not bound fails the check.
The setup's stack can be as small as 1 KiB and the BIOS handlers run on it
too, so the setup's own chains must leave room for them (--limit).
"""
import argparse
import os
import re
import subprocess
import sys

# Assembly routines: bytes they push beyond their return address.
ASM_FRAMES = {
    "rm_bios_call": 4 + 2 + 2 + 32 + 44,  # flags, FS, GS, PUSHAD, register image
    "rm_call_far": 32 + 8 + 4,  # PUSHAD, four segments, the 16-bit far call
    "rm_pm_switch": 0,
    "rm_halt": 0,
    "rm_entry": 0,
    "rm_no_signature": 2,
}
INDIRECT_TARGETS = ["rm_inb", "rm_outb", "rm_outw"]


def bare(name):
    """'int ns::f(int, char*)' or '(anonymous namespace)::f(...)' -> 'f'."""
    name = name.split("(")[0].strip()
    name = name.split("::")[-1]
    return name.split()[-1] if name.split() else name


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--elf", required=True)
    ap.add_argument("--objects", nargs="+", required=True,
                    help="the setup's object files; their .su files lie beside them")
    ap.add_argument("--limit", type=int, default=512)
    ap.add_argument("--root", default="rm_main")
    a = ap.parse_args()

    frames = {}
    errors = []
    for obj in a.objects:
        su = re.sub(r"\.o(bj)?$", ".su", obj)
        if not os.path.exists(su):
            continue  # assembly: no compiler usage file
        for line in open(su):
            loc, size, qual = line.rstrip("\n").split("\t")
            func = bare(loc.split(":", 3)[3])
            if "dynamic" in qual and "bounded" not in qual:
                errors.append("unbounded frame: %s" % loc)
            frames[func] = max(frames.get(func, 0), int(size))
    frames.update(ASM_FRAMES)

    dis = subprocess.run(["objdump", "-d", "-C", "-m", "i8086", a.elf], check=True,
                         capture_output=True, text=True).stdout
    graph = {}
    # Fallback bound for functions the compiler wrote no usage for (it skips
    # variadic ones): every push and stack-pointer subtraction in the body.
    pushed = {}
    cur = None
    for line in dis.splitlines():
        m = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if m:
            cur = bare(m.group(1))
            graph.setdefault(cur, set())
            pushed.setdefault(cur, 0)
            continue
        if cur is None:
            continue
        m = re.search(r"\t(66 )?[0-9a-f ]*\tpush", line)
        if m:
            pushed[cur] += 4 if m.group(1) else 2
        m = re.search(r"\tsub\s+\$0x([0-9a-f]+),%e?sp", line)
        if m:
            pushed[cur] += int(m.group(1), 16)
        if "\tcall" not in line:
            continue
        m = re.search(r"call[lw]?\s+[0-9a-f]+ <([^>+]+)>", line)
        if m:
            graph[cur].add(bare(m.group(1)))
        elif re.search(r"call[lw]?\s+\*", line):
            graph[cur].update(INDIRECT_TARGETS)

    for f in graph:
        if f not in frames and graph[f]:
            frames[f] = pushed[f]
            print("note: %s bounded from its code: %d bytes" % (f, pushed[f]))

    best = {}

    def deepest(f, path):
        if path.count(f) >= 2:
            return 0, []
        path = path + [f]
        own = frames.get(f, 0) + 4
        worst, worst_chain = 0, []
        for g in sorted(graph.get(f, ())):
            d, chain = deepest(g, path)
            if d > worst:
                worst, worst_chain = d, chain
        return own + worst, [f] + worst_chain

    total, chain = deepest(a.root, [])
    print("deepest chain from %s: %d bytes" % (a.root, total))
    for f in chain:
        print("  %-28s %4d" % (f, frames.get(f, 0) + 4))
    for e in errors:
        print("error: " + e)
    if errors or total > a.limit:
        print("FAIL: limit %d bytes" % a.limit)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
