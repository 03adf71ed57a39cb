// libFuzzer, differential: the input describes encoder settings, a few byte
// mutations and the data. The data is compressed with liblzma, mutated, and
// decoded by both decoders into bounded buffers. Whenever ours reports
// success, liblzma must agree byte for byte and stop at the same place; an
// unmutated stream must always decode to the data.
#include <lzma.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot/extract/heap.h"
#include "boot/extract/xz/xz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    // cfg0: lc (2 bits), lp (1), pb (2), x86, check none, one byte of spare
    // output room; cfg1: normal/fast mode, nice_len.
    const uint8_t cfg = data[0];
    const uint8_t cfg1 = data[1];
    const unsigned nmut = data[2] % 4;
    data += 3;
    size -= 3;
    if (size < nmut * 3)
        return 0;
    const uint8_t* mut = data;
    data += nmut * 3;
    size -= nmut * 3;

    // One match finder and one dictionary size for every run, so that the
    // persistent encoder below keeps its tables instead of remapping them.
    lzma_options_lzma lz;
    lzma_lzma_preset(&lz, 6);
    lz.dict_size = 1u << 16;
    lz.mf = LZMA_MF_BT4;
    lz.lc = cfg & 3;
    lz.lp = (cfg >> 2) & 1;
    lz.pb = (cfg >> 3) & 3;
    lz.mode = (cfg1 & 1) ? LZMA_MODE_FAST : LZMA_MODE_NORMAL;
    lz.nice_len = 8 + (cfg1 >> 1);
    lzma_filter filters[3];
    int n = 0;
    if (cfg & 0x20)
        filters[n++] = {LZMA_FILTER_X86, nullptr};
    filters[n++] = {LZMA_FILTER_LZMA2, &lz};
    filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
    const lzma_check check = (cfg & 0x40) ? LZMA_CHECK_NONE : LZMA_CHECK_CRC32;

    // Encoder and decoder streams live across runs: re-initialising them
    // reuses their memory, where fresh ones would map and fault in several
    // hundred KiB per run.
    static lzma_stream enc = LZMA_STREAM_INIT;
    static lzma_stream dec = LZMA_STREAM_INIT;
    std::vector<uint8_t> stream(lzma_stream_buffer_bound(size) + 64);
    if (lzma_stream_encoder(&enc, filters, check) != LZMA_OK)
        abort();
    enc.next_in = data;
    enc.avail_in = size;
    enc.next_out = stream.data();
    enc.avail_out = stream.size();
    lzma_ret er;
    do
        er = lzma_code(&enc, LZMA_FINISH);
    while (er == LZMA_OK);
    if (er != LZMA_STREAM_END)
        abort();
    const size_t slen = stream.size() - enc.avail_out;
    stream.resize(slen);
    for (unsigned k = 0; k < nmut; ++k) {
        size_t off = (static_cast<size_t>(mut[3 * k]) | static_cast<size_t>(mut[3 * k + 1]) << 8) % slen;
        stream[off] ^= mut[3 * k + 2];
    }
    bool mutated = false;
    for (unsigned k = 0; k < nmut; ++k)
        mutated |= mut[3 * k + 2] != 0;
    // Exactly sized heap copies, so that ASan sees any access outside them.
    uint8_t* in = static_cast<uint8_t*>(malloc(slen));
    memcpy(in, stream.data(), slen);
    const size_t cap = size + (cfg >> 7);
    uint8_t* ours = static_cast<uint8_t*>(malloc(cap ? cap : 1));
    std::vector<uint8_t> ref(cap ? cap : 1);

    boot_heap_install(reinterpret_cast<uintptr_t>(boot_heap_area), BOOT_HEAP_SIZE);
    xz_dec* d = xz_dec_init(XZ_SINGLE, 0);
    if (d == nullptr)
        abort();
    xz_buf b{in, 0, slen, ours, 0, cap};
    const xz_ret r = xz_dec_run(d, &b);
    xz_dec_end(d);
    if (boot_heap.live_count != 0)
        abort();

    if (lzma_stream_decoder(&dec, UINT64_MAX, 0) != LZMA_OK)
        abort();
    dec.next_in = stream.data();
    dec.avail_in = slen;
    dec.next_out = ref.data();
    dec.avail_out = cap;
    lzma_ret lr;
    do
        lr = lzma_code(&dec, LZMA_FINISH);
    while (lr == LZMA_OK);
    const size_t ref_in = slen - dec.avail_in;
    const size_t ref_out = cap - dec.avail_out;

    if (!mutated && (r != XZ_STREAM_END || b.out_pos != size || memcmp(ours, data, size) != 0))
        abort();
    if (r == XZ_STREAM_END) {
        if (lr != LZMA_STREAM_END || ref_in != b.in_pos || ref_out != b.out_pos || memcmp(ours, ref.data(), ref_out) != 0)
            abort();
    } else if (lr == LZMA_STREAM_END && r != XZ_OPTIONS_ERROR) {
        // liblzma accepts more options (CRC64, SHA-256, dictionary 40); any
        // other disagreement on a stream liblzma decodes is a bug.
        abort();
    }
    free(ours);
    free(in);
    return 0;
}
