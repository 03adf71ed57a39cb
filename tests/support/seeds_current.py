#!/usr/bin/env python3
"""The committed seed corpora are what their generator writes today.

Runs a seed generator (fuzz_seeds.py, firmware_fuzz_seeds.py) with --out into
a scratch folder and compares each named corpus folder with the committed one:
every file the generator writes must be committed with the same bytes, and
every committed file must be one the generator writes, save the inputs kept
by hand as found_<what>, which the generators leave alone. A seed the
generator no longer writes is stale: it would go on testing an old encoding.
Usage: seeds_current.py --generator <script> --committed <folder>
                        --scratch <folder> <corpus folder name>...
"""
import argparse
import os
import shutil
import subprocess
import sys


def compare(written, committed):
    """The faults of one corpus folder, as (file, what) pairs."""
    new = set(os.listdir(written))
    old = set(os.listdir(committed)) if os.path.isdir(committed) else set()
    old = {n for n in old if not n.startswith("found_")}
    faults = [(n, "not committed") for n in sorted(new - old)]
    faults += [(n, "stale: the generator no longer writes it") for n in sorted(old - new)]
    for n in sorted(new & old):
        with open(os.path.join(written, n), "rb") as a, open(os.path.join(committed, n), "rb") as b:
            if a.read() != b.read():
                faults.append((n, "differs from what the generator writes"))
    return faults


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--generator", required=True)
    ap.add_argument("--committed", required=True, help="folder holding the committed corpus folders")
    ap.add_argument("--scratch", required=True)
    ap.add_argument("corpora", nargs="+")
    args = ap.parse_args()

    shutil.rmtree(args.scratch, ignore_errors=True)
    os.makedirs(args.scratch)
    subprocess.run([sys.executable, args.generator, "--out", args.scratch], check=True)
    failed = 0
    for corpus in args.corpora:
        faults = compare(os.path.join(args.scratch, corpus), os.path.join(args.committed, corpus))
        for name, what in faults:
            print("{}/{}: {}".format(corpus, name, what))
        print("{}: {}".format(corpus, "FAILED" if faults else "current"))
        failed += bool(faults)
    print("{} passed, {} failed".format(len(args.corpora) - failed, failed))
    if failed:
        sys.exit("run {} to write the seeds again".format(os.path.basename(args.generator)))


if __name__ == "__main__":
    main()
