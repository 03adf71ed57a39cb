#!/bin/sh
# `make run FIRMWARE=uefi`: boots the image under OVMF, the 64-bit UEFI
# firmware, which starts it as a UEFI application from QEMU's -kernel with
# the command line as its load options, and shows everything COM1 receives.
# The test kernel ends QEMU through isa-debug-exit: status 99 is its PASS.
# Usage: run_uefi.sh <qemu> <bootimage> [kernel command line]
set -u
qemu=$1
image=$2
cmdline=${3:-console=ttyS0}
code=/usr/share/OVMF/OVMF_CODE_4M.fd
vars_template=/usr/share/OVMF/OVMF_VARS_4M.fd
if [ ! -r "$code" ] || [ ! -r "$vars_template" ]; then
    echo "run: OVMF not found under /usr/share/OVMF (Debian package ovmf)"
    exit 1
fi
# The firmware writes its variables: each run gets a fresh copy.
vars=$(mktemp)
trap 'rm -f "$vars"' EXIT
cp "$vars_template" "$vars"
timeout 120 "$qemu" -machine q35 -m 512M -display none -no-reboot -net none \
    -monitor none -serial stdio \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
    -drive if=pflash,format=raw,unit=0,readonly=on,file="$code" \
    -drive if=pflash,format=raw,unit=1,file="$vars" \
    -kernel "$image" -append "$cmdline"
rc=$?
if [ "$rc" -eq 99 ]; then
    echo "run: the test kernel reported PASS"
    exit 0
fi
echo "run: QEMU ended with status $rc (99 would be the test kernel's PASS)"
exit 1
