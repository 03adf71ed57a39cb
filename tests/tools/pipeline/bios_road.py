#!/usr/bin/env python3
"""QEMU's own boot-protocol loader (-kernel, SeaBIOS) as an outside reader of
the image header: it loads the real-mode part by setup_sects, the rest by
syssize, fills the loader fields and enters the real-mode setup, which must
carry the boot all the way to the test kernel's "TK PASS".

By default with "nokaslr", at the output the entries choose (16 MiB). With
--randomized, placement chooses on this road too: the randomized flag must be
set and the kernel must lie elsewhere than 16 MiB, a place reserved on the
command line so that a random choice cannot land there by chance."""
import argparse
import os
import re
import subprocess
import sys
import tempfile

ENTRY_OUTPUT = 0x1000000
ap = argparse.ArgumentParser()
ap.add_argument("--qemu", required=True)
ap.add_argument("--image", required=True)
ap.add_argument("--timeout", type=int, default=60)
ap.add_argument("--randomized", action="store_true")
a = ap.parse_args()

append = "earlyprintk=serial,ttyS0,115200 console=ttyS0 "
if a.randomized:
    append += "memmap=2M$%#x" % ENTRY_OUTPUT
else:
    append += "nokaslr tk.load=%#x" % ENTRY_OUTPUT
with tempfile.TemporaryDirectory(prefix="kimg-bios-") as t:
    serial = os.path.join(t, "serial")
    cmd = [a.qemu, "-machine", "pc", "-m", "512M", "-display", "none", "-no-reboot", "-net", "none",
           "-monitor", "none", "-serial", "file:" + serial,
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-kernel", a.image,
           "-append", append]
    try:
        rc = subprocess.run(cmd, timeout=a.timeout).returncode
    except subprocess.TimeoutExpired:
        rc = None
    out = open(serial, "rb").read().decode("latin-1") if os.path.exists(serial) else ""
    lines = [l.rstrip("\r") for l in out.splitlines() if l.startswith("TK ")]
    print("\n".join([l for l in lines if re.match(r"TK (load|loadflags|voffset|cmdline):", l)]
                    + lines[-3:]))
    problems = []
    if rc != 99 or not lines or lines[-1] != "TK PASS":
        problems.append("QEMU exit status %s, last line %r" % (rc, lines[-1] if lines else None))
    # The loader wrote its identifier and the command line; the kernel saw them.
    if not any(l.startswith("TK cmdline: earlyprintk=serial") for l in lines):
        problems.append("the kernel did not see the command line")
    tk = dict(m.groups() for m in (re.match(r"TK ([^:]+): (.*)$", l) for l in lines) if m)
    if a.randomized:
        flags = int(tk.get("loadflags", "0"), 0)
        load = int(tk.get("load", "0"), 0)
        if not flags & 0x2:
            problems.append("randomized flag clear (loadflags %#x)" % flags)
        if load == ENTRY_OUTPUT:
            problems.append("the kernel stayed at the entry's output %#x" % load)
    if problems:
        print("FAIL: " + "; ".join(problems))
        sys.exit(1)
print("PASS")
