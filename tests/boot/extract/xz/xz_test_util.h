// Stream builders and reference decoding for the XZ decoder tests, all on
// top of liblzma (the trusted peer).
#pragma once

#include <lzma.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "boot/extract/heap.h"
#include "boot/extract/xz/xz.h"

namespace xzt {

using bytes = std::vector<uint8_t>;

struct enc_opts {
    uint32_t preset = 6;
    bool extreme = false;
    uint32_t dict = 0; // 0 = the preset's
    bool x86 = true;
    lzma_check check = LZMA_CHECK_CRC32;
    uint64_t block_size = 0; // 0 = one block
    // A negative value keeps the preset's setting; 0 is a real choice for each of them.
    int lc = -1, lp = -1, pb = -1;
};

// Any filter chain (for the unsupported-options rows).
inline bytes encode_chain(const bytes& data, lzma_filter* filters, lzma_check check)
{
    bytes out(lzma_stream_buffer_bound(data.size()) + 4096);
    size_t out_pos = 0;
    if (lzma_stream_buffer_encode(filters, check, nullptr, data.data(), data.size(), out.data(), &out_pos,
                                  out.size()) != LZMA_OK)
        return {};
    out.resize(out_pos);
    return out;
}

// An empty result means that encoding failed, as even empty data gives a stream with a header and
// footer.
inline bytes encode(const bytes& data, const enc_opts& o)
{
    lzma_options_lzma lz;
    lzma_lzma_preset(&lz, o.preset | (o.extreme ? LZMA_PRESET_EXTREME : 0));
    if (o.dict)
        lz.dict_size = o.dict;
    if (o.lc >= 0)
        lz.lc = o.lc;
    if (o.lp >= 0)
        lz.lp = o.lp;
    if (o.pb >= 0)
        lz.pb = o.pb;
    // Room for the x86 filter, LZMA2 and the terminator. LZMA2 has to come last in the chain, and
    // its entry points at lz, so lz must live until encoding ends.
    lzma_filter filters[3];
    int n = 0;
    if (o.x86)
        filters[n++] = {LZMA_FILTER_X86, nullptr};
    filters[n++] = {LZMA_FILTER_LZMA2, &lz};
    filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
    if (o.block_size == 0)
        return encode_chain(data, filters, o.check);
    // The multithreaded encoder starts a new block after every block_size input bytes, which the
    // single-call one cannot do; one thread is enough for that.
    lzma_mt mt{};
    mt.threads = 1;
    mt.block_size = o.block_size;
    mt.filters = filters;
    mt.check = o.check;
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_stream_encoder_mt(&s, &mt) != LZMA_OK)
        return {};
    // Each further block adds its own header and index record, which the slack has to hold. If it
    // does not, lzma_code ends with an error and the result is empty.
    bytes out(lzma_stream_buffer_bound(data.size()) + 4096);
    s.next_in = data.data();
    s.avail_in = data.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    lzma_ret r = lzma_code(&s, LZMA_FINISH);
    while (r == LZMA_OK)
        r = lzma_code(&s, LZMA_FINISH);
    out.resize(out.size() - s.avail_out);
    lzma_end(&s);
    if (r != LZMA_STREAM_END)
        return {};
    return out;
}

// liblzma's single-call buffer decoder: the reference result.
struct ref_result {
    lzma_ret ret;
    size_t in_pos;
    bytes out;
};

inline ref_result ref_decode(const bytes& in, size_t out_cap)
{
    ref_result r{};
    // Keeps the buffer non-empty so that data() is a real pointer, while the decoder is still told
    // the true out_cap, even 0.
    r.out.resize(out_cap ? out_cap : 1);
    uint64_t memlimit = UINT64_MAX;
    size_t out_pos = 0;
    r.ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, in.data(), &r.in_pos, in.size(), r.out.data(),
                                      &out_pos, out_cap);
    r.out.resize(out_pos);
    return r;
}

// Our decoder over a separate buffer with a canary tail behind out_size.
struct our_result {
    xz_ret ret;
    size_t in_pos;
    bytes out;
    bool canary_ok;
};

constexpr size_t CANARY = 64;

inline void heap_fresh()
{
    boot_heap_install(reinterpret_cast<uintptr_t>(boot_heap_area), BOOT_HEAP_SIZE);
}

// Uses the boot heap as it stands, so heap_fresh() must have run before. With unbounded set, the
// decoder is told SIZE_MAX although the buffer still ends CANARY bytes after out_cap, so the
// stream must not decode to more than fits.
inline our_result our_decode(const bytes& in, size_t out_cap, bool unbounded = false)
{
    our_result r{};
    bytes buf(out_cap + CANARY, 0xa5);
    xz_dec* d = xz_dec_init(XZ_SINGLE, 0);
    if (d == nullptr) {
        r.ret = XZ_MEM_ERROR;
        return r;
    }
    xz_buf b{in.data(), 0, in.size(), buf.data(), 0, unbounded ? SIZE_MAX : out_cap};
    r.ret = xz_dec_run(d, &b);
    xz_dec_end(d);
    r.in_pos = b.in_pos;
    r.canary_ok = true;
    // Has to run before the resize below, which cuts the canary off.
    for (size_t k = out_cap; k < buf.size(); ++k)
        if (buf[k] != 0xa5)
            r.canary_ok = false;
    buf.resize(b.out_pos);
    r.out = std::move(buf);
    return r;
}

inline uint32_t crc32_ref(const uint8_t* p, size_t n) { return lzma_crc32(p, n, 0); }

inline void put_le32(uint8_t* p, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        p[k] = static_cast<uint8_t>(v >> (8 * k));
}

inline uint32_t get_le32(const uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Region boundaries of a single stream (no trailing data).
struct layout {
    size_t block_header_size = 0;       // of the first block (at 12), 0 if none
    size_t index = 0;                   // index start
    size_t footer = 0;                  // footer start
};

inline layout layout_of(const bytes& s)
{
    layout l;
    l.footer = s.size() - 12;
    // The footer stores the index size in units of four bytes, less one: a stored 1 means (1 + 1)
    // * 4 = 8 bytes, so the index starts 8 bytes before the footer.
    size_t backward = (static_cast<size_t>(get_le32(&s[l.footer + 4])) + 1) * 4;
    l.index = l.footer - backward;
    // A zero byte here is the start of the index, which means there are no blocks. Otherwise 2
    // stands for (2 + 1) * 4 = 12 bytes.
    l.block_header_size = s[12] ? (static_cast<size_t>(s[12]) + 1) * 4 : 0;
    return l;
}

// Re-fixes the CRC32 of the stream header, the first block header, the
// index and the footer after a patch.
inline void refix_crcs(bytes& s)
{
    put_le32(&s[8], crc32_ref(&s[6], 2));
    // Read from the patched bytes, so a patch to a size field moves the regions whose CRCs are
    // re-fixed.
    layout l = layout_of(s);
    if (l.block_header_size) {
        size_t h = l.block_header_size;
        put_le32(&s[12 + h - 4], crc32_ref(&s[12], h - 4));
    }
    put_le32(&s[l.footer - 4], crc32_ref(&s[l.index], l.footer - 4 - l.index));
    put_le32(&s[l.footer], crc32_ref(&s[l.footer + 4], 6));
}

// Test inputs.
inline bytes random_bytes(size_t n, uint64_t seed)
{
    bytes v(n);
    // Seed 0 starts from 1, as xorshift never leaves a zero state.
    uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

inline bytes text_bytes(size_t n, uint64_t seed)
{
    static const char* words[] = {"the ", "kernel ", "image ", "decodes ", "its ", "payload ", "in ",
                                  "place, ", "and ", "then ", "moves ", "each ", "segment.\n", "boot ",
                                  "loader ", "hands ", "over ", "a ", "page ", "of ", "parameters; "};
    bytes v;
    v.reserve(n + 16);
    // One random byte picks one word. The shortest word has two characters, so n / 2 + 16 picks
    // are enough.
    bytes r = random_bytes(n / 2 + 16, seed);
    size_t k = 0;
    while (v.size() < n) {
        const char* w = words[r[k++ % r.size()] % (sizeof words / sizeof words[0])];
        v.insert(v.end(), w, w + std::strlen(w));
    }
    v.resize(n);
    return v;
}

// x86-64 machine code: the running test program's own file.
bytes code_bytes(size_t n);

} // namespace xzt
