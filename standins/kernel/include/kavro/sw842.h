// The 842 compression library (modules 842_compress and 842_decompress).
//
// Both calls take the destination's capacity in *dlen and leave the number
// of bytes written there on success; they return 0 or a negative error
// number. The compressor needs a caller-provided working memory of
// SW842_MEM_COMPRESS bytes; the decompressor needs none.
#pragma once

#include <kavro/types.h>

#define SW842_MEM_COMPRESS 61440

extern "C" int sw842_compress(const u8* src, unsigned int slen, u8* dst, unsigned int* dlen, void* wmem);
extern "C" int sw842_decompress(const u8* src, unsigned int slen, u8* dst, unsigned int* dlen);
