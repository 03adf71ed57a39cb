#!/usr/bin/env python3
"""Turns the compiler's assembly output of a constants file into a header.

The constants file emits each value as a marker line
    .ascii "\\n#define NAME VALUE\\n"
through an inline-asm "i" operand, so the numbers come from the C++ records
and constants themselves. This keeps every marker, in order, as a #define.
Usage: asm_constants.py <compiler .s output> <header>
"""
import re
import sys

src, out = sys.argv[1], sys.argv[2]
defs = re.findall(r'#define ([A-Za-z_][A-Za-z0-9_]*) (-?[0-9]+)', open(src).read())
if not defs:
    sys.exit(f"{src}: no constants found")
text = "/* Generated from the C++ constants by cmake/asm_constants.py; do not edit. */\n"
text += "#pragma once\n"
text += "".join(f"#define {name} {int(value):#x}\n" for name, value in defs)
old = None
try:
    old = open(out).read()
except OSError:
    pass
if old != text:
    open(out, "w").write(text)
