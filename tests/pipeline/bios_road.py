#!/usr/bin/env python3
"""QEMU's own boot-protocol loader (-kernel, SeaBIOS) as an outside reader of
the image header: it loads the real-mode part by setup_sects, the rest by
syssize, fills the loader fields and enters the real-mode setup, which must
carry the boot all the way to the test kernel's "TK PASS"."""
import argparse
import os
import subprocess
import sys
import tempfile

ap = argparse.ArgumentParser()
ap.add_argument("--qemu", required=True)
ap.add_argument("--image", required=True)
ap.add_argument("--timeout", type=int, default=60)
a = ap.parse_args()

with tempfile.TemporaryDirectory(prefix="kimg-bios-") as t:
    serial = os.path.join(t, "serial")
    cmd = [a.qemu, "-machine", "pc", "-m", "512M", "-display", "none", "-no-reboot", "-net", "none",
           "-monitor", "none", "-serial", "file:" + serial,
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-kernel", a.image,
           "-append", "earlyprintk=serial,ttyS0,115200 console=ttyS0 nokaslr tk.load=0x1000000"]
    try:
        rc = subprocess.run(cmd, timeout=a.timeout).returncode
    except subprocess.TimeoutExpired:
        rc = None
    out = open(serial, "rb").read().decode("latin-1") if os.path.exists(serial) else ""
    lines = [l for l in out.splitlines() if l.startswith("TK ")]
    print("\n".join(lines[-12:]))
    ok = rc == 99 and lines and lines[-1] == "TK PASS"
    # The loader wrote its identifier and the command line; the kernel saw them.
    ok = ok and any(l.startswith("TK cmdline: earlyprintk=serial") for l in lines)
    if not ok:
        print("FAIL: QEMU exit status %s, last line %r" % (rc, lines[-1] if lines else None))
        sys.exit(1)
print("PASS")
