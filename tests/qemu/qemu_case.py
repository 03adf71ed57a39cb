#!/usr/bin/env python3
"""Boot one end-to-end case under QEMU and judge it.

A case boots the test loader (multiboot, `-kernel`) with the boot image as
its module (`-initrd`) and watches COM1, which goes to a per-case file.

Verdicts:
  pass mode (default): the test kernel's final "TK PASS" line AND QEMU's exit
      status 99 (isa-debug-exit written with 0x31).  A plain QEMU exit (a
      triple fault under -no-reboot gives one) is never a pass.
  halt mode (--halt): the machine must stop for good in HLT with interrupts
      off.  The monitor (QMP) is polled; once the CPU sits halted and serial
      output is quiet, the VGA text buffer is read and QEMU is told to quit.
      --silent additionally demands no serial output after the loader's
      hand-off line.

Expectations (any mode): --expect REGEX / --reject REGEX on the serial text,
--tk KEY=VALUE on "TK KEY: VALUE" lines, --vga TEXT (halt mode) on the text
screen.  Every file a case creates carries the case name plus a unique temp
directory, so cases run in parallel.
"""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HANDOFF = "TL handoff"


class Qmp:
    """Minimal QMP client over a unix socket."""

    def __init__(self, path, deadline, timeout=10):
        self.sock = None
        while time.time() < deadline:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                self.sock = s
                break
            except OSError:
                s.close()
                time.sleep(0.05)
        if self.sock is None:
            raise RuntimeError("QMP socket never came up")
        self.sock.settimeout(timeout)
        self.buf = b""
        self._read()  # greeting
        self.cmd("qmp_capabilities")

    def _read(self):
        while True:
            nl = self.buf.find(b"\n")
            if nl >= 0:
                line, self.buf = self.buf[:nl], self.buf[nl + 1:]
                if line.strip():
                    return json.loads(line)
                continue
            data = self.sock.recv(65536)
            if not data:
                raise RuntimeError("QMP connection closed")
            self.buf += data

    def cmd(self, name, **args):
        msg = {"execute": name}
        if args:
            msg["arguments"] = args
        self.sock.sendall(json.dumps(msg).encode() + b"\n")
        while True:
            r = self._read()
            if "return" in r:
                return r["return"]
            if "error" in r:
                raise RuntimeError("QMP %s: %s" % (name, r["error"]))
            # asynchronous events are skipped

    def hmp(self, line):
        return self.cmd("human-monitor-command", **{"command-line": line})

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("latin-1")
    except FileNotFoundError:
        return ""


def decode_vga(raw, cols=80):
    """Character bytes of a text-mode buffer, one string per row."""
    chars = raw[0::2]
    rows = []
    for i in range(0, len(chars), cols):
        row = chars[i:i + cols]
        rows.append("".join(chr(c) if 32 <= c < 127 else " " for c in row))
    return rows


def machine_cmd(qemu, memory, serial_path, qmp_path):
    """The machine every case boots: COM1 into a file, QMP on a unix socket,
    and the isa-debug-exit device the test kernel ends QEMU with."""
    return [qemu, "-machine", "pc", "-m", memory, "-display", "none", "-no-reboot", "-net", "none",
            "-serial", "file:" + serial_path, "-monitor", "none",
            "-qmp", "unix:%s,server=on,wait=off" % qmp_path,
            "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]


def stop_qemu(proc, tmp):
    """Ends QEMU if it still runs and removes the case's temp directory."""
    if proc.poll() is None:
        proc.kill()
    proc.wait()
    shutil.rmtree(tmp, ignore_errors=True)


def cpu_state(qmp):
    regs = qmp.hmp("info registers")
    halted = re.search(r"\bHLT=1\b", regs) is not None
    m = re.search(r"[ER]FL=([0-9a-fA-F]+)", regs)
    iflag = bool(int(m.group(1), 16) & 0x200) if m else True
    return halted, iflag, regs


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--name", required=True)
    ap.add_argument("--qemu", default="qemu-system-x86_64")
    ap.add_argument("--loader", required=True, help="test loader ELF (multiboot)")
    ap.add_argument("--image", required=True, help="boot image, passed as the loader's module")
    ap.add_argument("--module", action="append", default=[],
                    help="further module (e.g. an initrd) after the image")
    ap.add_argument("--loader-opts", default="", help="loader options, before the --")
    ap.add_argument("--cmdline", default="", help="kernel command line, after the --")
    ap.add_argument("--outdir", default=".")
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--memory", default="512M")
    ap.add_argument("--cpu", default=None)
    ap.add_argument("--qemu-arg", action="append", default=[],
                    help="extra QEMU argument (repeat; one word each)")
    ap.add_argument("--expect", action="append", default=[], help="regex that must appear on serial")
    ap.add_argument("--reject", action="append", default=[], help="regex that must not appear")
    ap.add_argument("--tk", action="append", default=[], help="KEY=VALUE the test kernel must report")
    ap.add_argument("--vga", action="append", default=[],
                    help="regex that must match the VGA text screen (rows right-trimmed, joined by \\n)")
    ap.add_argument("--vga-reject", action="append", default=[],
                    help="regex that must not match the VGA text screen")
    ap.add_argument("--halt", action="store_true", help="expect a halt, not a test-kernel verdict")
    ap.add_argument("--silent", action="store_true",
                    help="with --halt: nothing on serial after the loader's hand-off")
    ap.add_argument("--halt-ip", default=None,
                    help="LO:HI: the halted instruction pointer must lie in [LO, HI)")
    ap.add_argument("--settle", type=float, default=1.0,
                    help="halt mode: seconds the CPU must stay halted with quiet serial")
    a = ap.parse_args()

    if a.silent:
        a.halt = True
    os.makedirs(a.outdir, exist_ok=True)
    serial_path = os.path.join(a.outdir, a.name + ".serial")
    log_path = os.path.join(a.outdir, a.name + ".qemu.log")
    vga_path = os.path.join(a.outdir, a.name + ".vga.txt")
    for p in (serial_path, vga_path):
        if os.path.exists(p):
            os.unlink(p)
    tmp = tempfile.mkdtemp(prefix="kq-")
    qmp_path = os.path.join(tmp, "qmp.sock")

    append = a.loader_opts.strip() + " -- " + a.cmdline
    initrd = ",".join([os.path.abspath(a.image)] + [os.path.abspath(m) for m in a.module])
    cmd = machine_cmd(a.qemu, a.memory, serial_path, qmp_path) + [
        "-kernel", os.path.abspath(a.loader), "-initrd", initrd, "-append", append]
    if a.cpu:
        cmd += ["-cpu", a.cpu]
    cmd += a.qemu_arg

    failures = []
    start = time.time()
    deadline = start + a.timeout
    with open(log_path, "w") as log:
        log.write(" ".join(cmd) + "\n")
        log.flush()
        proc = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT)
    status = None
    vga_rows = None
    halted_seen = False
    try:
        if not a.halt:
            try:
                status = proc.wait(timeout=max(1, deadline - time.time()))
            except subprocess.TimeoutExpired:
                failures.append("timeout after %.0fs" % a.timeout)
        else:
            qmp = Qmp(qmp_path, deadline)
            last_len = -1
            stable_since = None
            while time.time() < deadline:
                if proc.poll() is not None:
                    status = proc.returncode
                    break
                try:
                    halted, iflag, regs = cpu_state(qmp)
                except RuntimeError:
                    status = proc.wait(timeout=5)
                    break
                n = len(read_text(serial_path))
                if halted and not iflag and n == last_len:
                    if stable_since is None:
                        stable_since = time.time()
                    elif time.time() - stable_since >= a.settle:
                        halted_seen = True
                        break
                else:
                    stable_since = None
                last_len = n
                time.sleep(0.2)
            if halted_seen:
                with open(os.path.join(a.outdir, a.name + ".regs.txt"), "w") as f:
                    f.write(regs)
                dump = os.path.join(tmp, "vga.bin")
                qmp.cmd("pmemsave", val=0xb8000, size=4000, filename=dump)
                with open(dump, "rb") as f:
                    vga_rows = decode_vga(f.read())
                with open(vga_path, "w") as f:
                    f.write("\n".join(r.rstrip() for r in vga_rows) + "\n")
                try:
                    qmp.cmd("quit")
                except RuntimeError:
                    pass
            elif status is None:
                failures.append("no lasting halt (HLT with IF=0) within %.0fs" % a.timeout)
            else:
                failures.append("QEMU exited (status %d) instead of halting" % status)
            qmp.close()
    finally:
        stop_qemu(proc, tmp)

    serial = read_text(serial_path).replace("\r", "")
    if HANDOFF not in serial:
        failures.append("the loader never handed off (no %r line)" % HANDOFF)
    # Everything after the hand-off line.
    after = serial.partition(HANDOFF)[2].partition("\n")[2]

    if not a.halt:
        lines = [l.strip() for l in after.split("\n")]
        if "TK PASS" not in lines:
            fails = [l for l in lines if l.startswith("TK FAIL")]
            failures.append("no 'TK PASS' line" + (": " + fails[0] if fails else ""))
        if status != 99:
            failures.append("QEMU exit status %s, want 99 (isa-debug-exit 0x31)" % status)
    if a.silent and after.strip() != "":
        failures.append("output after the hand-off: %r" % after[:200])

    if a.halt_ip and halted_seen:
        lo, hi = (int(x, 0) for x in a.halt_ip.split(":"))
        m = re.search(r"\b[ER]IP=([0-9a-fA-F]+)", regs)
        ip = int(m.group(1), 16) if m else -1
        if not lo <= ip < hi:
            failures.append("halted at 0x%x, outside [0x%x, 0x%x)" % (ip, lo, hi))
    for rx in a.expect:
        if not re.search(rx, serial, re.M):
            failures.append("serial lacks /%s/" % rx)
    for rx in a.reject:
        if re.search(rx, serial, re.M):
            failures.append("serial has rejected /%s/" % rx)
    tk = {}
    for m in re.finditer(r"^TK ([^:\n]+): ?(.*)$", after, re.M):
        tk[m.group(1).strip()] = m.group(2).strip()
    for kv in a.tk:
        k, _, v = kv.partition("=")
        if k not in tk:
            failures.append("test kernel reported no %r" % k)
        elif tk[k] != v:
            failures.append("TK %s: %r, want %r" % (k, tk[k], v))
    screen = None if vga_rows is None else "\n".join(r.rstrip() for r in vga_rows)
    for text in a.vga:
        if screen is None:
            failures.append("VGA screen not read (needs a halt) for %r" % text)
        elif not re.search(text, screen, re.M):
            failures.append("VGA screen lacks /%s/" % text)

    for text in a.vga_reject:
        if screen is None:
            failures.append("VGA screen not read (needs a halt) for rejected %r" % text)
        elif re.search(text, screen, re.M):
            failures.append("VGA screen has rejected /%s/" % text)

    elapsed = time.time() - start
    sys.stdout.write("---- serial (%s) ----\n%s\n" % (serial_path, serial[-4000:]))
    if vga_rows is not None:
        sys.stdout.write("---- VGA ----\n%s\n" % "\n".join(r.rstrip() for r in vga_rows if r.strip()))
    if failures:
        sys.stdout.write("FAIL %s (%.1fs):\n  %s\n" % (a.name, elapsed, "\n  ".join(failures)))
        sys.stdout.write("qemu log: %s\n" % log_path)
        return 1
    sys.stdout.write("PASS %s (%.1fs)\n" % (a.name, elapsed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
