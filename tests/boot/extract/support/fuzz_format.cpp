// Fuzzes the bounded formatter: formats assembled from the input (literal
// text and conversions with random flags, widths, precisions and modifiers,
// "*" included), each argument of the kind its conversion takes, into a heap
// buffer of exactly the chosen size. Checks the result against the stored
// text and that nothing is written outside the buffer.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/extract/format.h"

namespace {

struct reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() { return n ? (n--, *p++) : 0; }
};

const uint16_t wide_samples[][6] = {
    {'a', 'b', 0}, {0xe9, 'x', 0}, {0xd83d, 0xde00, 'z', 0}, {0xd800, 0}, {0xdc00, 'q', 0},
    {0x20ac, 0xd800, 0xd800, 0xdfff, 0}, {0},
};
const char* const text_samples[] = {"", "a", "hello", "\xc3\xa9", "a rather longer argument string"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    reader in{data, size};
    size_t bufsize = in.byte() % 80;
    std::string fmt;
    uint64_t args[12] = {};
    int nargs = 0;
    int conversions = 0;
    while (in.n && nargs < 9 && conversions < 4) {
        uint8_t op = in.byte();
        if (op < 0x60) {
            fmt += (char)(op % 2 ? 'a' + op % 26 : "%x-+ #.*0lh"[op % 11]);
            if (fmt.back() == '%')
                fmt += '%';
            continue;
        }
        conversions++;
        fmt += '%';
        uint8_t flags = in.byte();
        for (int b = 0; b < 5; b++)
            if (flags & (1 << b))
                fmt += "-+ #0"[b];
        uint8_t w = in.byte();
        if (w & 0x80) {
            fmt += '*';
            args[nargs++] = (uint64_t)(int64_t)(int8_t)(w << 1) / 2;
        } else if (w & 0x40) {
            fmt += std::to_string(w & 0x3f);
        }
        uint8_t pr = in.byte();
        if (pr & 0x80) {
            fmt += ".*";
            args[nargs++] = (uint64_t)(int64_t)((int)(pr & 0x3f) - 8);
        } else if (pr & 0x40) {
            fmt += "." + std::to_string(pr & 0x3f);
        }
        const char* mods[] = {"", "h", "hh", "l", "ll"};
        uint8_t m = in.byte();
        fmt += mods[m % 5];
        char conv = "cdiouxXsp"[in.byte() % 9];
        fmt += conv;
        uint64_t v = 0;
        for (int i = 0; i < 8; i++)
            v = v << 8 | in.byte();
        if (conv == 's') {
            bool wide = m % 5 == 3 || m % 5 == 4;
            if (v % 7 == 0)
                v = 0;
            else if (wide)
                v = (uint64_t)(uintptr_t)wide_samples[v % 7];
            else
                v = (uint64_t)(uintptr_t)text_samples[v % 5];
        }
        args[nargs++] = v;
    }

    // Every argument travels in an 8-byte slot, so passing twelve 64-bit
    // values serves any mix of int, 64-bit and pointer conversions.
    std::vector<char> buf(bufsize ? bufsize : 1, '\x5a');
    char* out = bufsize ? buf.data() : nullptr;
    int n = boot_snprintf(out, bufsize, fmt.c_str(), args[0], args[1], args[2], args[3], args[4],
                          args[5], args[6], args[7], args[8], args[9], args[10], args[11]);
    if (n < 0)
        __builtin_trap();
    if (bufsize) {
        size_t term = (size_t)n < bufsize - 1 ? (size_t)n : bufsize - 1;
        if (buf[term] != 0)
            __builtin_trap();
    }
    // The same format into a large buffer must give the same length, and the
    // small buffer's text must be its prefix up to the first NUL.
    std::vector<char> big((size_t)n + 1, '\x5a');
    int m = boot_snprintf(big.data(), big.size(), fmt.c_str(), args[0], args[1], args[2], args[3],
                          args[4], args[5], args[6], args[7], args[8], args[9], args[10], args[11]);
    if (m != n || big[(size_t)n] != 0)
        __builtin_trap();
    if (bufsize) {
        for (size_t i = 0; i < bufsize - 1 && i < (size_t)n && buf[i]; i++)
            if (buf[i] != big[i])
                __builtin_trap();
    }
    return 0;
}
