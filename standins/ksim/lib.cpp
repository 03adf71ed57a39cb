// ksim's library routines for modules: CRC-32 and the reversed-byte table.
#include <kavro/bitrev.h>
#include <kavro/crc32.h>

namespace {

// Computes at compile time a 256-byte table of bit-reversed bytes (index 1 holds 0x80), exports it
// with C linkage, and adds a CRC-32 that works bit by bit.
constexpr u8 reversed(unsigned b)
{
    unsigned r = 0;
    for (int i = 0; i < 8; ++i)
        r |= ((b >> i) & 1) << (7 - i);
    return static_cast<u8>(r);
}

struct table {
    u8 v[256];
};
constexpr table make_table()
{
    table t{};
    for (unsigned i = 0; i < 256; ++i)
        t.v[i] = reversed(i);
    return t;
}
constexpr table rev = make_table();

}  // namespace

extern "C" {

const u8 byte_rev_table[256] = {
#define R(i) rev.v[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

// Neither end is inverted here: the caller picks the starting value, and passing a result back in
// continues the sum over the next chunk. Zero length returns crc unchanged.
u32 crc32_le(u32 crc, const unsigned char* p, size_t len)
{
    while (len--) {
        crc ^= *p++;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return crc;
}

}  // extern "C"
