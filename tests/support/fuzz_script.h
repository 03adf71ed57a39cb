// The input of the fuzz targets that play a hostile peer (hypervisor, TDX
// module, firmware), read as a stream from the front: first what the code
// under test is asked to do, then every answer the peer gives, in the order
// it is asked. Once the input runs out every read gives 0, which the
// targets take as "answer honestly".
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

struct fuzz_script {
    const uint8_t* p = nullptr;
    size_t n = 0;

    bool empty() const { return n == 0; }
    uint8_t u8()
    {
        if (n == 0)
            return 0;
        --n;
        return *p++;
    }
    // Little-endian, `bytes` wide.
    uint64_t le(unsigned bytes)
    {
        uint64_t v = 0;
        for (unsigned i = 0; i < bytes; ++i)
            v |= static_cast<uint64_t>(u8()) << (8 * i);
        return v;
    }
    uint16_t u16() { return static_cast<uint16_t>(le(2)); }
    uint32_t u32() { return static_cast<uint32_t>(le(4)); }
    uint64_t u64() { return le(8); }
};

// A broken invariant: says which, and ends the run for libFuzzer to report.
[[noreturn]] inline __attribute__((format(printf, 1, 2))) void fail(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "invariant broken: ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    va_end(ap);
    abort();
}

inline void check(bool ok, const char* what)
{
    if (!ok)
        fail("%s", what);
}
