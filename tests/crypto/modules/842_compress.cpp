// Test-only module "842_compress": the compressor of the library the 842
// binding depends on, writing the "kRL1" format (krl_format.h). It keeps
// its checksum table in the caller's working memory and remembers which
// working memory the last call got, so tests can see what the binding
// passed.
#include <kavro/module.h>
#include <kavro/sw842.h>

#include "krl_format.h"

extern "C" {

void* sw842_compress_wmem;

// The run of equal bytes starting at src[i], at most KRL_MAX_RUN long.
static unsigned int krl_run(const u8* src, unsigned int slen, unsigned int i)
{
    unsigned int n = 1;
    while (i + n < slen && n < KRL_MAX_RUN && src[i + n] == src[i])
        ++n;
    return n;
}

int sw842_compress(const u8* src, unsigned int slen, u8* dst, unsigned int* dlen, void* wmem)
{
    sw842_compress_wmem = wmem;
    if (!wmem || !dlen || (slen && !src))
        return -EINVAL;
    unsigned int cap = *dlen;
    if (cap < KRL_HEADER + KRL_TRAILER)
        return -KRL_ENOSPC;
    u32* table = static_cast<u32*>(wmem);
    krl_crc_table(table);
    for (int k = 0; k < 4; ++k)
        dst[k] = krl_magic[k];
    krl_put32(dst + 4, slen);
    unsigned int out = KRL_HEADER;
    unsigned int i = 0;
    while (i < slen) {
        unsigned int run = krl_run(src, slen, i);
        if (run >= KRL_MIN_RUN) {
            if (cap - out < 2 + KRL_TRAILER)
                return -KRL_ENOSPC;
            dst[out++] = static_cast<u8>(0x80 | (run - KRL_MIN_RUN));
            dst[out++] = src[i];
            i += run;
            continue;
        }
        // Literals up to the next run worth coding.
        unsigned int n = 0;
        while (i + n < slen && n < KRL_MAX_LITERAL && krl_run(src, slen, i + n) < KRL_MIN_RUN)
            ++n;
        if (cap - out < 1 + n + KRL_TRAILER)
            return -KRL_ENOSPC;
        dst[out++] = static_cast<u8>(n - 1);
        for (unsigned int k = 0; k < n; ++k)
            dst[out++] = src[i + k];
        i += n;
    }
    krl_put32(dst + out, krl_crc(table, src, slen));
    *dlen = out + KRL_TRAILER;
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(sw842_compress);
EXPORT_SYMBOL(sw842_compress_wmem);
MODULE_DESCRIPTION("Test library: run-length compressor");
