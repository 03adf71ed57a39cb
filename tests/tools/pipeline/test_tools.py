#!/usr/bin/env python3
"""Checks of the image build tools against independent readers.

- objdump (binutils) reads the PE fields and sections the builder wrote;
- xz -t accepts the payload cut out of the image at payload_offset;
- hdrcheck passes on the built image and fails, naming the field, on copies
  with any single header field changed (fields listed here from the header
  tables, independently of both tools);
- the builder is reproducible;
- bad input makes each tool fail with a clear message and leave no output;
- the relocation-table tool classifies one relocation of each kind as
  readelf reports them.
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run(cmd, env=None):
    return subprocess.run(cmd, capture_output=True, text=True, env=env)


def u(data, off, size):
    return int.from_bytes(data[off:off + size], "little")


# (name as hdrcheck reports it, file offset, size)
FIELDS = [
    ("e_magic", 0x00, 2), ("pe_image_id", 0x38, 4), ("e_lfanew", 0x3c, 4),
    ("pe_signature", 0x40, 4), ("Machine", 0x44, 2), ("NumberOfSections", 0x46, 2),
    ("TimeDateStamp", 0x48, 4), ("PointerToSymbolTable", 0x4c, 4), ("NumberOfSymbols", 0x50, 4),
    ("SizeOfOptionalHeader", 0x54, 2), ("Characteristics", 0x56, 2),
    ("Magic", 0x58, 2), ("MajorLinkerVersion", 0x5a, 1), ("MinorLinkerVersion", 0x5b, 1),
    ("SizeOfCode", 0x5c, 4), ("SizeOfInitializedData", 0x60, 4),
    ("SizeOfUninitializedData", 0x64, 4), ("AddressOfEntryPoint", 0x68, 4),
    ("BaseOfCode", 0x6c, 4), ("ImageBase", 0x70, 8), ("SectionAlignment", 0x78, 4),
    ("FileAlignment", 0x7c, 4), ("MajorOperatingSystemVersion", 0x80, 2),
    ("MinorOperatingSystemVersion", 0x82, 2), ("MajorImageVersion", 0x84, 2),
    ("MinorImageVersion", 0x86, 2), ("MajorSubsystemVersion", 0x88, 2),
    ("MinorSubsystemVersion", 0x8a, 2), ("Win32VersionValue", 0x8c, 4),
    ("SizeOfImage", 0x90, 4), ("SizeOfHeaders", 0x94, 4), ("CheckSum", 0x98, 4),
    ("Subsystem", 0x9c, 2), ("DllCharacteristics", 0x9e, 2), ("SizeOfStackReserve", 0xa0, 8),
    ("SizeOfStackCommit", 0xa8, 8), ("SizeOfHeapReserve", 0xb0, 8),
    ("SizeOfHeapCommit", 0xb8, 8), ("LoaderFlags", 0xc0, 4), ("NumberOfRvaAndSizes", 0xc4, 4),
]
for d in range(6):
    FIELDS += [("DataDirectory[%d].VirtualAddress" % d, 0xc8 + 8 * d, 4),
               ("DataDirectory[%d].Size" % d, 0xcc + 8 * d, 4)]
for i, name in enumerate([".setup", ".compat", ".text", ".data"]):
    o = 0xf8 + 40 * i
    FIELDS += [(name + ".Name", o, 8), (name + ".VirtualSize", o + 8, 4),
               (name + ".VirtualAddress", o + 12, 4), (name + ".SizeOfRawData", o + 16, 4),
               (name + ".PointerToRawData", o + 20, 4), (name + ".PointerToRelocations", o + 24, 4),
               (name + ".PointerToLinenumbers", o + 28, 4),
               (name + ".NumberOfRelocations", o + 32, 2),
               (name + ".NumberOfLinenumbers", o + 34, 2), (name + ".Characteristics", o + 36, 4)]
FIELDS += [("fill", 0x198, 1), ("fill", 0x1f0, 1), ("mz_reserved", 0x02, 1)]
HDR = [
    ("setup_sects", 0x00, 1), ("root_flags", 0x01, 2), ("syssize", 0x03, 4), ("ram_size", 0x07, 2),
    ("vid_mode", 0x09, 2), ("root_dev", 0x0b, 2), ("boot_flag", 0x0d, 2), ("jump", 0x0f, 2),
    ("header", 0x11, 4), ("version", 0x15, 2), ("realmode_swtch", 0x17, 4),
    ("start_sys_seg", 0x1b, 2), ("kernel_version", 0x1d, 2), ("type_of_loader", 0x1f, 1),
    ("loadflags", 0x20, 1), ("setup_move_size", 0x21, 2), ("code32_start", 0x23, 4),
    ("ramdisk_image", 0x27, 4), ("ramdisk_size", 0x2b, 4), ("bootsect_kludge", 0x2f, 4),
    ("heap_end_ptr", 0x33, 2), ("ext_loader_ver", 0x35, 1), ("ext_loader_type", 0x36, 1),
    ("cmd_line_ptr", 0x37, 4), ("initrd_addr_max", 0x3b, 4), ("kernel_alignment", 0x3f, 4),
    ("relocatable_kernel", 0x43, 1), ("min_alignment", 0x44, 1), ("xloadflags", 0x45, 2),
    ("cmdline_size", 0x47, 4), ("hardware_subarch", 0x4b, 4), ("hardware_subarch_data", 0x4f, 8),
    ("payload_offset", 0x57, 4), ("payload_length", 0x5b, 4), ("setup_data", 0x5f, 8),
    ("pref_address", 0x67, 8), ("init_size", 0x6f, 4), ("handover_offset", 0x73, 4),
    ("kernel_info_offset", 0x77, 4),
]
FIELDS += [(n, 0x1f1 + o, s) for n, o, s in HDR]
FIELDS += [("compat.type", 0x4000, 1), ("compat.size", 0x4001, 1), ("compat.machine", 0x4002, 2),
           ("compat.entry", 0x4004, 4), ("compat.end", 0x4008, 8)]


def test_image(a, variant):
    d = os.path.join(a.build, "images", variant)
    image = os.path.join(d, "bootimage")
    pm_elf = os.path.join(d, "pm.elf")
    setup_elf = os.path.join(a.build, "images", "setup-placeholder.elf")
    data = open(image, "rb").read()
    hdrcheck = [a.hdrcheck, "--pm-elf", pm_elf, "--setup-elf", setup_elf, "--release", a.release]

    r = run(hdrcheck + ["--image", image])
    check(r.returncode == 0, "%s: hdrcheck rejects the built image: %s" % (variant, r.stderr))

    # objdump reads the PE headers as the builder meant them.
    r = run(["objdump", "-p", image])
    check(r.returncode == 0, "%s: objdump -p failed: %s" % (variant, r.stderr))
    p = r.stdout
    for key, val in [("Magic", "020b"), ("Subsystem", "0000000a"), ("SectionAlignment", "00001000"),
                     ("FileAlignment", "00000200"), ("SizeOfHeaders", "00001000"),
                     ("MajorImageVersion", "3"), ("DllCharacteristics", "00000100"),
                     ("ImageBase", "0000000000000000"), ("NumberOfRvaAndSizes", "00000006"),
                     ("SizeOfImage", "%08x" % u(data, 0x90, 4)),
                     ("AddressOfEntryPoint", "%016x" % u(data, 0x68, 4)),
                     ("BaseOfCode", "0000000000005000"),
                     ("SizeOfCode", "%016x" % u(data, 0x5c, 4))]:
        m = re.search(r"^%s\s+(\S+)" % key, p, re.M)
        check(m is not None and m.group(1).lower() == val,
              "%s: objdump %s is %s, expected %s" % (variant, key, m and m.group(1), val))
    check(re.search(r"^architecture:\s+i386:x86-64", run(["objdump", "-f", image]).stdout, re.M)
          is not None, "%s: objdump does not see an x86-64 PE image" % variant)
    r = run(["objdump", "-h", image])
    secs = {}
    for m in re.finditer(r"^\s*\d+\s+(\.\w+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)",
                         r.stdout, re.M):
        secs[m.group(1)] = (int(m.group(2), 16), int(m.group(3), 16), int(m.group(4), 16))
    check(list(secs) == [".setup", ".compat", ".text", ".data"],
          "%s: objdump sections %s" % (variant, list(secs)))
    if len(secs) == 4:
        check(secs[".setup"] == (0x3000, 0x1000, 0x1000), "%s: .setup %s" % (variant, secs[".setup"]))
        check(secs[".compat"] == (0x1000, 0x4000, 0x4000), "%s: .compat" % variant)
        check(secs[".text"][1] == 0x5000 and secs[".text"][2] == 0x5000, "%s: .text" % variant)
        check(secs[".text"][1] + secs[".text"][0] == secs[".data"][1], "%s: .text/.data" % variant)
        check(secs[".data"][2] == secs[".data"][1], "%s: .data file offset" % variant)

    # Layout rules a loader relies on.
    check(len(data) == 0x5000 + u(data, 0x1f4, 4) * 16, "%s: file length vs syssize" % variant)
    check(data[0x1ef] == 0xff, "%s: sentinel byte" % variant)
    ki = 0x5000 + u(data, 0x268, 4)
    check(data[ki:ki + 4] == b"ZkIn" and u(data, ki + 4, 4) == 16 and u(data, ki + 8, 4) == 16,
          "%s: kernel_info" % variant)
    vs = u(data, 0x20e, 2) + 0x200
    version = data[vs:data.index(b"\0", vs)].decode()
    check(re.fullmatch(re.escape(a.release) + r" \([^@()]+@[^@()]+\) #1 SMP PREEMPT_DYNAMIC "
                       r"\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d UTC \d{4}", version) is not None,
          "%s: version string %r" % (variant, version))

    # xz accepts the payload cut out at payload_offset/payload_length.
    off = 0x5000 + u(data, 0x248, 4)
    length = u(data, 0x24c, 4)
    with tempfile.TemporaryDirectory() as t:
        stream = os.path.join(t, "payload.xz")
        open(stream, "wb").write(data[off:off + length - 4])
        r = run(["xz", "-t", stream])
        check(r.returncode == 0, "%s: xz -t rejects the payload: %s" % (variant, r.stderr))
        r = run(["xz", "-l", "--robot", stream])
        m = re.search(r"^totals\t\d+\t\d+\t\d+\t(\d+)", r.stdout, re.M)
        check(m is not None and int(m.group(1)) == u(data, off + length - 4, 4),
              "%s: trailer differs from the stream's unpacked size" % variant)
        check("CRC32" in r.stdout, "%s: payload check is not CRC32" % variant)
        r = run(["xz", "-lvv", stream])
        check(re.search(r"--x86 --lzma2=dict=32MiB", r.stdout) is not None,
              "%s: payload filters are not x86 + LZMA2 32 MiB: %s" % (variant, r.stdout[-400:]))

        # Mutation: every single-field change is caught and named.
        mutated = os.path.join(t, "mutated")
        for name, o, size in FIELDS:
            m = bytearray(data)
            m[o] ^= 0x01
            if name == "syssize":
                m[o] ^= 0x01
                m[o + 1] ^= 0x01
            open(mutated, "wb").write(m)
            r = run(hdrcheck + ["--image", mutated])
            check(r.returncode != 0 and ("hdrcheck: %s:" % name) in r.stderr,
                  "%s: changing %s is not reported (rc %d): %s" % (variant, name, r.returncode,
                                                                  r.stderr.strip()[:200]))
        for name, o in [("version string", vs + 2), ("kernel_info.header", ki),
                        ("kernel_info.setup_type_max", ki + 12)]:
            m = bytearray(data)
            m[o] ^= 0x01
            open(mutated, "wb").write(m)
            r = run(hdrcheck + ["--image", mutated])
            check(r.returncode != 0 and ("hdrcheck: %s:" % name) in r.stderr,
                  "%s: changing %s is not reported" % (variant, name))
    return data


def test_xloadflags_rule(a, plain):
    """hdrcheck refuses a UEFI bit whose entry is not linked, each on its own."""
    d = os.path.join(a.build, "images", "fixture")
    hdrcheck = [a.hdrcheck, "--pm-elf", os.path.join(d, "pm.elf"),
                "--setup-elf", os.path.join(a.build, "images", "setup-placeholder.elf"),
                "--release", a.release]
    with tempfile.TemporaryDirectory() as t:
        path = os.path.join(t, "image")
        for bit in (0x04, 0x08, 0x10):
            m = bytearray(plain)
            m[0x236:0x238] = struct.pack("<H", u(plain, 0x236, 2) | bit)
            open(path, "wb").write(m)
            r = run(hdrcheck + ["--image", path])
            check(r.returncode != 0 and "hdrcheck: xloadflags:" in r.stderr,
                  "xloadflags bit %#x without its entry is not reported: %s" % (bit, r.stderr.strip()))


def test_builder(a):
    d = os.path.join(a.build, "images", "fixture")
    base = [a.imgbuild, "--setup-elf", os.path.join(a.build, "images", "setup-placeholder.elf"),
            "--setup-bin", os.path.join(a.build, "images", "setup-placeholder.bin"),
            "--pm-elf", os.path.join(d, "pm.elf"), "--pm-bin", os.path.join(d, "pm.bin"),
            "--manifest", os.path.join(d, "manifest"), "--release", a.release]
    env = dict(os.environ, SOURCE_DATE_EPOCH="1700000000", KIMG_BUILD_USER="tester",
               KIMG_BUILD_HOST="buildhost")
    with tempfile.TemporaryDirectory() as t:
        one, two, three = (os.path.join(t, n) for n in ("one", "two", "three"))
        check(run(base + ["-o", one], env).returncode == 0, "imgbuild run 1")
        check(run(base + ["-o", two], env).returncode == 0, "imgbuild run 2")
        check(open(one, "rb").read() == open(two, "rb").read(), "imgbuild is not reproducible")
        check(b"6.7.8.2-veltrisano_05032024 (tester@buildhost) #1 SMP PREEMPT_DYNAMIC "
              b"Tue Nov 14 22:13:20 UTC 2023\0" in open(one, "rb").read(),
              "version string does not follow the environment")
        env2 = dict(env, SOURCE_DATE_EPOCH="1700000001")
        check(run(base + ["-o", three], env2).returncode == 0, "imgbuild run 3")
        diff = [i for i, (x, y) in enumerate(zip(open(one, "rb").read(), open(three, "rb").read()))
                if x != y]
        check(len(diff) == 1, "a different date changes %d bytes" % len(diff))

        # Bad input: a clear message, non-zero exit, no output left behind.
        junk = os.path.join(t, "junk")
        open(junk, "wb").write(b"not an elf file at all" * 10)
        out = os.path.join(t, "bad")
        bad_cases = [
            ("pm not ELF", [a.imgbuild] + base[1:5] + ["--pm-elf", junk] + base[7:] + ["-o", out],
             "not an ELF file"),
            ("kreltab not ELF", [a.kreltab, junk, "-o", out], "not an ELF file"),
            ("kpack not ELF", [a.kpack, "--elf", junk, "--stripped", junk, "--reltab", junk,
                               "--out-dir", t], "not an ELF file"),
            ("manifest mismatch", base[:-2] + ["--manifest", junk, "--release", a.release, "-o", out],
             "differ from the payload manifest"),
        ]
        # A 32-bit ELF where a 64-bit one is needed.
        setup_elf = os.path.join(a.build, "images", "setup-placeholder.elf")
        bad_cases.append(("kreltab ELF32", [a.kreltab, setup_elf, "-o", out], "not an ELF64 x86-64"))
        # A kernel whose PT_LOAD is 4 KiB-aligned.
        kernel = os.path.join(a.build, "tests", "kernel", "testkern.default.elf")
        k = bytearray(open(kernel, "rb").read())
        phoff = u(k, 0x20, 8)
        for i in range(u(k, 0x38, 2)):
            ph = phoff + 56 * i
            if u(k, ph, 4) == 1:
                k[ph + 0x30:ph + 0x38] = struct.pack("<Q", 0x1000)
                break
        small = os.path.join(t, "palign.elf")
        open(small, "wb").write(k)
        bad_cases.append(("kpack p_align", [a.kpack, "--elf", small, "--stripped", small, "--reltab",
                                            os.path.join(a.build, "images", "fixture", "kernel.rel"),
                                            "--out-dir", t], "is not 2 MiB-aligned (p_align 0x1000)"))
        for what, cmd, msg in bad_cases:
            before = set(os.listdir(t))
            r = run(cmd)
            check(r.returncode != 0, "%s: exit status 0" % what)
            check(msg in r.stderr, "%s: message %r lacks %r" % (what, r.stderr.strip(), msg))
            after = set(os.listdir(t))
            check(after == before, "%s: left files behind: %s" % (what, sorted(after - before)))


def test_reltab(a):
    with tempfile.TemporaryDirectory() as t:
        out = os.path.join(t, "table")
        elf = os.path.join(a.reltab_dir, "reltab_kinds.elf")
        r = run([a.kreltab, elf, "-o", out])
        check(r.returncode == 0, "kreltab on the kinds fixture: %s" % r.stderr)
        words = struct.unpack("<%dI" % (os.path.getsize(out) // 4), open(out, "rb").read())
        # readelf's view of the fixture's relocations in allocated sections.
        rel = run(["readelf", "-rW", elf]).stdout
        found = {}
        section = None
        for line in rel.splitlines():
            m = re.match(r"Relocation section '([^']+)'", line)
            if m:
                section = m.group(1)
                continue
            m = re.match(r"([0-9a-f]{16})\s+[0-9a-f]+\s+(R_X86_64_\w+)\s+[0-9a-f]+\s+(\S+)", line)
            if m and section in (".rela.text", ".rela.data"):
                found.setdefault((m.group(2), m.group(3)), []).append(int(m.group(1), 16))
        # Local targets show as their section: kdata is in .data, zvar in the
        # zero-based .zb, kfunc2 in .text.
        want32 = [o & 0xffffffff for o in found.get(("R_X86_64_32S", ".data"), [])]
        want_inv = [o & 0xffffffff for o in found.get(("R_X86_64_PC32", ".zb"), [])]
        want64 = [o & 0xffffffff for o in found.get(("R_X86_64_64", ".text"), [])]
        expected = [0] + want64 + [0] + want_inv + [0] + want32
        check(len(want32) == 1 and len(want_inv) == 1 and len(want64) == 1,
              "reltab fixture relocations not as assembled: %s" % found)
        check(list(words) == expected, "kreltab lists %s, expected %s" % (
            [hex(w) for w in words], [hex(w) for w in expected]))
        for name, msg in [("badtype", "cannot classify relocation type 32 (R_X86_64_SIZE32) at 0x"),
                          ("zerofield", "unrepresentable relocation R_X86_64_64 at 0x")]:
            bad = os.path.join(t, "bad")
            r = run([a.kreltab, os.path.join(a.reltab_dir, "reltab_%s.elf" % name), "-o", bad])
            check(r.returncode != 0 and msg in r.stderr, "kreltab %s: %s" % (name, r.stderr))
            check(not os.path.exists(bad), "kreltab %s left output" % name)
            check(os.listdir(t) == ["table"], "kreltab %s left temporaries" % name)


def test_reltab_kernel(a):
    """kreltab on the test kernel agrees with a classification of readelf's
    relocation listing written here: a field moves with the kernel when it
    lies in the top 2 GiB; a target moves when its symbol's value does."""
    kernel = os.path.join(a.build, "tests", "kernel", "testkern.default.elf")
    sections = {}
    for m in re.finditer(r"^\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+[0-9a-f]+"
                         r"\s+[0-9a-f]+\s+(\S*)", run(["readelf", "-SW", kernel]).stdout, re.M):
        sections[m.group(1)] = "A" in m.group(3)
    lists = {"64": [], "inv": [], "32": []}
    section = None
    for line in run(["readelf", "-rW", kernel]).stdout.splitlines():
        m = re.match(r"Relocation section '\.rela([^']+)'", line)
        if m:
            section = m.group(1)
            continue
        m = re.match(r"([0-9a-f]{16})\s+[0-9a-f]+\s+(R_X86_64_\w+)\s+([0-9a-f]{16})", line)
        if not m or not sections.get(section, False):
            continue
        field, kind, value = int(m.group(1), 16), m.group(2), int(m.group(3), 16)
        field_moves = field >= 0xffffffff80000000
        target_moves = value >= 0xffffffff80000000
        if kind == "R_X86_64_64" and target_moves:
            lists["64"].append(field & 0xffffffff)
        elif kind in ("R_X86_64_32", "R_X86_64_32S") and target_moves:
            lists["32"].append(field & 0xffffffff)
        elif kind in ("R_X86_64_PC32", "R_X86_64_PLT32") and field_moves and not target_moves:
            lists["inv"].append(field & 0xffffffff)
    table = os.path.join(a.build, "images", "fixture", "kernel.rel")
    words = list(struct.unpack("<%dI" % (os.path.getsize(table) // 4), open(table, "rb").read()))
    expected = ([0] + sorted(lists["64"]) + [0] + sorted(lists["inv"]) + [0]
                + sorted(lists["32"], reverse=True))
    check(words == expected, "kreltab on the test kernel: %d words, readelf gives %d" % (
        len(words), len(expected)))
    check(all(len(lists[k]) > 0 for k in lists), "test kernel lacks a list: %s" % {
        k: len(v) for k, v in lists.items()})


def test_init_size_overflow(a):
    """A kernel memory size that makes init_size overflow its 32-bit field."""
    d = os.path.join(a.build, "images", "fixture")
    pm_elf = os.path.join(d, "pm.elf")
    syms = run(["readelf", "-sW", pm_elf]).stdout
    m = re.search(r"^\s*\d+:\s+([0-9a-f]+)\s+\d+\s+\w+\s+\w+\s+\w+\s+\S+\s+kernel_mem_size$", syms, re.M)
    check(m is not None, "no kernel_mem_size in the fixture pm.elf")
    if m is None:
        return
    with tempfile.TemporaryDirectory() as t:
        pm = bytearray(open(os.path.join(d, "pm.bin"), "rb").read())
        off = int(m.group(1), 16)
        pm[off:off + 8] = struct.pack("<Q", 0x200000000)
        pm_bin = os.path.join(t, "pm.bin")
        open(pm_bin, "wb").write(pm)
        out = os.path.join(t, "image")
        r = run([a.imgbuild, "--setup-elf", os.path.join(a.build, "images", "setup-placeholder.elf"),
                 "--setup-bin", os.path.join(a.build, "images", "setup-placeholder.bin"),
                 "--pm-elf", pm_elf, "--pm-bin", pm_bin, "--release", a.release, "-o", out])
        check(r.returncode != 0 and "init_size" in r.stderr and "would not fit" in r.stderr,
              "init_size overflow not rejected: %s" % r.stderr)
        check(sorted(os.listdir(t)) == ["pm.bin"], "init_size overflow left output behind")


def main():
    ap = argparse.ArgumentParser()
    for opt in ("build", "release", "kreltab", "kpack", "imgbuild", "hdrcheck", "reltab-dir"):
        ap.add_argument("--" + opt, required=True)
    a = ap.parse_args()
    plain = test_image(a, "fixture")
    stub = test_image(a, "fixture_stub")
    check(u(stub, 0x68, 4) != 0 and u(stub, 0x4004, 4) != 0 and u(stub, 0x264, 4) != 0,
          "stub entry fields still hold the placeholder with the stub linked")
    # Only entries that exist are advertised: without the stub no UEFI bit.
    check(u(plain, 0x236, 2) == 0x63, "xloadflags %#x without the stub, want 0x63" % u(plain, 0x236, 2))
    check(u(stub, 0x236, 2) == 0x7f, "xloadflags %#x with the stub, want 0x7f" % u(stub, 0x236, 2))
    test_xloadflags_rule(a, plain)
    # Only the 64-bit UEFI entries: their two bits, and handover_offset 0x200
    # before the 64-bit handover entry, where the 32-bit one will go.
    stub64 = test_image(a, "fixture_stub64")
    check(u(stub64, 0x236, 2) == 0x7b, "xloadflags %#x with the 64-bit entries, want 0x7b"
          % u(stub64, 0x236, 2))
    syms = run(["readelf", "-sW", os.path.join(a.build, "images", "fixture_stub64", "pm.elf")]).stdout
    m = re.search(r"^\s*\d+:\s+([0-9a-f]+)\s.*\shandover_entry64$", syms, re.M)
    check(m is not None and u(stub64, 0x264, 4) == int(m.group(1), 16) - 0x200,
          "handover_offset %#x is not 0x200 before handover_entry64" % u(stub64, 0x264, 4))
    test_builder(a)
    test_reltab(a)
    test_reltab_kernel(a)
    test_init_size_overflow(a)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
