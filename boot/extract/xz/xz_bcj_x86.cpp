// x86 branch-conversion decoder. The encoder turned the relative targets of
// E8 (call) and E9 (jmp) opcodes into absolute ones; this turns them back.
// It runs once over a whole block after LZMA2 has finished that block: the
// output buffer is also the LZMA2 dictionary, and matches must see the bytes
// as LZMA2 produced them, so filtering earlier would corrupt later matches.
#include "boot/extract/xz/xz_private.h"

namespace {

inline bool msbyte_ok(uint8_t b) { return b == 0x00 || b == 0xff; }

// Index of the next E8/E9 byte in [i, limit), or limit. Eight bytes at a time:
// (byte & 0xfe) ^ 0xe8 is zero exactly for E8 and E9, and the lowest zero byte
// of a word is found exactly by the borrow trick.
inline size_t next_branch(const uint8_t* buf, size_t i, size_t limit)
{
    constexpr uint64_t ones = 0x0101010101010101ull;
    while (i + 8 <= limit) {
        uint64_t v;
        __builtin_memcpy(&v, buf + i, 8);
        uint64_t t = (v & (0xfe * ones)) ^ (0xe8 * ones);
        uint64_t z = (t - ones) & ~t & (0x80 * ones);
        if (z != 0)
            return i + (static_cast<unsigned>(__builtin_ctzll(z)) >> 3);
        i += 8;
    }
    while (i < limit && (buf[i] & 0xfe) != 0xe8)
        ++i;
    return i;
}

} // namespace

void xz_bcj_x86_decode(uint8_t* buf, size_t size)
{
    if (size < 5)
        return;
    const size_t limit = size - 4; // a branch needs its four operand bytes
    uint32_t mask = 0;             // recent E8/E9 look-alikes, one bit per byte
    size_t prev = 0;
    bool have_prev = false;
    size_t i = 0;
    for (;;) {
        i = next_branch(buf, i, limit);
        if (i >= limit)
            break;
        size_t off = have_prev ? i - prev : 5;
        prev = i;
        have_prev = true;
        if (off > 5) {
            mask = 0;
        } else {
            for (size_t k = 0; k < off; ++k)
                mask = (mask & 0x77) << 1;
        }
        uint8_t b4 = buf[i + 4];
        // 0x17: mask patterns (bits 1-3) after which a conversion is allowed.
        if (msbyte_ok(b4) && ((0x17u >> ((mask >> 1) & 7)) & 1) != 0 && (mask >> 1) < 0x10) {
            uint32_t src = static_cast<uint32_t>(b4) << 24 | static_cast<uint32_t>(buf[i + 3]) << 16 |
                           static_cast<uint32_t>(buf[i + 2]) << 8 | buf[i + 1];
            uint32_t dest;
            for (;;) {
                dest = src - static_cast<uint32_t>(i + 5);
                if (mask == 0)
                    break;
                // Bit number for mask >> 1 in {0..7}: 0,1,2,2,3,3,3,3.
                unsigned n = (0xffa4u >> (2 * (mask >> 1))) & 3;
                uint8_t b = static_cast<uint8_t>(dest >> (24 - n * 8));
                if (!msbyte_ok(b))
                    break;
                src = dest ^ ((1u << (32 - n * 8)) - 1);
            }
            buf[i + 4] = static_cast<uint8_t>(0u - ((dest >> 24) & 1));
            buf[i + 3] = static_cast<uint8_t>(dest >> 16);
            buf[i + 2] = static_cast<uint8_t>(dest >> 8);
            buf[i + 1] = static_cast<uint8_t>(dest);
            i += 5;
            mask = 0;
        } else {
            ++i;
            mask |= 1;
            if (msbyte_ok(b4))
                mask |= 0x10;
        }
    }
}
