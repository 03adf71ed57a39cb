// Command-line option scanners. They read the command line in place through
// the identity mapping, so every byte address is formed from the physical
// address and the scan never leaves its 64 KiB window.
#include "boot/extract/cmdline.h"

#include "boot/extract/canonical.h"

namespace {

bool is_separator(char c)
{
    unsigned char u = (unsigned char)c;
    return u >= 0x01 && u <= 0x20;
}

// Bytes that may be examined from `cmdline` on: the window starts at the
// address rounded down to 16 and is 64 KiB long, and ends early at the end of
// the canonical lower half (the scan never raises #GP).
uint64_t scan_limit(uint64_t cmdline)
{
    const uint64_t window = CMDLINE_SCAN_WINDOW - (cmdline & 15);
    const uint64_t reach = canonical_end - cmdline;
    return window < reach ? window : reach;
}

// A command line that does not start in the canonical lower half cannot be
// read: it counts as none here (decompressor_main stops the boot over it once
// the console is up).
bool no_cmdline(uint64_t cmdline)
{
    return !cmdline || cmdline >= canonical_end;
}

char byte_at(uint64_t cmdline, uint64_t i)
{
    return *(const volatile char*)(uintptr_t)(cmdline + i);
}

enum scan_state { WORD_START, WORD_COMPARE, WORD_SKIP, VALUE_COPY };

} // namespace

uint64_t boot_cmdline_addr()
{
    boot_params* bp = active_boot_params;
    return bp ? boot_cmdline_addr(bp) : 0;
}

int cmdline_scan_value(uint64_t cmdline, const char* option, char* buf, int32_t size)
{
    if (no_cmdline(cmdline))
        return -1;

    scan_state state = WORD_START;
    const char* opt = option;
    int len = -1;
    int64_t out = 0;
    uint64_t limit = scan_limit(cmdline);

    for (uint64_t i = 0; i < limit; i++) {
        char c = byte_at(cmdline, i);
        if (!c)
            break;
        switch (state) {
        case WORD_START:
            if (is_separator(c))
                break;
            state = WORD_COMPARE;
            opt = option;
            [[fallthrough]];
        case WORD_COMPARE:
            if (c == '=' && !*opt) {
                // Each new occurrence restarts the copy: the last one wins.
                len = 0;
                out = 0;
                state = VALUE_COPY;
            } else if (is_separator(c)) {
                state = WORD_START;
            } else if (c != *opt) {
                state = WORD_SKIP;
            } else {
                opt++;
            }
            break;
        case WORD_SKIP:
            if (is_separator(c))
                state = WORD_START;
            break;
        case VALUE_COPY:
            if (is_separator(c)) {
                state = WORD_START;
            } else {
                if (len < (int64_t)size - 1)
                    buf[out++] = c;
                len++;
            }
            break;
        }
    }

    // A size of 0 (or less) holds nothing, not even the NUL.
    if (size > 0)
        buf[out] = 0;
    return len;
}

int cmdline_scan_flag(uint64_t cmdline, const char* option)
{
    if (no_cmdline(cmdline))
        return -1;

    scan_state state = WORD_START;
    const char* opt = option;
    int word_pos = 0;
    uint64_t limit = scan_limit(cmdline);

    for (uint64_t i = 0; i < limit; i++) {
        char c = byte_at(cmdline, i);
        switch (state) {
        case WORD_START:
            if (!c)
                return 0;
            if (is_separator(c))
                break;
            state = WORD_COMPARE;
            word_pos = (int)(i + 1);
            opt = option;
            [[fallthrough]];
        case WORD_COMPARE:
            if (!*opt) {
                if (!c || is_separator(c))
                    return word_pos;
                state = WORD_SKIP;
            } else if (!c) {
                return 0;
            } else if (c != *opt) {
                // A separator here too: the byte after it belongs to the
                // skipped word.
                state = WORD_SKIP;
            } else {
                opt++;
            }
            break;
        case WORD_SKIP:
            if (!c)
                return 0;
            if (is_separator(c))
                state = WORD_START;
            break;
        case VALUE_COPY:
            break;
        }
    }
    return 0;
}

int find_option_value(const char* option, char* buf, int32_t size)
{
    return cmdline_scan_value(boot_cmdline_addr(), option, buf, size);
}

int find_option_flag(const char* option)
{
    return cmdline_scan_flag(boot_cmdline_addr(), option);
}
