#!/usr/bin/env python3
"""A fuzz target follows the headers it includes.

Builds the probe project (fuzz_probe/) with kimg_fuzz_target, then changes
each of its headers in turn, rebuilds, and reads the binary: it must hold the
header's new marker string and no longer the old one. A build that missed the
change leaves the old binary in place, which is what a later test run would
then have tested. Last, a rebuild with nothing changed must leave the binary
alone, so that following the headers does not cost a rebuild on every run.
"""
import argparse
import os
import shutil
import subprocess
import sys

# Each header of the probe: where it lies in the work folder, and its text
# for a given marker. The first is reached from the project root, as the
# project's own targets reach "boot/..."; the others through INCLUDES, one of
# them from an assembly source.
HEADERS = [
    ("root", "src/probe/root_marker.h", '#define PROBE_ROOT_MARKER "{}"\n'),
    ("includes", "inc/inc_marker.h", '#define PROBE_INC_MARKER "{}"\n'),
    ("assembly", "inc/asm_marker.inc", '#define PROBE_ASM_MARKER "{}"\n'),
]


def marker(case, generation):
    return "probe-{}-gen{}".format(case, generation)


def write_header(work, case, generation):
    for name, rel, text in HEADERS:
        if name == case:
            path = os.path.join(work, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text.format(marker(case, generation)))
            return
    raise KeyError(case)


def run(cmd, log):
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    log.append("$ " + " ".join(cmd) + "\n" + proc.stdout)
    if proc.returncode != 0:
        print("\n".join(log))
        sys.exit("command failed: " + " ".join(cmd))


def markers_in(binary):
    """The generation of each case's marker found in the binary (None if none)."""
    with open(binary, "rb") as f:
        data = f.read()
    found = {}
    for case, _, _ in HEADERS:
        gens = [g for g in (1, 2) if (marker(case, g) + "\0").encode() in data]
        found[case] = gens[0] if len(gens) == 1 else (None if not gens else tuple(gens))
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cmake", required=True)
    ap.add_argument("--generator", required=True)
    ap.add_argument("--code-models", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--clangxx", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()

    work = args.work
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(args.probe, os.path.join(work, "src"))
    for case, _, _ in HEADERS:
        write_header(work, case, 1)
    build = os.path.join(work, "build")
    binary = os.path.join(build, "fuzz", "probe_fuzz")
    log = []
    run([args.cmake, "-S", os.path.join(work, "src"), "-B", build, "-G", args.generator,
         "-DKIMG_CODE_MODELS=" + args.code_models, "-DKIMG_CLANGXX=" + args.clangxx,
         "-DPROBE_INCLUDE_DIR=" + os.path.join(work, "inc")], log)
    build_cmd = [args.cmake, "--build", build, "-j2"]
    run(build_cmd, log)

    expected = {case: 1 for case, _, _ in HEADERS}
    failures = []
    got = markers_in(binary)
    if got != expected:
        print("\n".join(log))
        sys.exit("first build: expected markers {}, binary holds {}".format(expected, got))

    for case, rel, _ in HEADERS:
        before = os.stat(binary).st_mtime_ns
        write_header(work, case, 2)
        # Make compares modification times: a header written within the
        # clock's granularity of the last link would look no newer. Where the
        # file system keeps coarse times, move the header past the binary.
        path = os.path.join(work, rel)
        if os.stat(path).st_mtime_ns <= before:
            os.utime(path, ns=(before + 1_000_000_000, before + 1_000_000_000))
        run(build_cmd, log)
        expected[case] = 2
        got = markers_in(binary)
        status = "ok" if got == expected else "FAILED"
        print("{:8} {:<28} {}: binary holds {}".format(case, rel, status, got))
        if got != expected:
            failures.append(case)
            expected = got  # judge the later cases against what is there

    # Nothing changed: the binary is left as it is.
    before = os.stat(binary).st_mtime_ns
    run(build_cmd, log)
    after = os.stat(binary).st_mtime_ns
    status = "ok" if after == before else "FAILED"
    print("{:8} {:<28} {}: binary {}".format("no-op", "(no change)", status,
                                              "kept" if after == before else "rebuilt"))
    if after != before:
        failures.append("no-op")

    if failures:
        print("\n".join(log))
        print("{} passed, {} failed".format(len(HEADERS) + 1 - len(failures), len(failures)))
        sys.exit("fuzz target did not follow: " + ", ".join(failures))
    print("{} passed, 0 failed".format(len(HEADERS) + 1))


if __name__ == "__main__":
    main()
