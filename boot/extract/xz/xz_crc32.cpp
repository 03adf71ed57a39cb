// CRC-32 (reflected polynomial 0xedb88320) for the stream header, block
// headers, index, footer and the CRC32 block check. Slice-by-8 keeps the check
// of a 60 MB payload at a few milliseconds without any vector registers.
#include "boot/extract/xz/xz_private.h"

// bss: the image's data is linked at 0 and must not hold anything that
// depends on where it runs, and a run-time fill costs microseconds.
uint32_t xz_crc32_table[8][256];

void xz_crc32_init()
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int k = 0; k < 8; ++k)
            r = (r >> 1) ^ (0xedb88320u & (0u - (r & 1)));
        xz_crc32_table[0][i] = r;
    }
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = xz_crc32_table[0][i];
        for (int t = 1; t < 8; ++t) {
            r = (r >> 8) ^ xz_crc32_table[0][r & 0xff];
            xz_crc32_table[t][i] = r;
        }
    }
}

uint32_t xz_crc32(const uint8_t* buf, size_t size, uint32_t crc)
{
    const uint32_t (*t)[256] = xz_crc32_table;
    crc = ~crc;
    while (size != 0 && (reinterpret_cast<uintptr_t>(buf) & 7) != 0) {
        crc = t[0][(crc ^ *buf++) & 0xff] ^ (crc >> 8);
        --size;
    }
    while (size >= 8) {
        uint64_t v;
        __builtin_memcpy(&v, buf, 8);
        v ^= crc;
        crc = t[7][v & 0xff] ^ t[6][(v >> 8) & 0xff] ^ t[5][(v >> 16) & 0xff] ^
              t[4][(v >> 24) & 0xff] ^ t[3][(v >> 32) & 0xff] ^ t[2][(v >> 40) & 0xff] ^
              t[1][(v >> 48) & 0xff] ^ t[0][v >> 56];
        buf += 8;
        size -= 8;
    }
    while (size != 0) {
        crc = t[0][(crc ^ *buf++) & 0xff] ^ (crc >> 8);
        --size;
    }
    return ~crc;
}
