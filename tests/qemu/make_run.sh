#!/bin/sh
# `make run` as a user runs it on a fresh clone: on an empty build folder
# both firmware roads must boot the image to the test kernel's PASS, and
# neither may build a test or fuzz target on the way (a first boot should
# not wait for the whole test tree).
# Usage: make_run.sh <source dir> <scratch build folder>
set -u
src=$1
scratch=$2
rm -rf "$scratch"
fail=0
for firmware in bios uefi; do
    log=$scratch.$firmware.log
    make -C "$src" run BUILD="$scratch" FIRMWARE="$firmware" JOBS=2 >"$log" 2>&1
    rc=$?
    if [ "$rc" -ne 0 ] || ! grep -q '^run: the test kernel reported PASS$' "$log"; then
        tail -n 40 "$log"
        echo "make_run: FIRMWARE=$firmware: make ended with $rc, no PASS"
        fail=1
    fi
done
# Of the test tree the boot needs only the test kernel (tests/kernel); any
# other program built there is a test, a fuzz target or a test loader.
built=$(find "$scratch/tests" -path "$scratch/tests/kernel" -prune -o -path '*/CMakeFiles' -prune \
    -o -type f -perm -u+x -print | head -n 5)
if [ -n "$built" ]; then
    echo "make_run: built test targets the boot does not need:"
    echo "$built"
    fail=1
fi
[ "$fail" -eq 0 ] && echo "make_run: both roads boot, nothing but the boot built"
exit "$fail"
