// CRC-32 (reflected, polynomial 0xedb88320) that closes the padding blob:
// tk_blobgen appends it, and the test kernel recomputes it once the blob has
// been decoded and placed.
#pragma once

#include <stdint.h>

static inline uint32_t blob_crc32(const unsigned char* p, uint64_t n)
{
    // Static rather than on the stack: the test kernel's stack is small.
    static uint32_t table[256];
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0xedb88320u : c >> 1;
        table[i] = c;
    }
    uint32_t c = 0xffffffffu;
    for (uint64_t i = 0; i < n; i++)
        c = table[(c ^ p[i]) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}
