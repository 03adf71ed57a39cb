#!/usr/bin/env python3
"""Boot the image and inject NMIs from the QEMU monitor while it decodes.

The boot interrupt table is "stage 2" (limit 0x1ff, based in the relocated
image above the output address) from just after the self-copy until the
image empties the table right before the jump to the kernel proper. An NMI
that arrives after that jump is the kernel proper's business, so every NMI is
injected with the machine paused at a point where it is still executing the
image: `stop`, read RIP and the interrupt table register, and only when RIP
lies in the code of the relocated image and the stage-2 table is loaded,
`inject-nmi`; then `cont`. The NMI is pending when the CPU resumes, so it is
taken on the very instruction that was checked. The case passes when the test
kernel reports PASS (QEMU exit status 99) and every NMI in QEMU's interrupt
log (vector 2) was taken inside the image's code.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "qemu"))
from qemu_case import Qmp, machine_cmd, read_text, stop_qemu  # noqa: E402

STAGE2_IDT_LIMIT = 0x1ff


def image_layout(nm, elf):
    """Offsets (from _head) of the boot interrupt table and of the end of the
    image's code, taken from the linked image."""
    out = subprocess.run([nm, elf], check=True, capture_output=True, text=True).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms[parts[2]] = int(parts[0], 16)
    return syms["boot_idt"] - syms.get("_head", 0), syms["_etext"] - syms.get("_head", 0)


def cpu_regs(qmp):
    """(RIP, IDT base, IDT limit) of the paused CPU, or None if unreadable."""
    regs = qmp.hmp("info registers")
    ip = re.search(r"\b[RE]IP=([0-9a-fA-F]+)", regs)
    idt = re.search(r"IDT=\s*([0-9a-fA-F]+)\s+([0-9a-fA-F]+)", regs)
    if not ip or not idt:
        return None
    return int(ip.group(1), 16), int(idt.group(1), 16), int(idt.group(2), 16)


def stage2_loaded(idt_base, idt_limit, floor):
    return idt_limit == STAGE2_IDT_LIMIT and idt_base >= floor


def in_image_code(rip, idt_base, idt_off, code_end):
    head = idt_base - idt_off
    return head <= rip < head + code_end


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--name", required=True)
    ap.add_argument("--qemu", default="qemu-system-x86_64")
    ap.add_argument("--loader", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--image-elf", required=True, help="the linked image the boot image was made from")
    ap.add_argument("--nm", default="nm")
    ap.add_argument("--outdir", default=".")
    ap.add_argument("--loader-opts", default="entry=32 load=0x100000")
    ap.add_argument("--cmdline", default="")
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--nmis", type=int, default=3)
    ap.add_argument("--idt-floor", type=lambda s: int(s, 0), default=0x1000000,
                    help="the stage-2 table lies at or above this address")
    a = ap.parse_args()

    idt_off, code_end = image_layout(a.nm, a.image_elf)
    os.makedirs(a.outdir, exist_ok=True)
    serial_path = os.path.join(a.outdir, a.name + ".serial")
    log_path = os.path.join(a.outdir, a.name + ".qemu.log")
    for p in (serial_path, log_path):
        if os.path.exists(p):
            os.unlink(p)
    tmp = tempfile.mkdtemp(prefix="as-nmi-")
    qmp_path = os.path.join(tmp, "qmp.sock")
    cmd = machine_cmd(a.qemu, "512M", serial_path, qmp_path) + [
        "-d", "int", "-D", log_path,
        "-kernel", os.path.abspath(a.loader), "-initrd", os.path.abspath(a.image),
        "-append", a.loader_opts + " -- " + a.cmdline]
    start = time.time()
    deadline = start + a.timeout
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    injected = []   # RIPs the NMIs were injected at
    refused = 0     # pauses where the stage-2 table was seen but RIP was not in the image
    image_head = None
    failures = []
    status = None
    try:
        qmp = Qmp(qmp_path, deadline)
        while time.time() < deadline and proc.poll() is None and len(injected) < a.nmis:
            try:
                # A look while running is only a hint that the window is open;
                # the decision is made on the paused machine below.
                hint = cpu_regs(qmp)
                if not hint or not stage2_loaded(hint[1], hint[2], a.idt_floor):
                    time.sleep(0.002)
                    continue
                qmp.cmd("stop")
                try:
                    now = cpu_regs(qmp)
                    if (now and stage2_loaded(now[1], now[2], a.idt_floor)
                            and in_image_code(now[0], now[1], idt_off, code_end)):
                        qmp.cmd("inject-nmi")
                        injected.append(now[0])
                        image_head = now[1] - idt_off
                    else:
                        refused += 1
                finally:
                    qmp.cmd("cont")
            except (RuntimeError, OSError):
                break  # QEMU is gone: the boot already finished
            time.sleep(0.02 if injected else 0.002)
        try:
            status = proc.wait(timeout=max(1, deadline - time.time()))
        except subprocess.TimeoutExpired:
            failures.append("timeout after %.0fs" % a.timeout)
        qmp.close()
    except (RuntimeError, OSError) as e:
        failures.append("monitor: %s" % e)
    finally:
        stop_qemu(proc, tmp)

    serial = read_text(serial_path).replace("\r", "")
    log = read_text(log_path)
    taken = [int(m.group(1), 16) for m in re.finditer(r"\bv=02\b.*?\bpc=([0-9a-fA-F]+)", log)]
    outside = []
    if image_head is not None:
        outside = [pc for pc in taken if not image_head <= pc < image_head + code_end]
    if not injected:
        failures.append("no NMI could be injected with the CPU inside the image under the stage-2 table "
                        "(%d pauses refused)" % refused)
    elif not taken:
        failures.append("no NMI (v=02) in QEMU's interrupt log")
    if outside:
        failures.append("NMI taken outside the image code [%#x, %#x): %s" % (
            image_head, image_head + code_end, " ".join("%#x" % pc for pc in outside)))
    if "TK PASS" not in [l.strip() for l in serial.split("\n")]:
        failures.append("no 'TK PASS' line")
    if status != 99:
        failures.append("QEMU exit status %s, want 99" % status)
    sys.stdout.write("---- serial ----\n%s\n" % serial[-3000:])
    sys.stdout.write("injected %d NMIs at %s (%d pauses refused), %d taken at %s\n" % (
        len(injected), " ".join("%#x" % r for r in injected), refused, len(taken),
        " ".join("%#x" % pc for pc in taken)))
    if failures:
        sys.stdout.write("FAIL %s:\n  %s\nqemu log: %s\n" % (a.name, "\n  ".join(failures), log_path))
        return 1
    sys.stdout.write("PASS %s (%.1fs)\n" % (a.name, time.time() - start))
    return 0


if __name__ == "__main__":
    sys.exit(main())
