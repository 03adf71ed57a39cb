#!/usr/bin/env python3
"""QEMU cases for the setup's video mode selection.

Boots setup.bin plus the 32-bit probe payload (tests/boot/setup) with QEMU's own
loader (-kernel, SeaBIOS) on the standard VGA or the Cirrus card, with a
`vga=` request on the command line. The menu is driven with QMP send-key and
read from the VGA text buffer (QMP pmemsave); SeaBIOS mirrors the teletype
output to COM2. The probe dumps the boot_params page on COM1, where the
screen_info the setup filled is checked. The probe halts after its dump
(no isa-debug-exit device here), so the final text screen can still be read.

Usage: video_qemu.py --case NAME --vga std|cirrus --setup-bin F --setup-elf F --probe-bin F
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from rm_qemu import Probe, build_image  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "qemu"))
from qemu_case import Qmp as _Qmp  # noqa: E402


def Qmp(path, deadline):
    # The video cases wait on slow BIOS mode switches: a longer reply timeout.
    return _Qmp(path, deadline, timeout=20)

PROMPT = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec"
ENTRY = 'Enter a video mode or "scan" to scan for additional modes: '
HEADING = "Mode: Resolution:  Type: "
SI = 0x000  # screen_info in the page
VID_MODE = 0x1f1 + 0x09
EDID = 0x140


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def expect(cond, msg):
    if not cond:
        fail(msg)


QCODE = {" ": "spc", "\r": "ret", "\b": "backspace"}
MACHINES = []


class Machine:
    def __init__(self, work, image, vga, append):
        self.work = work
        self.vga = vga
        self.com1 = os.path.join(work, "com1.txt")
        self.com2 = os.path.join(work, "com2.txt")
        self.qmp_path = os.path.join(work, "qmp.sock")
        port = os.path.join(work, "sercon.bin")
        with open(port, "wb") as f:
            f.write(b"\xf8\x02")
        cmd = [shutil.which("qemu-system-x86_64") or "qemu-system-x86_64",
               "-nodefaults", "-vga", vga, "-display", "none", "-no-reboot", "-m", "128M",
               "-kernel", image, "-append", append,
               "-serial", "file:" + self.com1, "-serial", "file:" + self.com2,
               "-fw_cfg", "name=etc/sercon-port,file=" + port,
               "-qmp", "unix:%s,server=on,wait=off" % self.qmp_path]
        self.p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        MACHINES.append(self)
        self.qmp = Qmp(self.qmp_path, time.time() + 20)

    @staticmethod
    def _text(path):
        try:
            with open(path, "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def com1_text(self):
        return self._text(self.com1)

    def com2_text(self):
        return self._text(self.com2)

    def wait(self, what, text_fn, count=1, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text_fn().count(what) >= count:
                time.sleep(0.3)  # let the line finish
                return
            if self.p.poll() is not None:
                break
            time.sleep(0.1)
        fail("waited for %r (x%d): status %s\nCOM2:\n%s\nCOM1:\n%s" %
             (what, count, self.p.poll(), self.com2_text()[-3000:], self.com1_text()[-1500:]))

    def keys(self, text):
        for ch in text:
            code = QCODE.get(ch, ch.lower())
            self.qmp.cmd("send-key", keys=[{"type": "qcode", "data": code}])
            time.sleep(0.15)

    def memory(self, addr, size):
        path = os.path.join(self.work, "mem-%x-%d.bin" % (addr, time.time_ns()))
        self.qmp.cmd("pmemsave", val=addr, size=size, filename=path)
        with open(path, "rb") as f:
            return f.read()

    def screen(self, rows=25, cols=80):
        return self.memory(0xb8000, rows * cols * 2)

    def bar0(self):
        for bus in self.qmp.cmd("query-pci"):
            for dev in bus["devices"]:
                if dev["class_info"]["class"] == 0x0300:
                    for bar in dev["regions"]:
                        if bar["bar"] == 0:
                            return bar["address"]
        return None

    def probe(self):
        self.wait("PROBE END", self.com1_text, timeout=60)
        lines = {}
        for line in self.com1_text().splitlines():
            m = re.match(r"^(REGS|PAGE|GDT|STACK) ([0-9a-f]*)$", line)
            if m:
                lines[m.group(1)] = bytes.fromhex(m.group(2))
        return Probe(lines, self.com1_text())

    def close(self):
        if self.p.poll() is not None:
            return
        try:
            self.qmp.cmd("quit")
        except Exception:
            pass
        try:
            self.p.wait(5)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


def rows_of(raw, cols=80):
    chars = raw[0::2]
    return ["".join(chr(c) if 32 <= c < 127 else " " for c in chars[i:i + cols])
            for i in range(0, len(chars), cols)]


def cells(raw):
    return list(struct.unpack("<%dH" % (len(raw) // 2), raw))


class ScreenInfo:
    def __init__(self, p):
        pg = p.page
        (self.orig_x, self.orig_y, _, self.page_, self.mode, self.cols, self.flags, _,
         self.ega_bx, _, self.lines, self.is_vga, self.points, self.lfb_width, self.lfb_height,
         self.lfb_depth, self.lfb_base, self.lfb_size, _, _, self.linelength) = \
            struct.unpack_from("<BBHHBBBBHHBBHHHHIIHHH", pg, SI)
        self.colour = tuple(pg[SI + 38:SI + 46])
        self.vesapm_seg, self.vesapm_off, self.pages, self.vesa_attributes = \
            struct.unpack_from("<HHHH", pg, SI + 46)
        self.vid_mode = struct.unpack_from("<H", pg, VID_MODE)[0]
        self.edid = pg[EDID:EDID + 128]

    def __repr__(self):
        return repr(self.__dict__)


def menu_entries(screen_rows):
    """(key, mode number, resolution, type) of every listed mode on the screen."""
    out = []
    pat = re.compile(r"(.) ([0-9A-F]{3}) ([ 0-9]{4})x(\S+)\s+(VGA|VESA|BIOS|EGA|CGA/MDA/HGC)")
    for row in screen_rows:
        for m in pat.finditer(row):
            out.append((m.group(1), int(m.group(2), 16), int(m.group(3)), m.group(4), m.group(5)))
    return out


VGA_LIST = [(0xf00, 25), (0xf01, 50), (0xf02, 43), (0xf03, 28), (0xf05, 30), (0xf06, 34), (0xf07, 60)]


def check_text(si, vid_mode, lines, points):
    expect(si.vid_mode == vid_mode, "vid_mode %#x, expected %#x" % (si.vid_mode, vid_mode))
    expect(si.is_vga == 1, "orig_video_isVGA %#x" % si.is_vga)
    expect(si.mode == 3 and si.cols == 80, "mode %#x cols %d" % (si.mode, si.cols))
    expect(si.lines == lines, "lines %d, expected %d" % (si.lines, lines))
    expect(si.points == points, "points %d, expected %d" % (si.points, points))
    expect(si.ega_bx & 0xff != 0x10, "EGA information missing: %#x" % si.ega_bx)


# What QEMU's cards offer: the standard VGA's BIOS reads an EDID block through
# VBE/DDC, the Cirrus BIOS has none; their video memory sizes.
CARD = {"std": {"edid": True, "vram": 16 << 20}, "cirrus": {"edid": False, "vram": 4 << 20}}


def check_edid(si, vga):
    e = si.edid
    if CARD[vga]["edid"]:
        expect(e[:8] == bytes.fromhex("00ffffffffffff00") and sum(e) % 256 == 0,
               "edid_info is no EDID block: %s" % e[:16].hex())
    else:
        expect(e == b"\x13" * 128, "edid_info is not the 0x13 fill: %s" % e[:16].hex())


def check_graphics(si, m, width, height, depth):
    expect(si.is_vga == 0x23, "orig_video_isVGA %#x, expected 0x23" % si.is_vga)
    expect((si.lfb_width, si.lfb_height, si.lfb_depth) == (width, height, depth),
           "lfb %dx%dx%d" % (si.lfb_width, si.lfb_height, si.lfb_depth))
    bpp = (depth + 7) // 8
    expect(si.linelength >= width * bpp, "linelength %d" % si.linelength)
    expect(si.lfb_base == m.bar0(), "lfb_base %#x, BAR0 %#x" % (si.lfb_base, m.bar0() or 0))
    expect(si.lfb_size * 65536 == CARD[m.vga]["vram"], "lfb_size %d" % si.lfb_size)
    expect(si.vesa_attributes & 0x99 == 0x99, "attributes %#x" % si.vesa_attributes)
    if depth == 32 or depth == 24:
        expect(si.colour[0::2] == (8, 8, 8, 0 if depth == 24 else si.colour[6]),
               "colour sizes %s" % (si.colour,))
        expect(si.colour[1::2][:3] == (16, 8, 0), "colour positions %s" % (si.colour,))
    elif depth == 16:
        expect(si.colour[:6] == (5, 11, 6, 5, 5, 0), "colour %s" % (si.colour,))
    elif depth == 8:
        # A palette mode: every size is the DAC width, every position 0.
        expect(si.colour[0] in (6, 8) and si.colour == (si.colour[0], 0) * 4, "colour %s" % (si.colour,))


class Page:
    def __init__(self, page):
        self.page = page


def require_image_with_setup(a):
    """The boot image is built with this setup: anything else is a build fault."""
    if not os.path.exists(a.bootimage):
        fail("no boot image at %s" % a.bootimage)
    with open(a.bootimage, "rb") as f:
        img = f.read(0x4000)
    with open(a.setup_bin, "rb") as f:
        code = f.read(0x4000)
    if img[0x26c:] != code[0x26c:]:
        fail("the boot image carries another real-mode part than %s" % a.setup_bin)


class Case:
    """One boot: the setup with the probe payload, or with --bootimage the
    whole image, whose test kernel reports on COM1 and then halts (no
    isa-debug-exit device), so its boot_params page is read from memory."""

    def __init__(self, a, append):
        self.a = a
        if a.bootimage:
            require_image_with_setup(a)
            img = a.bootimage
        else:
            img = os.path.join(a.work, "img")
            build_image(a.setup_bin, a.setup_elf, a.probe_bin, img)
        self.m = Machine(a.work, img, a.vga, append + " quiet")

    def finish(self):
        if not self.a.bootimage:
            return ScreenInfo(self.m.probe())
        m = self.m
        deadline = time.time() + 90
        while time.time() < deadline and not re.search(r"^TK (PASS|FAIL)", m.com1_text(), re.M):
            if m.p.poll() is not None:
                break
            time.sleep(0.2)
        t = m.com1_text()
        expect(re.search(r"^TK PASS\r?$", t, re.M), "no TK PASS:\n%s" % t[-3000:])
        page = int(re.search(r"^TK page: (0x[0-9a-f]+)", t, re.M).group(1), 16)
        si = ScreenInfo(Page(m.memory(page, 4096)))
        cur = re.search(r"^TK screen_cursor: (\d+) (\d+)", t, re.M)
        expect(cur and (int(cur.group(1)), int(cur.group(2))) == (si.orig_x, si.orig_y),
               "the kernel reports cursor %s, the page holds %d %d" %
               (cur.groups() if cur else None, si.orig_x, si.orig_y))
        return si

    def listed(self, n):
        """The n-th list drawn, from the BIOS output mirror: entries, and a
        check that the VGA text screen shows the list's last lines."""
        com2 = self.m.com2_text()
        parts = com2.split(ENTRY)
        expect(len(parts) >= n + 1, "list %d not drawn" % n)
        block = parts[n - 1].split(HEADING)[-1]
        # With more than 19 modes the heading stands three times on one line.
        lines = [l for l in block.replace(HEADING, "").split("\r\n") if l.strip()]
        entries = menu_entries(lines)
        per_line = 3 if len(entries) > 19 else 1
        expect(HEADING * per_line + "\r\n" in parts[n - 1],
               "heading not shown %d times" % per_line)
        expect(sum(len(menu_entries([l])) for l in lines) == len(entries), "entries")
        expect(all(len(menu_entries([l])) == per_line for l in lines[:-1]),
               "not %d entries a line: %s" % (per_line, lines))
        rows = [r.rstrip() for r in rows_of(self.m.screen())]
        at = max(i for i, r in enumerate(rows) if r.startswith(ENTRY.rstrip()))
        shown = [r for r in rows[:at]]
        tail = [l.rstrip() for l in lines][-min(len(lines), at):]
        expect(shown[len(shown) - len(tail):] == tail,
               "VGA screen differs from the list:\n%s\n--\n%s" % ("\n".join(shown), "\n".join(tail)))
        return entries


def run_case(a):
    name = a.case
    if name == "normal":
        c = Case(a, "vga=normal")
        si = c.finish()
        check_text(si, 0xffff, 25, 16)
        check_edid(si, a.vga)
        c.m.close()
    elif name == "ext":
        # The boot screen (SeaBIOS's lines) survives the switch to 80x50.
        c = Case(a, "vga=ext")
        si = c.finish()
        check_text(si, 0xfffe, 50, 8)
        raw = c.m.screen(50)
        rows = rows_of(raw)
        text = "\n".join(rows[:25])
        expect("SeaBIOS" in text, "the boot screen was not restored:\n%s" % text)
        expect(all(v == 0x0720 for v in cells(raw)[25 * 80:]), "rows 26-50 not blank")
        expect(si.orig_y < 25, "cursor row %d" % si.orig_y)
        c.m.close()
    elif name == "vesa":
        c = Case(a, "vga=0x%x" % (0x200 + a.vbe_mode))
        si = c.finish()
        expect(si.vid_mode == 0x200 + a.vbe_mode, "vid_mode %#x" % si.vid_mode)
        check_graphics(si, c.m, a.width, a.height, a.depth)
        check_edid(si, a.vga)
        c.m.close()
    elif name == "invalid":
        c = Case(a, "vga=0x1234")
        c.m.wait(PROMPT + "\r\n", c.m.com2_text)
        before = rows_of(c.m.screen())
        com2 = c.m.com2_text()
        expect("Undefined video mode number: 1234\r\n" in com2, "no message: %r" % com2[-500:])
        cut = next(i for i, r in enumerate(before) if r.startswith("Undefined video mode number: 1234"))
        c.m.keys("\r")
        c.m.wait(ENTRY, c.m.com2_text)
        c.m.keys("1\r")  # menu position 1: 80x50
        si = c.finish()
        check_text(si, 0x0001, 50, 8)
        after = rows_of(c.m.screen(50))
        # Everything above the setup's first line is as it was before.
        expect(cut > 0 and after[:cut] == before[:cut],
               "rows above %d differ:\n%s\n--\n%s" % (cut, "\n".join(before[:cut]), "\n".join(after[:cut])))
        expect(si.orig_y == cut and si.orig_x == 0, "cursor %d,%d (saved row %d)" % (si.orig_x, si.orig_y, cut))
        c.m.close()
    elif name in ("ask_choice", "ask_scan"):
        c = Case(a, "vga=ask")
        c.m.wait(PROMPT + "\r\n", c.m.com2_text)
        c.m.keys("\r")
        c.m.wait(ENTRY, c.m.com2_text)
        entries = c.listed(1)
        # The VGA card's modes first, in their order, keys from 0.
        got_vga = [(e[1], e[3]) for e in entries[:7]]
        expect(got_vga == [(n, str(r)) for n, r in VGA_LIST], "VGA entries %s" % (entries[:7],))
        expect(all(e[4] == "VGA" and e[2] == 80 for e in entries[:7]), "VGA card entries %s" % (entries[:7],))
        keys = [e[0] for e in entries]
        want_keys = list("0123456789abcdefghijklmnopqrstuvwxyz")[:len(entries)]
        want_keys += [" "] * (len(entries) - len(want_keys))
        expect(keys == want_keys, "keys %s" % keys)
        vesa = [e for e in entries if e[4] == "VESA"]
        expect(len(vesa) >= 3 and all(0x200 <= e[1] < 0x400 for e in vesa), "VESA entries %s" % (vesa,))
        expect(entries[7:7 + len(vesa)] == vesa, "VESA entries not right after VGA")
        if name == "ask_scan":
            c.m.keys("scan\r")
            c.m.wait(ENTRY, c.m.com2_text, count=2)
            again = c.listed(2)
            expect(again[:len(entries)] == entries, "list after scan %s" % (again,))
            bios = [e for e in again if e[4] == "BIOS"]
            print("after scan: %d entries, BIOS %s" % (len(again), bios))
            c.m.keys("f07\r")
            si = c.finish()
            check_text(si, 0x0f07, 60, 8)
        else:
            # Choose the 16-bit 640x480 mode by its menu key.
            want = [e for e in vesa if e[2] == 640 and e[3] == "480x16"]
            expect(want, "no 640x480x16 mode listed: %s" % (vesa,))
            key, number = want[0][0], want[0][1]
            c.m.keys(key + "\r")
            si = c.finish()
            pos = int(key, 36)
            expect(si.vid_mode == pos, "vid_mode %#x, expected the position %#x" % (si.vid_mode, pos))
            check_graphics(si, c.m, 640, 480, 16)
            print("chose %s = mode %#x" % (key, number))
        check_edid(si, a.vga)
        c.m.close()
    elif name == "ask_timeout":
        c = Case(a, "vga=ask")
        c.m.wait(PROMPT + "\r\n", c.m.com2_text)
        t0 = time.time()
        si = c.finish()
        took = time.time() - t0
        check_text(si, 0x0f04, 25, 16)
        expect(took >= 25, "the menu gave up after %.1f s" % took)
        c.m.close()
    elif name == "ask_space":
        # A wrong key rings the bell and the menu waits on; the blank then
        # answers at once. Without the blank taken, the 30-second timeout
        # would give the same mode, so the answer must come well before it.
        c = Case(a, "vga=ask")
        c.m.wait(PROMPT + "\r\n", c.m.com2_text)
        mark = len(c.m.com2_text())
        t0 = time.time()
        c.m.keys("x")
        c.m.wait("\x07", lambda: c.m.com2_text()[mark:], timeout=10)
        c.m.keys(" ")
        si = c.finish()
        took = time.time() - t0
        check_text(si, 0x0f04, 25, 16)
        expect(took < 15, "the menu answered after %.1f s: the blank was not taken" % took)
        c.m.close()
    else:
        fail("unknown case " + name)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--case", required=True)
    ap.add_argument("--vga", default="std")
    ap.add_argument("--vbe-mode", type=lambda s: int(s, 0), default=0x112)
    ap.add_argument("--width", type=int, default=640)
    ap.add_argument("--height", type=int, default=480)
    ap.add_argument("--depth", type=int, default=24)
    ap.add_argument("--setup-bin", required=True)
    ap.add_argument("--setup-elf", required=True)
    ap.add_argument("--probe-bin", required=True)
    ap.add_argument("--bootimage", default=None,
                    help="boot the whole image (test kernel) instead of setup + probe")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    a.work = tempfile.mkdtemp(prefix="video-%s-%s-" % (a.case, a.vga))
    try:
        run_case(a)
    finally:
        for m in MACHINES:
            m.close()
        if not a.keep:
            shutil.rmtree(a.work, ignore_errors=True)
        else:
            print("kept " + a.work)
    print("PASS %s %s" % (a.case, a.vga))


if __name__ == "__main__":
    main()
