// Pieces shared by the decoder's translation units; not an interface.
#pragma once

#include "boot/extract/xz/xz.h"

#include <lzma/LzmaDec.h>

// Defined by the packaged LZMA core but not declared in its header: resets the
// dictionary bookkeeping and/or the coder state at an LZMA2 chunk boundary.
extern "C" void LzmaDec_InitDicAndState(CLzmaDec* p, Bool initDic, Bool initState);

// Probability slots for lc + lp <= 4, the most LZMA2 allows.
constexpr uint32_t XZ_LZMA_PROBS = 1846 + (768u << 4);

// Undoes the x86 branch conversion over one whole block's output, which
// starts at block offset 0. The last (up to 4) bytes stay as they are.
void xz_bcj_x86_decode(uint8_t* buf, size_t size);

// Slice-by-8 CRC-32 tables; [0] is the classic byte table.
extern uint32_t xz_crc32_table[8][256];
