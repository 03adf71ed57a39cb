#!/usr/bin/env python3
"""Boot the image under OVMF (64-bit UEFI firmware) and judge the test kernel.

Roads:
  --road kernel  QEMU's -kernel/-append: OVMF starts the image as a UEFI
                 application with the -append text as its load options.
  --road esp     the image copied to an ESP image (mtools) as the default boot
                 file \\EFI\\BOOT\\BOOTX64.EFI; OVMF's boot manager starts it.
  --road app     an ESP whose default boot file is the application --app,
                 with the image beside it as \\KERNEL.EFI (the app loads it).
  --road shell   an ESP without a default boot file: the firmware's shell
                 runs its startup.nsh, which starts \\KERNEL.EFI with --cmdline
                 as arguments; --esp-ramdisk N adds a file of N pseudo-random
                 bytes (r0.img, r1.img, ...) per option, and the test kernel
                 must receive them concatenated.

A boot passes on the test kernel's "TK PASS" and QEMU exit status 99, with
every --tk KEY=VALUE reported. With --until REGEX the boot instead ends as
soon as the serial output matches it (a road that returns to the firmware,
which then goes on to its other boot options), and only --expect and
--reject judge it. --ramdisk N hands QEMU a ramdisk of N
pseudo-random bytes (-initrd, road kernel) and demands that the test kernel
received it byte for byte (ramdisk_size and its CRC-32). --tpm runs a
software TPM 2.0 (swtpm) for the boot; --tpm-digests then demands that the
event log handed over holds the initrd and load-option tagged events with the
SHA-256 digests of the ramdisk and of the load options (the 32-bit OVMF
starts -kernel through the handover entry, which has no load options to
measure: there only the initrd's). --boots N boots N times; --differ KEY demands
that KEY took more than one value over them, --same KEY exactly one. --sign KEY:CERT signs the image
(sbsign) first. Files carry the case name; the firmware variables are a
per-boot copy, so cases run in parallel.
"""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

OVMF_DIR = "/usr/share/OVMF"
ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][A-Za-z0-9]|\x1b=|\x1b>")


def make_esp(path, files):
    """A FAT image holding files ({ESP path: host path})."""
    subprocess.run(["dd", "if=/dev/zero", "of=" + path, "bs=1M", "count=64", "status=none"],
                   check=True)
    subprocess.run(["mformat", "-i", path, "-F", "::"], check=True)
    made = set()
    for dest, src in files.items():
        parts = dest.strip("/").split("/")
        for i in range(1, len(parts)):
            d = "::/" + "/".join(parts[:i])
            if d not in made:
                subprocess.run(["mmd", "-i", path, d], check=True)
                made.add(d)
        subprocess.run(["mcopy", "-i", path, src, "::/" + "/".join(parts)], check=True)


def boot_once(a, image, tmp, n):
    serial_path = os.path.join(a.outdir, "%s.%d.serial" % (a.name, n))
    log_path = os.path.join(a.outdir, "%s.%d.qemu.log" % (a.name, n))
    if os.path.exists(serial_path):
        os.unlink(serial_path)
    vars_copy = os.path.join(tmp, "vars%d.fd" % n)
    shutil.copyfile(os.path.join(OVMF_DIR, a.vars), vars_copy)
    machine = "q35,smm=on" if a.secure else "q35"
    cmd = [a.qemu, "-machine", machine, "-m", a.memory, "-display", "none", "-no-reboot",
           "-net", "none", "-serial", "file:" + serial_path, "-monitor", "none",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    if a.secure:
        cmd += ["-global", "driver=cfi.pflash01,property=secure,value=on"]
    cmd += ["-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + os.path.join(OVMF_DIR, a.code),
            "-drive", "if=pflash,format=raw,unit=1,file=" + vars_copy]
    swtpm = None
    if a.tpm:
        state = os.path.join(tmp, "tpm%d" % n)
        os.makedirs(state, exist_ok=True)
        sock = os.path.join(state, "sock")
        swtpm = subprocess.Popen(["swtpm", "socket", "--tpmstate", "dir=" + state, "--tpm2",
                                  "--ctrl", "type=unixio,path=" + sock],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(sock):
                break
            time.sleep(0.05)
        cmd += ["-chardev", "socket,id=chrtpm,path=" + sock,
                "-tpmdev", "emulator,id=tpm0,chardev=chrtpm", "-device", "tpm-tis,tpmdev=tpm0"]
    if a.road == "kernel":
        cmd += ["-kernel", image, "-append", a.cmdline]
        if a.ramdisk_file:
            cmd += ["-initrd", a.ramdisk_file]
    else:
        esp = os.path.join(tmp, "esp.img")
        if not os.path.exists(esp):
            if a.road == "esp":
                files = {"EFI/BOOT/BOOTX64.EFI": image}
            elif a.road == "shell":
                script = os.path.join(tmp, "startup.nsh")
                with open(script, "w") as f:
                    f.write("fs0:\r\n\\KERNEL.EFI %s\r\n" % a.cmdline)
                files = {"startup.nsh": script, "KERNEL.EFI": image}
                for i, path in enumerate(a.esp_files):
                    files["r%d.img" % i] = path
            else:
                boot = "BOOTIA32.EFI" if a.ia32 else "BOOTX64.EFI"
                files = {"EFI/BOOT/" + boot: a.app, "KERNEL.EFI": image}
            make_esp(esp, files)
        cmd += ["-drive", "format=raw,if=virtio,file=" + esp]
    if a.cpu:
        cmd += ["-cpu", a.cpu]
    cmd += a.qemu_arg
    with open(log_path, "w") as log:
        log.write(" ".join(cmd) + "\n")
        log.flush()
        proc = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT)
    def read_serial():
        try:
            with open(serial_path, "rb") as f:
                return ANSI.sub("", f.read().decode("latin-1")).replace("\r", "")
        except FileNotFoundError:
            return ""

    status = None
    deadline = time.time() + a.timeout
    while time.time() < deadline and proc.poll() is None:
        if a.until and re.search(a.until, read_serial(), re.M):
            break
        time.sleep(0.5)
    if proc.poll() is None:
        proc.kill()
    status = proc.wait()
    if swtpm:
        swtpm.kill()
        swtpm.wait()
    if a.until and not re.search(a.until, read_serial(), re.M):
        status = None
    return status, read_serial(), serial_path


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--name", required=True)
    ap.add_argument("--qemu", default="qemu-system-x86_64")
    ap.add_argument("--image", required=True)
    ap.add_argument("--road", choices=["kernel", "esp", "app", "shell"], default="kernel")
    ap.add_argument("--app", help="the UEFI application of --road app")
    ap.add_argument("--cmdline", default="", help="-append text (road kernel)")
    ap.add_argument("--code", default="OVMF_CODE_4M.fd")
    ap.add_argument("--vars", default="OVMF_VARS_4M.fd")
    ap.add_argument("--secure", action="store_true", help="SMM and secure pflash (Secure Boot builds)")
    ap.add_argument("--ia32", action="store_true",
                    help="the 32-bit OVMF (ovmf-ia32: its one code image needs SMM and secure"
                         " pflash; road app boots \\EFI\\BOOT\\BOOTIA32.EFI)")
    ap.add_argument("--sign", help="KEY:CERT: sign the image with sbsign first")
    ap.add_argument("--outdir", default=".")
    ap.add_argument("--timeout", type=float, default=90)
    ap.add_argument("--memory", default="512M")
    ap.add_argument("--cpu", default=None)
    ap.add_argument("--qemu-arg", action="append", default=[])
    ap.add_argument("--tk", action="append", default=[], help="KEY=VALUE the test kernel must report")
    ap.add_argument("--expect", action="append", default=[], help="regex that must appear on serial")
    ap.add_argument("--reject", action="append", default=[], help="regex that must not appear")
    ap.add_argument("--ramdisk", type=int, default=0, help="bytes of ramdisk to pass (-initrd)")
    ap.add_argument("--esp-ramdisk", type=int, action="append", default=[],
                    help="bytes of one ramdisk file on the ESP (road shell)")
    ap.add_argument("--tpm", action="store_true", help="a software TPM 2.0 (swtpm)")
    ap.add_argument("--tpm-digests", action="store_true",
                    help="the log's initrd and load-option events carry their data's SHA-256")
    ap.add_argument("--boots", type=int, default=1)
    ap.add_argument("--differ", action="append", default=[],
                    help="KEY whose value must change between the boots")
    ap.add_argument("--until", default=None,
                    help="end each boot when serial matches this; no test-kernel verdict")
    ap.add_argument("--same", action="append", default=[],
                    help="KEY whose value must stay the same over the boots")
    a = ap.parse_args()
    if a.ia32:
        a.code, a.vars, a.secure = "OVMF32_CODE_4M.secboot.fd", "OVMF32_VARS_4M.fd", True

    os.makedirs(a.outdir, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="kovmf-")
    failures = []
    start = time.time()
    seen = {}
    out = []
    def pseudo_random(size, tag):
        # Deterministic bytes without long repeats, so a misplaced page shows.
        count = (size + 31) // 32
        return b"".join(hashlib.sha256(b"%s %d" % (tag, i)).digest() for i in range(count))[:size]

    a.ramdisk_file = None
    a.esp_files = []
    ramdisk = b""
    if a.ramdisk:
        ramdisk = pseudo_random(a.ramdisk, b"ramdisk")
        a.ramdisk_file = os.path.join(tmp, "ramdisk.img")
        with open(a.ramdisk_file, "wb") as f:
            f.write(ramdisk)
    for i, size in enumerate(a.esp_ramdisk):
        part = pseudo_random(size, b"file %d" % i)
        path = os.path.join(tmp, "r%d.img" % i)
        with open(path, "wb") as f:
            f.write(part)
        a.esp_files.append(path)
        ramdisk += part
    if ramdisk:
        a.tk += ["ramdisk_size=0x%x" % len(ramdisk), "ramdisk_crc=0x%x" % zlib.crc32(ramdisk)]
    if a.tpm_digests:
        # OVMF names the -initrd file "initrd" in the load options it makes.
        options = a.cmdline + (" initrd=initrd" if a.ramdisk else "")
        want = {}
        if not (a.ia32 and a.road == "kernel"):
            want["0x8f3b22ed"] = hashlib.sha256((options + "\0").encode("utf-16-le")).hexdigest()
        if a.ramdisk:
            want["0x8f3b22ec"] = hashlib.sha256(ramdisk).hexdigest()
    try:
        image = os.path.abspath(a.image)
        if a.sign:
            key, cert = a.sign.split(":")
            signed = os.path.join(tmp, "signed.efi")
            r = subprocess.run(["sbsign", "--key", key, "--cert", cert, "--output", signed, image],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if r.returncode != 0:
                failures.append("sbsign failed: " + r.stdout.strip())
            image = signed
        for n in range(a.boots if not failures else 0):
            status, serial, path = boot_once(a, image, tmp, n)
            out.append("---- serial %d (%s) ----\n%s\n" % (n, path, serial[-3000:]))
            lines = [l.strip() for l in serial.split("\n")]
            if a.until:
                if status is None:
                    failures.append("boot %d: serial never matched /%s/" % (n, a.until))
            else:
                if "TK PASS" not in lines:
                    fails = [l for l in lines if l.startswith("TK FAIL")]
                    failures.append("boot %d: no 'TK PASS' line" % n
                                    + (": " + fails[0] if fails else ""))
                if status != 99:
                    failures.append("boot %d: QEMU exit status %s, want 99" % (n, status))
            tk = {}
            for m in re.finditer(r"^TK ([^:\n]+): ?(.*)$", serial, re.M):
                tk[m.group(1).strip()] = m.group(2).strip()
            for kv in a.tk:
                k, _, v = kv.partition("=")
                if k not in tk:
                    failures.append("boot %d: test kernel reported no %r" % (n, k))
                elif tk[k] != v:
                    failures.append("boot %d: TK %s: %r, want %r" % (n, k, tk[k], v))
            if a.tpm_digests:
                tags = dict(m.group(1, 2) for m in
                            re.finditer(r"^TK tpm_tag: (0x[0-9a-f]+) ([0-9a-f]{64})$", serial, re.M))
                for tag, digest in want.items():
                    if tags.get(tag) != digest:
                        failures.append("boot %d: tagged event %s: digest %s, want %s"
                                        % (n, tag, tags.get(tag), digest))
            for rx in a.expect:
                if not re.search(rx, serial, re.M):
                    failures.append("boot %d: serial lacks /%s/" % (n, rx))
            for rx in a.reject:
                if re.search(rx, serial, re.M):
                    failures.append("boot %d: serial has rejected /%s/" % (n, rx))
            for k in a.differ + a.same:
                seen.setdefault(k, set()).add(tk.get(k))
        for k in a.differ:
            if len(seen.get(k, ())) < 2:
                failures.append("TK %s took one value over %d boots: %s" % (k, a.boots, seen.get(k)))
        for k in a.same:
            if len(seen.get(k, ())) != 1 or None in seen.get(k, ()):
                failures.append("TK %s changed over %d boots: %s" % (k, a.boots, seen.get(k)))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    sys.stdout.write("".join(out))
    elapsed = time.time() - start
    if failures:
        sys.stdout.write("FAIL %s (%.1fs):\n  %s\n" % (a.name, elapsed, "\n  ".join(failures)))
        return 1
    sys.stdout.write("PASS %s (%.1fs)\n" % (a.name, elapsed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
