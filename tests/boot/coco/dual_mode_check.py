#!/usr/bin/env python3
"""The bytes of a routine that must run in 32-bit and 64-bit mode alike.

Disassembles <symbol> .. <symbol>_end of an ELF file as 32-bit and as 64-bit
code with objdump and requires the same instruction boundaries and the same
instructions (register names compared without their e/r width prefix), and
no byte in 0x40-0x4f (a REX prefix in 64-bit mode, INC/DEC in 32-bit mode).
Usage: dual_mode_check.py <objdump> <elf> <symbol>
"""
import re
import subprocess
import sys

objdump, elf, symbol = sys.argv[1:4]


def symbol_range():
    out = subprocess.run(["nm", elf], capture_output=True, text=True, check=True).stdout
    addrs = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            addrs[parts[2]] = int(parts[0], 16)
    if symbol not in addrs or symbol + "_end" not in addrs:
        sys.exit(f"{elf}: no {symbol} or {symbol}_end")
    return addrs[symbol], addrs[symbol + "_end"]


def disassemble(mode, start, stop):
    out = subprocess.run([objdump, "-d", "-M", mode, f"--start-address={start:#x}",
                          f"--stop-address={stop:#x}", elf],
                         capture_output=True, text=True, check=True).stdout
    insns = []
    for line in out.splitlines():
        m = re.match(r"\s*([0-9a-f]+):\t((?:[0-9a-f]{2} )+)\s*\t?(.*)$", line)
        if not m:
            continue
        text = re.sub(r"\s+", " ", m.group(3).split("#")[0].split("<")[0]).strip()
        text = re.sub(r"%r([a-ds][xip]|[sd]i|[sb]p)", r"%e\1", text)
        insns.append((int(m.group(1), 16), m.group(2).strip(), text))
    return insns


start, stop = symbol_range()
if stop <= start:
    sys.exit(f"{symbol}: empty")
i32 = disassemble("i386", start, stop)
i64 = disassemble("x86-64", start, stop)
problems = []
if [(a, b) for a, b, _ in i32] != [(a, b) for a, b, _ in i64]:
    problems.append("instruction boundaries differ")
for (a, b, t32), (_, _, t64) in zip(i32, i64):
    if t32 != t64:
        problems.append(f"{a:#x}: {b}: 32-bit '{t32}' but 64-bit '{t64}'")
    for byte in b.split():
        if 0x40 <= int(byte, 16) <= 0x4f:
            problems.append(f"{a:#x}: {b}: byte {byte} is a REX prefix in 64-bit mode")
if sum(len(b.split()) for _, b, _ in i32) != stop - start:
    problems.append("the disassembly does not cover the routine")
for p in problems:
    print(p)
if problems:
    sys.exit(1)
print(f"{symbol}: {len(i32)} instructions, the same in both modes")
