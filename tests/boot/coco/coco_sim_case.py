#!/usr/bin/env python3
"""A confidential-guest boot on the simulated platform, beside a plain one.

    coco_sim_case.py --plain-loader-opts "<opts>" [--ignore REGEX]... -- <qemu_case.py arguments>

Runs the case through qemu_case.py as given (the simulated guest, judged by
its own expectations), then the same image, command line and processor with
the plain loader options (no simulated platform, no confidential-guest
fixtures), which must pass as well. The two serial logs must then be equal
line for line, apart from the simulation's own lines ("coco-sim: ...") and
the test kernel's reports of the fixtures only the simulated boot carries
(confidential-computing and firmware tables, the simulation's records): the
image's own output, which in the simulated guest went through #VC exceptions
or hypercalls, must not differ by a byte. A case may name more lines that
differ by design with --ignore (a randomized virtual placement draws anew in
each boot).
"""
import argparse
import os
import re
import subprocess
import sys

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "qemu", "qemu_case.py")

# Lines that differ by design between the two boots.
IGNORED = re.compile(r"^(coco-sim: |TK (coco_|unaccepted_|cc_blob_address|efi_|tpm_))")


def option(args, name):
    for i, a in enumerate(args):
        if a == name and i + 1 < len(args):
            return args[i + 1]
        if a.startswith(name + "="):
            return a[len(name) + 1:]
    return None


def plain_args(args, loader_opts):
    """The case's arguments for the plain boot: other name and loader
    options, no expectations (a plain pass is all it must show)."""
    out = []
    skip = False
    judging = ("--tk", "--expect", "--reject")
    for i, a in enumerate(args):
        if skip:
            skip = False
            continue
        if a in ("--name", "--loader-opts") or a in judging:
            skip = True
            continue
        if any(a.startswith(j + "=") for j in judging):
            continue
        out.append(a)
    return out + ["--name", option(args, "--name") + "_plain", "--loader-opts", loader_opts]


def serial_lines(outdir, name, extra):
    with open(os.path.join(outdir, name + ".serial"), "rb") as f:
        text = f.read().decode("latin-1").replace("\r", "")
    return [l for l in text.split("\n") if not IGNORED.match(l) and not (extra and extra.match(l))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--plain-loader-opts", required=True)
    ap.add_argument("--ignore", action="append", default=[],
                    help="regex of more lines that may differ (e.g. a randomized virtual placement)")
    ap.add_argument("rest", nargs=argparse.REMAINDER)
    ns = ap.parse_args()
    args = ns.rest[1:] if ns.rest[:1] == ["--"] else ns.rest
    name, outdir = option(args, "--name"), option(args, "--outdir")

    if subprocess.call([sys.executable, RUNNER] + args) != 0:
        return 1
    if subprocess.call([sys.executable, RUNNER] + plain_args(args, ns.plain_loader_opts)) != 0:
        print("FAIL %s: the plain boot did not pass" % name)
        return 1
    extra = re.compile("|".join("(?:%s)" % r for r in ns.ignore)) if ns.ignore else None
    sim, plain = serial_lines(outdir, name, extra), serial_lines(outdir, name + "_plain", extra)
    if sim != plain:
        print("FAIL %s: serial log differs from the plain boot's:" % name)
        for i in range(max(len(sim), len(plain))):
            a = sim[i] if i < len(sim) else "<none>"
            b = plain[i] if i < len(plain) else "<none>"
            if a != b:
                print("  line %d: simulated %r, plain %r" % (i + 1, a, b))
        return 1
    print("PASS %s: serial log equal to the plain boot's (%d lines compared)" % (name, len(sim)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
