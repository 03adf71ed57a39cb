// The LZMA core: the LZMA SDK decoder as shipped by the system's lzma-dev
// package, compiled here unchanged from its installed location. Its only
// outside call is memcpy (on at most 20 bytes); it holds no pointer-valued
// initialised data, and with the image's flags it uses no SSE.
//
// How it is driven: dic is the caller's output buffer, dicPos the output
// position, and each LZMA2 chunk is one LzmaDec_DecodeToDic call bounded by
// the chunk's unpacked end (see xz_dec_stream.cpp).
#include "boot/extract/xz/xz_private.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <lzma/LzmaDec.c>
#pragma GCC diagnostic pop
