#!/usr/bin/env python3
"""QEMU acceptance cases for the real-mode setup.

Builds a small image from setup.bin and a 32-bit probe payload (the stand-in
for the 32-bit entry), boots it with QEMU's own loader (-kernel, SeaBIOS) and
checks what the setup handed over: the probe dumps the registers and the page
at ESI on COM1. SeaBIOS mirrors every BIOS teletype character to COM2
("sercon"), which shows the setup's own messages even when it halts.

Usage: rm_qemu.py --case NAME --setup-bin F --setup-elf F --probe-bin F
"""
import argparse
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HDR = 0x1f1
PM_START = 0x5000


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def symbols(elf):
    out = subprocess.run(["nm", elf], check=True, capture_output=True, text=True).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms[parts[2]] = int(parts[0], 16)
    return syms


def build_image(setup_bin, setup_elf, probe_bin, path, variant=None):
    setup = bytearray(open(setup_bin, "rb").read())
    probe = bytearray(open(probe_bin, "rb").read())
    probe += b"\0" * (-len(probe) % 16)
    syms = symbols(setup_elf)
    struct.pack_into("<I", setup, HDR + 0x03, len(probe) // 16)  # syssize
    ver = b"6.7.8.2-veltrisano_05032024 (test@probe) #1 SMP PREEMPT_DYNAMIC probe"
    off = syms["rm_kernel_version"]
    setup[off:off + len(ver) + 1] = ver + b"\0"
    if variant == "badsig":
        sig = syms["rm_setup_signature"]
        assert setup[sig:sig + 4] == struct.pack("<I", 0x5a5aaa55)
        setup[sig] ^= 0xff
    with open(path, "wb") as f:
        f.write(setup + probe)
    return bytes(setup)


class Run:
    def __init__(self, work, image, mem="128M", append="", cpu=None, disks=(), timeout=60,
                 wait_text=None):
        self.work = work
        self.com1 = os.path.join(work, "com1.txt")
        self.com2 = os.path.join(work, "com2.txt")
        port = os.path.join(work, "sercon.bin")
        with open(port, "wb") as f:
            f.write(b"\xf8\x02")
        cmd = ["qemu-system-x86_64", "-nodefaults", "-vga", "std", "-display", "none",
               "-no-reboot", "-m", mem, "-kernel", image, "-append", append,
               "-serial", "file:" + self.com1, "-serial", "file:" + self.com2,
               "-fw_cfg", "name=etc/sercon-port,file=" + port,
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
        if cpu:
            cmd += ["-cpu", cpu]
        for d in disks:
            cmd += ["-drive", "file=%s,format=raw,if=ide" % d]
        self.cmd = cmd
        start = time.time()
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.status = None
        while time.time() - start < timeout:
            if p.poll() is not None:
                self.status = p.returncode
                break
            if wait_text and wait_text in self.text(self.com2):
                time.sleep(0.5)  # let the rest of the line through
                break
            time.sleep(0.1)
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.qemu_out = p.stdout.read().decode(errors="replace")

    @staticmethod
    def text(path):
        try:
            return open(path, "rb").read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def com1_text(self):
        return self.text(self.com1)

    def com2_text(self):
        return self.text(self.com2)

    def probe(self):
        t = self.com1_text()
        if self.status != 99 or "PROBE END" not in t:
            fail("probe did not run to the end (status %s)\nCOM1:\n%s\nCOM2:\n%s\n%s" %
                 (self.status, t[-2000:], self.com2_text()[-2000:], self.qemu_out))
        lines = {}
        for line in t.splitlines():
            m = re.match(r"^(REGS|PAGE|GDT|STACK) ([0-9a-f]*)$", line)
            if m:
                lines[m.group(1)] = bytes.fromhex(m.group(2))
        return Probe(lines, t)


class Probe:
    def __init__(self, lines, text):
        self.text = text
        r = lines["REGS"]
        (self.eax, self.ebx, self.ecx, self.edx, self.esi, self.edi, self.ebp, self.esp,
         self.eflags, self.cr0) = struct.unpack_from("<10I", r, 0)
        (self.cs, self.ds, self.es, self.fs, self.gs, self.ss, self.tr,
         self.ldtr) = struct.unpack_from("<8H", r, 40)
        self.gdt_limit, self.gdt_base = struct.unpack_from("<HI", r, 56)
        self.idt_limit, self.idt_base = struct.unpack_from("<HI", r, 62)
        self.page = lines["PAGE"]
        self.gdt = lines["GDT"]

    def u8(self, off):
        return self.page[off]

    def u16(self, off):
        return struct.unpack_from("<H", self.page, off)[0]

    def u32(self, off):
        return struct.unpack_from("<I", self.page, off)[0]

    def e820(self):
        n = self.page[0x1e8]
        return [struct.unpack_from("<QQI", self.page, 0x2d0 + 20 * i) for i in range(n)]

    def edd(self):
        n = self.page[0x1e9]
        return [self.page[0xd00 + 82 * i:0xd00 + 82 * (i + 1)] for i in range(n)]


def expect(cond, msg):
    if not cond:
        fail(msg)


GDT = bytes.fromhex("0000000000000000" "0000000000000000" "ffff0000009bcf00"
                    "ffff00000093cf00" "6700001000890000")
# The TSS descriptor is marked busy by LTR.
GDT_AFTER_LTR = GDT[:37] + bytes([0x8b]) + GDT[38:]


def check_handover(p, image_setup, setup_elf, mem_bytes):
    syms = symbols(setup_elf)
    seg_base = 0x10000  # QEMU's loader: DS = 0x1000
    expect(p.esi == seg_base + syms["rm_g"], "ESI %#x is not the page" % p.esi)
    expect(p.eax == 0x100000, "EAX %#x is not code32_start" % p.eax)
    expect((p.ebx, p.ecx, p.edx, p.ebp, p.edi) == (0, 0, 0, 0, 0), "scratch registers not zero")
    expect(p.cs == 0x10 and all(s == 0x18 for s in (p.ds, p.es, p.fs, p.gs, p.ss)),
           "segments %s" % [hex(x) for x in (p.cs, p.ds, p.es, p.fs, p.gs, p.ss)])
    expect(p.tr == 0x20 and p.ldtr == 0, "TR %#x LDTR %#x" % (p.tr, p.ldtr))
    expect(not (p.eflags & 0x200), "interrupts enabled at the jump")
    expect(p.cr0 & 1 and not (p.cr0 & 0x80000000), "CR0 %#x" % p.cr0)
    expect(p.idt_limit == 0, "IDT limit %#x" % p.idt_limit)
    expect(p.gdt_limit == 0x27 and p.gdt_base == seg_base + syms["rm_gdt"], "GDTR")
    expect(p.gdt == GDT_AFTER_LTR, "GDT bytes %s" % p.gdt.hex())
    expect(seg_base < p.esp < seg_base + 0x10000, "ESP %#x not linear in the segment" % p.esp)
    # The header copy: the image's bytes, except what the loader owns.
    hdr = p.page[HDR:HDR + 123]
    expect(hdr[0x11:0x15] == b"HdrS", "no header signature in the page")
    loader_owned = set()
    for off, size in ((0x09, 2), (0x1f, 1), (0x20, 1), (0x23, 4), (0x27, 4), (0x2b, 4),
                      (0x33, 2), (0x35, 1), (0x36, 1), (0x37, 4), (0x5f, 8)):
        loader_owned.update(range(off, off + size))
    for i in range(123):
        if i not in loader_owned:
            expect(hdr[i] == image_setup[HDR + i],
                   "header byte %#x differs: %#x vs %#x" % (i, hdr[i], image_setup[HDR + i]))
    expect(p.u8(HDR + 0x20) & 0x80, "QEMU's loader sets the heap flag")


def check_memory(p, mem_bytes):
    rows = p.e820()
    expect(len(rows) >= 3, "too few E820 rows: %s" % rows)
    ram = [(a, s) for a, s, t in rows if t == 1]
    total = sum(s for a, s in ram)
    # SeaBIOS keeps a little low memory and a few pages at the top of RAM.
    expect(mem_bytes - 0x200000 <= total <= mem_bytes, "RAM rows sum to %#x" % total)
    expect(any(a == 0 for a, s in ram), "no RAM row at 0")
    expect(any(a == 0x100000 for a, s in ram), "no RAM row at 1 MiB")
    prev_end = 0
    for a, s, t in sorted(rows):
        expect(a >= prev_end, "overlapping rows %s" % rows)
        prev_end = a + s
    high = [(a, s) for a, s in ram if a == 0x100000][0]
    alt = p.u32(0x1e0)
    below_4g_end = high[0] + high[1]
    # E801: KiB above 1 MiB, in 64 KiB steps above 16 MiB.
    expect(abs(alt * 1024 + 0x100000 - min(below_4g_end, 0x100000000)) <= 0x10000 or
           alt == 0x3c00 + 0xffff * 64,
           "alt_mem_k %d disagrees with the map (%#x)" % (alt, below_4g_end))
    if mem_bytes > 0xc0000000:
        expect(any(a == 0x100000000 for a, s in ram), "no RAM row above 4 GiB")
    return rows


CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def probe_image(a, variant=None):
    """Builds the setup with the probe in the work folder: (path, setup bytes)."""
    img = os.path.join(a.work, "img")
    return img, build_image(a.setup_bin, a.setup_elf, a.probe_bin, img, variant)


def probe_boot(a, append, **run_args):
    """Boots the probe image with the given kernel command line."""
    img, _ = probe_image(a)
    return Run(a.work, img, append=append, **run_args)


def expect_setup_halted(r):
    expect(r.status is None, "QEMU exited (%s): the setup did not halt" % r.status)


def expect_no_probe(r):
    expect("PROBE" not in r.com1_text(), "probe ran")


def mem_case(a, mem, mem_bytes):
    img, setup = probe_image(a)
    r = Run(a.work, img, mem=mem, append="quiet")
    p = r.probe()
    check_handover(p, setup, a.setup_elf, mem_bytes)
    rows = check_memory(p, mem_bytes)
    print("e820: " + ", ".join("%#x+%#x:%d" % row for row in rows))
    print("alt_mem_k: %d" % p.u32(0x1e0))


@case
def boot_128m(a):
    mem_case(a, "128M", 128 << 20)


@case
def boot_2g(a):
    mem_case(a, "2G", 2 << 30)


@case
def boot_6g(a):
    mem_case(a, "6G", 6 << 30)


def make_disk(work, name, with_sig, sig_word):
    path = os.path.join(work, name)
    sector = bytearray(512)
    struct.pack_into("<I", sector, 0x1b8, sig_word)
    if with_sig:
        sector[510:512] = b"\x55\xaa"
    with open(path, "wb") as f:
        f.write(sector + bytes(1024 * 1024 - 512))
    return path


def edd_boot(a, append):
    """Boots the probe image with one signed 1 MiB disk."""
    disk = make_disk(a.work, "disk0.raw", True, 0x12345678)
    return probe_boot(a, append, disks=[disk])


@case
def edd_disk(a):
    r = edd_boot(a, "earlyprintk=serial")
    p = r.probe()
    edd = p.edd()
    expect(len(edd) == 1, "%d EDD records" % len(edd))
    rec = edd[0]
    dev, ver = rec[0], rec[1]
    nsect = struct.unpack_from("<Q", rec, 8 + 16)[0]
    bps = struct.unpack_from("<H", rec, 8 + 24)[0]
    expect(dev == 0x80 and ver != 0, "device %#x version %#x" % (dev, ver))
    expect(nsect == 2048 and bps == 512, "sectors %d, bytes per sector %d" % (nsect, bps))
    expect(p.u8(0x1ea) == 1 and p.u32(0x290) == 0x12345678,
           "MBR signature %d %#x" % (p.u8(0x1ea), p.u32(0x290)))
    # No command-line words: "quiet" counts as absent, so the message shows.
    expect(p.text.startswith("Probing EDD (edd=off to disable)... ok\r\nPROBE BEGIN"),
           "EDD message missing: %r" % p.text[:100])


@case
def edd_off(a):
    r = edd_boot(a, "edd=off")
    p = r.probe()
    expect(p.u8(0x1e9) == 0 and p.u8(0x1ea) == 0 and p.u32(0x290) == 0, "EDD fields filled")
    expect("Probing EDD" not in r.com2_text(), "EDD message with edd=off")


@case
def edd_skipmbr(a):
    r = edd_boot(a, "edd=skipmbr quiet")
    p = r.probe()
    expect(p.u8(0x1e9) == 1 and p.u8(0x1ea) == 0 and p.u32(0x290) == 0, "MBR read with skipmbr")
    expect("Probing EDD" not in r.com2_text(), "EDD message with quiet")


@case
def opt_debug_earlyprintk(a):
    r = probe_boot(a, "debug earlyprintk=serial,ttyS0,115200")
    p = r.probe()
    head = p.text.split("PROBE BEGIN")[0]
    expect(head.startswith("early console in setup code\r\n"), "COM1 mirror: %r" % head)
    expect("Probing EDD (edd=off to disable)... ok\r\n" in head, "COM1 mirror lacks EDD: %r" % head)
    expect("early console in setup code" in r.com2_text(), "BIOS output lacks the debug line")


@case
def opt_quiet(a):
    r = probe_boot(a, "quiet earlyprintk=serial")
    p = r.probe()
    head = p.text.split("PROBE BEGIN")[0]
    expect(head == "", "quiet boot still printed %r" % head)


@case
def opt_console_ttys0(a):
    # console=ttyS0,... names no I/O port: the setup sets no serial console
    # up and its output goes to the BIOS only.
    r = probe_boot(a, "debug console=ttyS0,9600")
    p = r.probe()
    expect(p.text.split("PROBE BEGIN")[0] == "", "COM1 got setup output")
    expect("early console in setup code" in r.com2_text(), "BIOS output lacks the debug line")


@case
def opt_console_uart(a):
    r = probe_boot(a, "debug console=uart8250,io,0x3f8,9600")
    p = r.probe()
    expect(p.text.startswith("early console in setup code\r\n"), "COM1: %r" % p.text[:80])


def refusal(a, cpu, expected):
    r = probe_boot(a, "quiet", cpu=cpu, timeout=30, wait_text="appropriate for your CPU.")
    t = r.com2_text()
    expect_setup_halted(r)
    expect(expected in t, "expected %r in BIOS output, got %r" % (expected, t[-600:]))
    expect("Unable to boot - please use a kernel appropriate for your CPU." in t, "no final line")
    expect_no_probe(r)


@case
def cpu_no_lm(a):
    refusal(a, "qemu64,-lm", "This kernel requires an x86-64 CPU, but only detected an i686 CPU.")


@case
def cpu_486(a):
    refusal(a, "486", "This kernel requires an x86-64 CPU, but only detected an i486 CPU.")


@case
def cpu_no_sse2_intel(a):
    refusal(a, "qemu64,-sse2,-cx8,vendor=GenuineIntel",
            "This kernel requires the following features not present on the CPU:\r\ncx8 sse2 \r\n")


@case
def cpu_amd_fixup(a):
    # The default model reports AuthenticAMD: the fix-up clears the MSR bit,
    # reads CPUID again, and on QEMU SSE2 stays hidden.
    refusal(a, "qemu64,-sse2",
            "This kernel requires the following features not present on the CPU:\r\nsse2 \r\n")


@case
def bad_signature(a):
    img, _ = probe_image(a, variant="badsig")
    r = Run(a.work, img, append="", timeout=30, wait_text="No setup signature found...")
    t = r.com2_text()
    expect_setup_halted(r)
    # sercon may place the bell a little out of order
    expect("\x07" in t and "No setup signature found...\r\n" in t, "BIOS output %r" % t[-300:])
    expect_no_probe(r)


def require_image_with_setup(a):
    """The boot image is built with this setup: anything else is a build fault."""
    if not a.bootimage or not os.path.exists(a.bootimage):
        fail("no boot image at %s" % a.bootimage)
    img = open(a.bootimage, "rb").read(0x4000)
    code = open(a.setup_bin, "rb").read(0x4000)
    if img[0x26c:] != code[0x26c:]:
        fail("the boot image carries another real-mode part than %s" % a.setup_bin)


@case
def testldr(a):
    """The test loader's real-mode road (rm=<flags>) into the full image,
    judged by the end-to-end runner."""
    require_image_with_setup(a)
    cmd = [sys.executable, a.qemu_case, "--name", a.name, "--qemu", shutil.which("qemu-system-x86_64"),
           "--loader", a.loader, "--image", a.bootimage, "--outdir", a.work, "--timeout", "60",
           "--loader-opts", a.loader_opts, "--cmdline", a.cmdline]
    cmd += ["--expect=" + e for e in a.expect] + ["--reject=" + r for r in a.reject]
    r = subprocess.run(cmd)
    if r.returncode != 0:
        fail("end-to-end runner failed (%d)" % r.returncode)


@case
def bootimage(a):
    """The full image through QEMU's loader: the test kernel must pass, and the
    E820 rows it reports must be the ones the setup reads from SeaBIOS."""
    require_image_with_setup(a)
    mem_bytes = int(a.memory[:-1]) << {"M": 20, "G": 30}[a.memory[-1]]
    r = Run(a.work, a.bootimage, mem=a.memory, append="quiet", timeout=90)
    t = r.com1_text()
    expect(r.status == 99 and re.search(r"^TK PASS\r?$", t, re.M),
           "no TK PASS (status %s):\n%s" % (r.status, t[-3000:]))
    rows = []
    for m in re.finditer(r"^TK e820: (\d+) (0x[0-9a-f]+) (0x[0-9a-f]+) (\d+)\r?$", t, re.M):
        rows.append((int(m.group(2), 16), int(m.group(3), 16), int(m.group(4))))
    # The same machine with the probe shows what the setup read.
    img = os.path.join(a.work, "probe-img")
    build_image(a.setup_bin, a.setup_elf, a.probe_bin, img)
    os.makedirs(os.path.join(a.work, "probe"), exist_ok=True)
    p = Run(os.path.join(a.work, "probe"), img, mem=a.memory, append="quiet").probe()
    expect(rows == p.e820(), "kernel rows %s != setup rows %s" % (rows, p.e820()))
    check_memory(p, mem_bytes)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--memory", default="128M")
    ap.add_argument("--bootimage")
    ap.add_argument("--name", default="rm")
    ap.add_argument("--qemu-case")
    ap.add_argument("--loader")
    ap.add_argument("--loader-opts", default="")
    ap.add_argument("--cmdline", default="")
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--reject", action="append", default=[])
    ap.add_argument("--case", required=True, choices=sorted(CASES))
    ap.add_argument("--setup-bin", required=True)
    ap.add_argument("--setup-elf", required=True)
    ap.add_argument("--probe-bin", required=True)
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    a.work = tempfile.mkdtemp(prefix="rm-%s-" % a.case)
    try:
        CASES[a.case](a)
    finally:
        if not a.keep:
            shutil.rmtree(a.work, ignore_errors=True)
        else:
            print("kept " + a.work)
    print("PASS " + a.case)


if __name__ == "__main__":
    main()
