#!/bin/sh
# `make run`: boots the image the way a user would, through QEMU's own
# boot-protocol loader on SeaBIOS, and shows everything COM1 receives.
# The test kernel ends QEMU through isa-debug-exit: status 99 is its PASS.
# Usage: run_bios.sh <qemu> <bootimage> [kernel command line]
set -u
qemu=$1
image=$2
cmdline=${3:-earlyprintk=serial,ttyS0,115200 console=ttyS0}
timeout 120 "$qemu" -machine pc -m 512M -display none -no-reboot -net none \
    -monitor none -serial stdio \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
    -kernel "$image" -append "$cmdline"
rc=$?
if [ "$rc" -eq 99 ]; then
    echo "run: the test kernel reported PASS"
    exit 0
fi
echo "run: QEMU ended with status $rc (99 would be the test kernel's PASS)"
exit 1
