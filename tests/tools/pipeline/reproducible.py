#!/usr/bin/env python3
"""Two fresh build directories of one source tree give the same image bytes.

Configures the tree twice, each time in a new temporary directory (so the
configure times and the build paths differ), builds only the default image in
each, and compares the two files. Texts the image carries that name the
build (version string, build banner) must come from the tree and the
configured identity, never from the clock or the directory.

SOURCE_DATE_EPOCH is removed from the builds' environment: with it set, a
text taken from the clock would still come out the same (CMake's own
timestamps honour it), and the test could not see the fault.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile


def build(a, root):
    b = os.path.join(root, "build")
    cfg = [a.cmake, "-S", a.source, "-B", b, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
           "-DCMAKE_C_COMPILER=" + a.cc, "-DCMAKE_CXX_COMPILER=" + a.cxx]
    env = dict(os.environ)
    env.pop("SOURCE_DATE_EPOCH", None)
    for cmd in (cfg, [a.cmake, "--build", b, "--target", "image.default", "-j", str(a.jobs)]):
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        if r.returncode != 0:
            print("FAIL: %s\n%s" % (" ".join(cmd), r.stdout[-4000:]))
            sys.exit(1)
    with open(os.path.join(b, "bootimage"), "rb") as f:
        return f.read()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--cmake", required=True)
    ap.add_argument("--cc", required=True)
    ap.add_argument("--cxx", required=True)
    ap.add_argument("--jobs", type=int, default=2)
    a = ap.parse_args()
    images = []
    for n in (1, 2):
        root = tempfile.mkdtemp(prefix="kimg-repro%d-" % n)
        try:
            images.append(build(a, root))
        finally:
            shutil.rmtree(root, ignore_errors=True)
    one, two = images
    if one != two:
        diff = [i for i in range(min(len(one), len(two))) if one[i] != two[i]]
        print("FAIL: the images differ: %d and %d bytes, %d differing bytes, first at %s" % (
            len(one), len(two), len(diff), ", ".join(hex(i) for i in diff[:8])))
        for i in diff[:1]:
            lo = max(0, i - 48)
            print("first build:  %r" % one[lo:i + 48])
            print("second build: %r" % two[lo:i + 48])
        return 1
    print("PASS: two fresh builds give the same %d image bytes" % len(one))
    return 0


if __name__ == "__main__":
    sys.exit(main())
