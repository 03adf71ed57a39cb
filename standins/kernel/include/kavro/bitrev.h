// Bit reversal through the kernel's table of reversed bytes.
#pragma once

#include <kavro/types.h>

extern "C" const u8 byte_rev_table[256];

static inline u8 bitrev8(u8 byte)
{
    return byte_rev_table[byte];
}
static inline u32 bitrev32(u32 x)
{
    return (u32)bitrev8((u8)x) << 24 | (u32)bitrev8((u8)(x >> 8)) << 16 | (u32)bitrev8((u8)(x >> 16)) << 8
        | bitrev8((u8)(x >> 24));
}
