#!/bin/sh
# Installs the Debian packages the build, the tests and the QEMU runs need.
# Idempotent: only what dpkg reports missing is installed, and it says what.
set -eu

PACKAGES="
build-essential cmake make git pkg-config python3
g++ g++-multilib clang lld llvm
binutils xz-utils liblzma-dev lzma-dev libelf-dev libcapstone-dev
libgtest-dev libgmock-dev libbenchmark-dev
qemu-system-x86 qemu-utils seabios ovmf ovmf-ia32 swtpm swtpm-tools
mtools sbsigntool openssl
"

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
updated=""
installed=""

# Installs those of the named packages that are missing.
install_missing() {
    missing=""
    for p in "$@"; do
        if ! dpkg -s "$p" >/dev/null 2>&1; then
            missing="$missing $p"
        fi
    done
    [ -n "$missing" ] || return 0
    echo "install-deps: installing:$missing"
    if [ -z "$updated" ]; then
        $SUDO apt-get update -qq
        updated=1
    fi
    # shellcheck disable=SC2086
    $SUDO apt-get install -y -qq --no-install-recommends $missing
    installed=1
}

# shellcheck disable=SC2086
install_missing $PACKAGES

# libFuzzer and the sanitizer runtimes come with the compiler-runtime package
# of the installed clang's own major version.
major=$(clang -dumpversion 2>/dev/null | cut -d. -f1)
if [ -z "$major" ]; then
    echo "install-deps: clang is installed but reports no version" >&2
    exit 1
fi
install_missing "libclang-rt-$major-dev"

if [ -z "$installed" ]; then
    echo "install-deps: all packages present"
fi
