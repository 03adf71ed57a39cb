// Command-line option scanners: look an option up in the kernel command line
// in place, without copying or splitting it, and without quote handling.
// Every byte from 0x01 to 0x20 separates words; matching is exact and
// case-sensitive. A scan stops at NUL or at the end of a 64 KiB window that
// starts at the command-line address rounded down to 16.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"

// Image symbols are resolved inside the image: no GOT, no PLT.
#pragma GCC visibility push(hidden)

// Physical address of the command line of the page active_boot_params points
// to; 0 when there is none (or no page yet).
uint64_t boot_cmdline_addr();

// Length of the value of the last word "<option>=<value>" (which may exceed
// what `buf` holds: at most size - 1 bytes and a NUL are stored), or -1 when
// there is none or no command line. Without a command line the buffer is left
// untouched; otherwise (size > 0) it always ends up NUL-terminated.
int cmdline_scan_value(uint64_t cmdline, const char* option, char* buf, int32_t size);
// 1-based position of the first character of the first word equal to
// `option`, 0 when there is none, -1 when there is no command line.
int cmdline_scan_flag(uint64_t cmdline, const char* option);

// The two scanners on boot_cmdline_addr().
int find_option_value(const char* option, char* buf, int32_t size);
int find_option_flag(const char* option);

constexpr uint32_t CMDLINE_SCAN_WINDOW = 0x10000;

#pragma GCC visibility pop
