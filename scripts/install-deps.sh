#!/bin/sh
# Installs the Debian packages the build, the tests and the QEMU runs need.
# Idempotent: only what dpkg reports missing is installed, and it says what.
set -eu

PACKAGES="
build-essential cmake make git pkg-config python3
g++ g++-multilib clang lld llvm libclang-rt-14-dev
binutils xz-utils liblzma-dev lzma-dev libelf-dev libcapstone-dev
libgtest-dev libgmock-dev libbenchmark-dev
qemu-system-x86 qemu-utils seabios ovmf ovmf-ia32 swtpm swtpm-tools
"

missing=""
for p in $PACKAGES; do
    if ! dpkg -s "$p" >/dev/null 2>&1; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    echo "install-deps: all packages present"
    exit 0
fi

echo "install-deps: installing:$missing"
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
