#!/usr/bin/env python3
"""Boot the image several times under QEMU (different -seed values, in
parallel) and check where the kernel proper landed.

Each boot goes through the shared end-to-end runner (tests/qemu/qemu_case.py),
which already demands the test kernel's "TK PASS" (so every relocation was
verified by the kernel itself). This script then reads the "TK" report of
every boot and checks the placement rules:

  * the load address and virtual offset are 2 MiB aligned, the kernel
    (needed size from the image's manifest) lies inside one E820 RAM row,
    at or above 16 MiB, and does not touch the boot-parameter page, the
    initrd or the running image;
  * --forbid START:END   no boot overlaps [START, END)
  * --limit ADDR         every kernel ends at or below ADDR
  * --within START:END   every kernel lies inside [START, END)
  * --min-distinct N     at least N distinct load addresses and N distinct
                         virtual offsets
  * --fixed LOAD         every boot loads at LOAD with offset 0 and the
                         randomized flag clear
  * --boundary ADDR      no kernel straddles ADDR (memory-affinity ranges
                         of an SRAT end there)
  * --rsdp               acpi_rsdp_addr is non-zero and equals the kernel's
                         own scan (rsdp_scan)

--srat START:END:FLAGS (repeatable) builds an ACPI SRAT with those memory
affinity entries and hands it to QEMU with -acpitable.
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys


def num(s):
    return int(s, 0)


def span(s):
    a, b = s.split(":")
    return num(a), num(b)


def needed_size(manifest):
    vals = {}
    with open(manifest) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            if v:
                vals[k] = int(v, 0)
    size = max(vals["payload_unpacked_size"], vals["kernel_mem_size"])
    return (size + 0x1fffff) & ~0x1fffff


def image_init_size(image):
    with open(image, "rb") as f:
        f.seek(0x1f1 + 0x6f)
        return int.from_bytes(f.read(4), "little")


def srat_table(entries):
    """A complete SRAT: header, table revision and reserved, then one 40-byte
    memory-affinity entry per (start, end, flags)."""
    body = (1).to_bytes(4, "little") + bytes(8)
    for start, end, flags in entries:
        e = bytearray(40)
        e[0], e[1] = 1, 40
        e[8:16] = start.to_bytes(8, "little")
        e[16:24] = (end - start).to_bytes(8, "little")
        e[28:32] = flags.to_bytes(4, "little")
        body += bytes(e)
    length = 36 + len(body)
    hdr = bytearray(b"SRAT" + length.to_bytes(4, "little") + bytes([3, 0]) + b"KIMGTS" + b"KIMGSRAT"
                    + (1).to_bytes(4, "little") + b"KIMG" + (1).to_bytes(4, "little"))
    table = hdr + body
    table[9] = (-sum(table)) & 0xff
    return bytes(table)


def boot(a, seed):
    name = "%s.seed%d" % (a.name, seed)
    cmd = [sys.executable, a.runner, "--name", name, "--qemu", a.qemu, "--loader", a.loader,
           "--image", a.image, "--outdir", a.outdir, "--timeout", str(a.timeout),
           "--loader-opts", a.loader_opts, "--cmdline", a.cmdline, "--memory", a.memory]
    if a.cpu:
        cmd += ["--cpu", a.cpu]
    for q in ["-seed", str(seed)] + a.qemu_arg:
        cmd.append("--qemu-arg=" + q)
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    serial = ""
    path = os.path.join(a.outdir, name + ".serial")
    if os.path.exists(path):
        with open(path, errors="replace") as f:
            serial = f.read().replace("\r", "")
    return seed, r.returncode, r.stdout, serial


def report(serial):
    tk = {}
    e820 = []
    for m in re.finditer(r"^TK ([^:\n]+): ?(.*)$", serial, re.M):
        k, v = m.group(1).strip(), m.group(2).strip()
        if k == "e820":
            _, addr, size, typ = v.split()
            e820.append((int(addr, 0), int(size, 0), int(typ)))
        else:
            tk[k] = v
    return tk, e820


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--name", required=True)
    ap.add_argument("--runner", required=True)
    ap.add_argument("--qemu", default="qemu-system-x86_64")
    ap.add_argument("--loader", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--manifest", required=True)
    ap.add_argument("--outdir", required=True)
    ap.add_argument("--timeout", type=int, default=60)
    ap.add_argument("--loader-opts", default="entry=32 load=0x100000")
    ap.add_argument("--cmdline", default="")
    ap.add_argument("--memory", default="512M")
    ap.add_argument("--cpu", default="max")
    ap.add_argument("--qemu-arg", action="append", default=[])
    ap.add_argument("--boots", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--forbid", type=span, action="append", default=[])
    ap.add_argument("--limit", type=num)
    ap.add_argument("--within", type=span)
    ap.add_argument("--min-distinct", type=int, default=0)
    ap.add_argument("--fixed", type=num)
    ap.add_argument("--rsdp", action="store_true")
    ap.add_argument("--boundary", type=num, action="append", default=[])
    ap.add_argument("--srat", action="append", default=[])
    a = ap.parse_args()
    os.makedirs(a.outdir, exist_ok=True)
    if a.srat:
        path = os.path.join(a.outdir, a.name + ".srat.bin")
        with open(path, "wb") as f:
            f.write(srat_table([tuple(num(x) for x in e.split(":")) for e in a.srat]))
        a.qemu_arg += ["-acpitable", "file=" + path]

    needed = needed_size(a.manifest)
    init_size = image_init_size(a.image)
    image_bytes = os.path.getsize(a.image)
    failures = []
    loads, offsets = set(), set()
    with concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs) as pool:
        results = list(pool.map(lambda s: boot(a, s), range(1, a.boots + 1)))
    for seed, rc, out, serial in results:
        where = "seed %d" % seed
        if rc != 0:
            failures.append("%s: boot failed:\n%s" % (where, out[-3000:]))
            continue
        tk, e820 = report(serial)
        try:
            load = int(tk["load"], 0)
            voff = int(tk["voffset"], 0)
            flags = int(tk["loadflags"], 0)
            page = int(tk["page"], 0)
            rd_image, rd_size = int(tk["ramdisk_image"], 0), int(tk["ramdisk_size"], 0)
        except (KeyError, ValueError) as e:
            failures.append("%s: incomplete report (%s)" % (where, e))
            continue
        end = load + needed
        print("%s: load %#x voffset %#x loadflags %#x" % (where, load, voff, flags))
        loads.add(load)
        offsets.add(voff)

        def bad(msg):
            failures.append("%s: load %#x voffset %#x: %s" % (where, load, voff, msg))

        if load % 0x200000 or voff % 0x200000:
            bad("not 2 MiB aligned")
        if voff + 0x1000000 + needed > 0x40000000:
            bad("virtual placement beyond the kernel mapping area")
        if load < 0x1000000:
            bad("below 16 MiB")
        if not any(t == 1 and s <= load and end <= s + n for s, n, t in e820):
            bad("not inside one usable E820 row")

        def overlaps(s, e):
            return s < end and e > load

        if overlaps(page, page + 4096):
            bad("overlaps the boot-parameter page")
        if rd_size and overlaps(rd_image, rd_image + rd_size):
            bad("overlaps the initrd")
        # The running image sits at the top of the entry's decompression span.
        if a.fixed is None and overlaps(0x1000000 + init_size - image_bytes, 0x1000000 + init_size):
            bad("overlaps the running image")
        for s, e in a.forbid:
            if overlaps(s, e):
                bad("overlaps the forbidden [%#x, %#x)" % (s, e))
        for b in a.boundary:
            if load < b < end:
                bad("straddles %#x" % b)
        if a.limit is not None and end > a.limit:
            bad("ends above the limit %#x" % a.limit)
        if a.within and not (a.within[0] <= load and end <= a.within[1]):
            bad("not inside [%#x, %#x)" % a.within)
        if a.fixed is not None:
            if load != a.fixed or voff != 0 or flags & 2:
                bad("not at the fixed place with the randomized flag clear")
        elif not flags & 2:
            bad("randomized flag clear")
        if a.rsdp:
            rsdp, scan = tk.get("acpi_rsdp_addr"), tk.get("rsdp_scan")
            if rsdp is None or scan is None or int(rsdp, 0) == 0 or int(rsdp, 0) != int(scan, 0):
                bad("acpi_rsdp_addr %s but the kernel's own scan found %s" % (rsdp, scan))

    if a.min_distinct:
        if len(loads) < a.min_distinct:
            failures.append("only %d distinct load addresses in %d boots" % (len(loads), a.boots))
        if len(offsets) < a.min_distinct:
            failures.append("only %d distinct virtual offsets in %d boots" % (len(offsets), a.boots))
    print("%d boots: %d distinct loads, %d distinct virtual offsets" % (a.boots, len(loads), len(offsets)))
    if failures:
        print("FAIL %s:\n  %s" % (a.name, "\n  ".join(failures)))
        return 1
    print("PASS %s" % a.name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
