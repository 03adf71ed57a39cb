#!/usr/bin/env python3
"""Boot the image and inject NMIs from the QEMU monitor while it decodes.

The boot interrupt table is "stage 2" (limit 0x1ff, based in the relocated
image above the output address) from just after the self-copy until the
jump to the kernel proper; the NMIs are injected only inside that window,
where the image's NMI gate must ignore them. The case passes when the test
kernel reports PASS (QEMU exit status 99) and QEMU's interrupt log shows that
at least one NMI (vector 2) was delivered.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "qemu"))
from qemu_case import Qmp, read_text  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--name", required=True)
    ap.add_argument("--qemu", default="qemu-system-x86_64")
    ap.add_argument("--loader", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--outdir", default=".")
    ap.add_argument("--loader-opts", default="entry=32 load=0x100000")
    ap.add_argument("--cmdline", default="")
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--nmis", type=int, default=3)
    ap.add_argument("--idt-floor", type=lambda s: int(s, 0), default=0x1000000,
                    help="the stage-2 table lies at or above this address")
    a = ap.parse_args()

    os.makedirs(a.outdir, exist_ok=True)
    serial_path = os.path.join(a.outdir, a.name + ".serial")
    log_path = os.path.join(a.outdir, a.name + ".qemu.log")
    if os.path.exists(serial_path):
        os.unlink(serial_path)
    tmp = tempfile.mkdtemp(prefix="as-nmi-")
    qmp_path = os.path.join(tmp, "qmp.sock")
    cmd = [a.qemu, "-machine", "pc", "-m", "512M", "-display", "none", "-no-reboot", "-net", "none",
           "-serial", "file:" + serial_path, "-monitor", "none",
           "-qmp", "unix:%s,server=on,wait=off" % qmp_path,
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-d", "int", "-D", log_path,
           "-kernel", os.path.abspath(a.loader), "-initrd", os.path.abspath(a.image),
           "-append", a.loader_opts + " -- " + a.cmdline]
    start = time.time()
    deadline = start + a.timeout
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    injected = 0
    failures = []
    status = None
    try:
        qmp = Qmp(qmp_path, deadline)
        while time.time() < deadline and proc.poll() is None and injected < a.nmis:
            try:
                regs = qmp.hmp("info registers")
            except (RuntimeError, OSError):
                break  # QEMU is gone: the boot already finished
            m = re.search(r"IDT=\s*([0-9a-fA-F]+)\s+([0-9a-fA-F]+)", regs)
            if m and int(m.group(2), 16) == 0x1ff and int(m.group(1), 16) >= a.idt_floor:
                try:
                    qmp.cmd("inject-nmi")
                    injected += 1
                except (RuntimeError, OSError):
                    break
                time.sleep(0.02)
            else:
                time.sleep(0.002)
        try:
            status = proc.wait(timeout=max(1, deadline - time.time()))
        except subprocess.TimeoutExpired:
            failures.append("timeout after %.0fs" % a.timeout)
        qmp.close()
    except (RuntimeError, OSError) as e:
        failures.append("monitor: %s" % e)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)

    serial = read_text(serial_path).replace("\r", "")
    log = read_text(log_path)
    delivered = len(re.findall(r"\bv=02\b", log))
    if injected == 0:
        failures.append("the stage-2 table was never seen, no NMI injected")
    if delivered == 0:
        failures.append("no NMI (v=02) in QEMU's interrupt log")
    if "TK PASS" not in [l.strip() for l in serial.split("\n")]:
        failures.append("no 'TK PASS' line")
    if status != 99:
        failures.append("QEMU exit status %s, want 99" % status)
    sys.stdout.write("---- serial ----\n%s\n" % serial[-3000:])
    sys.stdout.write("injected %d NMIs, %d delivered\n" % (injected, delivered))
    if failures:
        sys.stdout.write("FAIL %s:\n  %s\nqemu log: %s\n" % (a.name, "\n  ".join(failures), log_path))
        return 1
    sys.stdout.write("PASS %s (%.1fs)\n" % (a.name, time.time() - start))
    return 0


if __name__ == "__main__":
    sys.exit(main())
