// libFuzzer: arbitrary bytes decoded into a bounded buffer. The first input
// byte picks the output size and how the rest is used: as a whole stream
// (optionally with the stream header and first block header CRCs re-fixed,
// so mutations reach the parsers behind them), or as the LZMA2 data of one
// block wrapped in a valid stream and block header (so the chunk layer and
// the LZMA core get fuzzed directly). The decoder must never crash, read
// outside the input, write outside the output, or leak heap blocks.
#include <cstdlib>
#include <cstring>

#include "boot/extract/heap.h"
#include "boot/extract/xz/xz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    xz_crc32_init();
    uint8_t* in;
    if ((mode & 3) == 3) {
        // Wrapped: stream header (check none), block header [x86,] LZMA2
        // with a 64 KiB dictionary, then the input as block data.
        const bool x86 = (mode & 4) != 0;
        uint8_t head[12 + 12] = {0xfd, '7', 'z', 'X', 'Z', 0, 0, 0};
        for (int k = 0; k < 4; ++k)
            head[8 + k] = static_cast<uint8_t>(xz_crc32(head + 6, 2, 0) >> (8 * k));
        uint8_t* h = head + 12;
        h[0] = 2; // 12-byte header
        h[1] = x86 ? 1 : 0;
        size_t p = 2;
        if (x86) {
            h[p++] = 0x04;
            h[p++] = 0x00;
        }
        h[p++] = 0x21;
        h[p++] = 0x01;
        h[p++] = 16; // 64 KiB
        while (p < 8)
            h[p++] = 0;
        for (int k = 0; k < 4; ++k)
            h[8 + k] = static_cast<uint8_t>(xz_crc32(h, 8, 0) >> (8 * k));
        in = static_cast<uint8_t*>(malloc(sizeof head + size));
        memcpy(in, head, sizeof head);
        memcpy(in + sizeof head, data, size);
        size += sizeof head;
    } else {
        in = static_cast<uint8_t*>(malloc(size ? size : 1));
        memcpy(in, data, size);
    }
    if ((mode & 3) == 1 && size >= 12)
        for (int k = 0; k < 4; ++k)
            in[8 + k] = static_cast<uint8_t>(xz_crc32(in + 6, 2, 0) >> (8 * k));
    if ((mode & 3) == 2 && size >= 13 && in[12] != 0) {
        size_t h = (static_cast<size_t>(in[12]) + 1) * 4;
        if (12 + h <= size)
            for (int k = 0; k < 4; ++k)
                in[12 + h - 4 + k] = static_cast<uint8_t>(xz_crc32(in + 12, h - 4, 0) >> (8 * k));
    }
    // Up to ~62 KiB: small enough for the sanitizer allocator to recycle.
    const size_t cap = static_cast<size_t>(mode >> 3) * 2048 + ((mode >> 2) & 1);
    uint8_t* out = static_cast<uint8_t*>(malloc(cap ? cap : 1));

    boot_heap_install(reinterpret_cast<uintptr_t>(boot_heap_area), BOOT_HEAP_SIZE);
    xz_dec* d = xz_dec_init(XZ_SINGLE, 0);
    if (d == nullptr)
        abort();
    xz_buf b{in, 0, size, out, 0, cap};
    xz_ret r = xz_dec_run(d, &b);
    xz_dec_end(d);
    if (boot_heap.live_count != 0)
        abort();
    if (r == XZ_STREAM_END && (b.in_pos > size || b.out_pos > cap))
        abort();
    if (r != XZ_STREAM_END && (b.in_pos != 0 || b.out_pos != 0))
        abort();
    if (r == XZ_OK || r == XZ_UNSUPPORTED_CHECK || r == XZ_MEMLIMIT_ERROR || r == XZ_MEM_ERROR)
        abort();
    free(out);
    free(in);
    return 0;
}
