// Test-only module "842_decompress": the decompressor of the library the
// 842 binding depends on, reading the "kRL1" format (krl_format.h) and
// checking every length and the checksum.
#include <kavro/module.h>
#include <kavro/sw842.h>

#include "krl_format.h"

extern "C" {

// Decodes straight into dst in one pass, with *dlen holding the room on entry and the decoded
// length on success. The checksum is taken over the output, so dst may already be written when an
// error is returned, while *dlen is then unchanged. An empty original is a 12-byte stream that
// skips the token loop.
int sw842_decompress(const u8* src, unsigned int slen, u8* dst, unsigned int* dlen)
{
    if (!dlen || !src)
        return -EINVAL;
    if (slen < KRL_HEADER + KRL_TRAILER)
        return -EINVAL;
    for (int k = 0; k < 4; ++k)
        if (src[k] != krl_magic[k])
            return -EINVAL;
    unsigned int want = krl_get32(src + 4);
    if (want > *dlen)
        return -KRL_ENOSPC;
    // Cannot wrap, since slen is at least 12 here. Five equal bytes give slen 14 and end 10:
    // control 0x82 at 8 means run 5, its value at 9.
    unsigned int end = slen - KRL_TRAILER;
    unsigned int in = KRL_HEADER;
    unsigned int out = 0;
    while (in < end) {
        u8 c = src[in++];
        if (c & 0x80) {
            unsigned int run = (c & 0x7fu) + KRL_MIN_RUN;
            // out never exceeds want, so want - out cannot wrap.
            if (in >= end || run > want - out)
                return -EINVAL;
            u8 b = src[in++];
            for (unsigned int k = 0; k < run; ++k)
                dst[out++] = b;
        } else {
            unsigned int n = c + 1u;
            if (n > end - in || n > want - out)
                return -EINVAL;
            for (unsigned int k = 0; k < n; ++k)
                dst[out++] = src[in++];
        }
    }
    if (out != want)
        return -EINVAL;
    u32 table[256];
    krl_crc_table(table);
    if (krl_crc(table, dst, out) != krl_get32(src + end))
        return -KRL_EBADMSG;
    *dlen = out;
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(sw842_decompress);
MODULE_DESCRIPTION("Test library: run-length decompressor");
