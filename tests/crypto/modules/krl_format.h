// The stream format of the test-only compression library ("kRL1"), shared by
// its two modules. It is a simple reversible run-length code, enough to
// prove that data makes the round trip through the binding unchanged:
//
//   "kRL1"  magic, 4 bytes
//   u32     length of the original data (little-endian)
//   tokens  control byte c < 0x80: c + 1 literal bytes follow;
//           c >= 0x80: the next byte repeated (c & 0x7f) + 3 times
//   u32     CRC-32 (reflected, polynomial 0xedb88320) of the original data
//
// Errors: -22 for a stream that is not of this format (bad magic, a token
// running past the end, lengths that disagree), -28 when the destination is
// too small, -74 when the checksum does not match.
#pragma once

#include <kavro/types.h>

#define KRL_HEADER 8
#define KRL_TRAILER 4
#define KRL_MAX_LITERAL 128
#define KRL_MIN_RUN 3
#define KRL_MAX_RUN (0x7f + KRL_MIN_RUN)
#define KRL_ENOSPC 28
#define KRL_EBADMSG 74

static inline const u8 krl_magic[4] = {'k', 'R', 'L', '1'};

// The table lives in the caller's memory (the compressor's working memory,
// or a stack array in the decompressor).
static inline void krl_crc_table(u32* table)
{
    for (u32 i = 0; i < 256; ++i) {
        u32 c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0xedb88320u : c >> 1;
        table[i] = c;
    }
}

static inline u32 krl_crc(const u32* table, const u8* p, unsigned int n)
{
    u32 c = 0xffffffffu;
    for (unsigned int i = 0; i < n; ++i)
        c = table[(c ^ p[i]) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

static inline void krl_put32(u8* p, u32 v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<u8>(v >> (8 * i));
}

static inline u32 krl_get32(const u8* p)
{
    return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24;
}
