// CRC-32 (polynomial 0xedb88320, least significant bit first), without the
// initial or final inversion: the caller passes the start value.
#pragma once

#include <kavro/types.h>

extern "C" u32 crc32_le(u32 crc, const unsigned char* p, size_t len);
