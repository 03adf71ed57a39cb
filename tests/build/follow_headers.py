#!/usr/bin/env python3
"""What the project builds outside CMake's own compile rules follows the
headers it includes.

Builds the probe project (probe/) with the project's own functions: a fuzz
target (kimg_fuzz_target), a test UEFI application (kimg_efi_app) and a
generated header of assembly constants (kimg_asm_constants). Then it changes
each header in turn, rebuilds, and reads the output that header feeds: it must
hold the header's new marker and no longer the old one. A build that missed
the change leaves the old output in place, which is what a later test run or
boot would then have used. Last, a rebuild with nothing changed must leave
every output alone, so that following the headers does not cost a rebuild on
every run.
"""
import argparse
import os
import shutil
import subprocess
import sys

# Each header of the probe: where it lies in the work folder, its text for a
# marker, the output it feeds (in the build folder) and what that output holds
# for the marker. The fuzz target's first header is reached from the project
# root, as the project's own targets reach "boot/...", the others through
# INCLUDES, one of them from an assembly source. The UEFI application reaches
# its header from the project root, as the test loaders reach the stub's; so
# does the constants source, as the SEV constants reach the IDT's vector.
BINARY = '"{marker}"'
ROWS = [
    ("fuzz-root", "src/probe/root_marker.h", "#define PROBE_ROOT_MARKER " + BINARY,
     "fuzz/probe_fuzz", "{marker}\0"),
    ("fuzz-includes", "inc/inc_marker.h", "#define PROBE_INC_MARKER " + BINARY,
     "fuzz/probe_fuzz", "{marker}\0"),
    ("fuzz-assembly", "inc/asm_marker.inc", "#define PROBE_ASM_MARKER " + BINARY,
     "fuzz/probe_fuzz", "{marker}\0"),
    ("efi-app", "src/probe/efi_marker.h", "#define PROBE_EFI_MARKER " + BINARY,
     "probe_efi.efi", "{marker}\0"),
    ("asm-constants", "src/probe/const_marker.h", "#define PROBE_CONST_MARKER {value}",
     "generated/probe/probe_constants.h", "#define PROBE_CONSTANT {value}\n"),
]
GENERATIONS = (1, 2)


def fields(case, generation):
    # The constant's two values are far apart, so neither reads as a prefix
    # of the other.
    return {"marker": "probe-{}-gen{}".format(case, generation), "value": 1000 * generation + 1}


def write_header(work, row, generation):
    case, rel, text = row[:3]
    path = os.path.join(work, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text.format(**fields(case, generation)) + "\n")


def run(cmd, log):
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    log.append("$ " + " ".join(cmd) + "\n" + proc.stdout)
    if proc.returncode != 0:
        print("\n".join(log))
        sys.exit("command failed: " + " ".join(cmd))


def markers_in(build):
    """The generation of each case's marker found in its output (None if none)."""
    found = {}
    for case, _, _, output, needle in ROWS:
        with open(os.path.join(build, output), "rb") as f:
            data = f.read()
        gens = [g for g in GENERATIONS if needle.format(**fields(case, g)).encode() in data]
        found[case] = gens[0] if len(gens) == 1 else (None if not gens else tuple(gens))
    return found


def stamps(build):
    return {output: os.stat(os.path.join(build, output)).st_mtime_ns for _, _, _, output, _ in ROWS}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cmake", required=True)
    ap.add_argument("--generator", required=True)
    ap.add_argument("--source", required=True, help="the project's source folder")
    ap.add_argument("--probe", required=True)
    ap.add_argument("--cxx", required=True)
    ap.add_argument("--clangxx", required=True)
    ap.add_argument("--lld-link", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()

    work = args.work
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(args.probe, os.path.join(work, "src"))
    for row in ROWS:
        write_header(work, row, 1)
    build = os.path.join(work, "build")
    log = []
    run([args.cmake, "-S", os.path.join(work, "src"), "-B", build, "-G", args.generator,
         "-DCMAKE_CXX_COMPILER=" + args.cxx, "-DKIMG_SOURCE_DIR=" + args.source,
         "-DKIMG_CLANGXX=" + args.clangxx, "-DKIMG_LLD_LINK=" + args.lld_link,
         "-DPROBE_INCLUDE_DIR=" + os.path.join(work, "inc")], log)
    build_cmd = [args.cmake, "--build", build, "-j2"]
    run(build_cmd, log)

    expected = {row[0]: 1 for row in ROWS}
    failures = []
    got = markers_in(build)
    if got != expected:
        print("\n".join(log))
        sys.exit("first build: expected markers {}, outputs hold {}".format(expected, got))

    for row in ROWS:
        case, rel = row[:2]
        before = max(stamps(build).values())
        write_header(work, row, 2)
        # Make compares modification times: a header written within the
        # clock's granularity of the last build would look no newer. Where the
        # file system keeps coarse times, move the header past the outputs.
        path = os.path.join(work, rel)
        if os.stat(path).st_mtime_ns <= before:
            os.utime(path, ns=(before + 1_000_000_000, before + 1_000_000_000))
        run(build_cmd, log)
        expected[case] = 2
        got = markers_in(build)
        status = "ok" if got == expected else "FAILED"
        print("{:14} {:<26} {}: outputs hold {}".format(case, rel, status, got))
        if got != expected:
            failures.append(case)
            expected = got  # judge the later cases against what is there

    # Nothing changed: every output is left as it is.
    before = stamps(build)
    run(build_cmd, log)
    after = stamps(build)
    rebuilt = [output for output in before if after[output] != before[output]]
    print("{:14} {:<26} {}: {}".format("no-op", "(no change)", "FAILED" if rebuilt else "ok",
                                       "rebuilt " + ", ".join(rebuilt) if rebuilt else "all kept"))
    if rebuilt:
        failures.append("no-op")

    if failures:
        print("\n".join(log))
        print("{} passed, {} failed".format(len(ROWS) + 1 - len(failures), len(failures)))
        sys.exit("outputs did not follow: " + ", ".join(failures))
    print("{} passed, 0 failed".format(len(ROWS) + 1))


if __name__ == "__main__":
    main()
