// The .xz container and the LZMA2 chunk layer of the single-call decoder.
//
// The whole input is present, so the stream is parsed front to back in one
// pass with no resumable state machine. Every read is bounds-checked against
// in_size and every write against out_size (as counts, never as end
// pointers, since out_size may be SIZE_MAX). Input bytes are read once: the
// index is checked against running tallies of the blocks rather than by
// going back, which keeps in-place decoding sound.
#include "boot/extract/xz/xz_private.h"
#include "boot/extract/heap.h"

// Decodes one .xz stream, held wholly in memory, into one output buffer. xz_dec_init makes the
// decoder and fills the CRC tables, xz_dec_run does the work and xz_dec_end releases it.
// decode_stream walks header, blocks, index and footer with one reader; for each block it parses
// the header, expands the LZMA2 chunks straight into the output, undoes the x86 filter if named
// and verifies the check. Block sizes go into a tally that the index must reproduce. The caller's
// positions move only when the whole stream has passed.
struct xz_dec {
    CLzmaDec lzma;
    // LZMA probabilities follow, XZ_LZMA_PROBS entries.
};

namespace {

constexpr uint8_t CHECK_NONE = 0;
constexpr uint8_t CHECK_CRC32 = 1;
constexpr uint64_t FILTER_X86 = 0x04;
constexpr uint64_t FILTER_LZMA2 = 0x21;
constexpr uint32_t MAX_DICT_PROP = 39;

inline uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

// Read cursor over [in, in + size); `pos` never exceeds `size`.
struct reader {
    const uint8_t* in;
    size_t pos;
    size_t size;

    // Subtracting from size rather than adding to pos means a huge n cannot wrap around; this
    // relies on pos staying at or below size.
    bool has(size_t n) const { return n <= size - pos; }
    const uint8_t* at() const { return in + pos; }
};

// Running summary of (unpadded size, uncompressed size) pairs: the blocks as
// decoded and the index records as read must give the same one.
struct tally {
    uint64_t count;
    uint64_t unpadded_sum;
    uint64_t uncompressed_sum;
    // Chained over every pair in order, so it catches what the sums miss: pairs (100, 500) and
    // (120, 400) in swapped order give equal count and totals but a different CRC.
    uint32_t crc;

    void add(uint64_t unpadded, uint64_t uncompressed)
    {
        uint8_t pair[16];
        for (int k = 0; k < 8; ++k) {
            pair[k] = static_cast<uint8_t>(unpadded >> (8 * k));
            pair[8 + k] = static_cast<uint8_t>(uncompressed >> (8 * k));
        }
        ++count;
        unpadded_sum += unpadded;
        uncompressed_sum += uncompressed;
        crc = xz_crc32(pair, sizeof pair, crc);
    }
    bool same(const tally& o) const
    {
        return count == o.count && unpadded_sum == o.unpadded_sum &&
               uncompressed_sum == o.uncompressed_sum && crc == o.crc;
    }
};

// Variable-length integer of at most 9 bytes (63 bits), read from
// [p, limit). Non-minimal encodings and overlong values are corrupt; running
// out of bytes gives `short_ret`.
xz_ret read_vli(const uint8_t* buf, size_t& pos, size_t limit, uint64_t& value, xz_ret short_ret)
{
    // Seven bits per byte, lowest group first, top bit meaning more follow: 0xac 0x02 gives 0x2c +
    // (2 << 7) = 300.
    value = 0;
    for (unsigned k = 0; k < 9; ++k) {
        if (pos >= limit)
            return short_ret;
        uint8_t b = buf[pos++];
        value |= static_cast<uint64_t>(b & 0x7f) << (7 * k);
        // A final zero byte adds nothing, so 0x80 0x00 is refused as a longer spelling of 0; a
        // lone 0x00 is valid.
        if ((b & 0x80) == 0)
            return (b == 0 && k != 0) ? XZ_DATA_ERROR : XZ_OK;
    }
    return XZ_DATA_ERROR;
}

struct block_header {
    size_t size;
    bool has_compressed;
    bool has_uncompressed;
    uint64_t compressed;
    uint64_t uncompressed;
    bool x86;
    uint32_t dict_size;
};

// The low bit picks 2 or 3 and the rest the shift: 0 gives 2 << 11 = 4096, 1 gives 3 << 11 = 6144,
// and 39 gives 3 << 30, which still fits 32 bits.
uint32_t dict_size_of(uint8_t prop)
{
    return (2u | (prop & 1u)) << (prop / 2 + 11);
}

xz_ret parse_block_header(reader& r, block_header& h)
{
    // The caller has seen that this byte is present and not zero, so the size runs from 8 to 1024
    // bytes: 0x02 means 12, the last four being the CRC.
    h.size = (static_cast<size_t>(r.at()[0]) + 1) * 4;
    if (!r.has(h.size))
        return XZ_BUF_ERROR;
    const uint8_t* p = r.at();
    const size_t end = h.size - 4;
    // Once the CRC matches, a field running past end is corruption rather than short input, so
    // read_vli is given XZ_DATA_ERROR below.
    if (xz_crc32(p, end, 0) != le32(p + end))
        return XZ_DATA_ERROR;
    const uint8_t flags = p[1];
    if ((flags & 0x3c) != 0)
        return XZ_OPTIONS_ERROR;
    size_t pos = 2;
    h.has_compressed = (flags & 0x40) != 0;
    h.has_uncompressed = (flags & 0x80) != 0;
    if (h.has_compressed) {
        xz_ret ret = read_vli(p, pos, end, h.compressed, XZ_DATA_ERROR);
        if (ret != XZ_OK)
            return ret;
        if (h.compressed == 0)
            return XZ_DATA_ERROR;
    }
    if (h.has_uncompressed) {
        xz_ret ret = read_vli(p, pos, end, h.uncompressed, XZ_DATA_ERROR);
        if (ret != XZ_OK)
            return ret;
    }
    const unsigned filters = (flags & 3) + 1;
    if (filters > 2)
        return XZ_OPTIONS_ERROR;
    h.x86 = false;
    h.dict_size = 0;
    for (unsigned f = 0; f < filters; ++f) {
        uint64_t id = 0, props = 0;
        xz_ret ret = read_vli(p, pos, end, id, XZ_DATA_ERROR);
        if (ret != XZ_OK)
            return ret;
        ret = read_vli(p, pos, end, props, XZ_DATA_ERROR);
        if (ret != XZ_OK)
            return ret;
        // This also ensures that the LZMA2 property byte read below lies before end.
        if (props > end - pos)
            return XZ_DATA_ERROR;
        const bool last = f + 1 == filters;
        if (!last) {
            if (id != FILTER_X86 || props != 0)
                return XZ_OPTIONS_ERROR;
            h.x86 = true;
        } else {
            if (id != FILTER_LZMA2 || props != 1)
                return XZ_OPTIONS_ERROR;
            if (p[pos] > MAX_DICT_PROP)
                return XZ_OPTIONS_ERROR;
            h.dict_size = dict_size_of(p[pos]);
        }
        pos += props;
    }
    for (; pos < end; ++pos)
        if (p[pos] != 0)
            return XZ_OPTIONS_ERROR;
    r.pos += h.size;
    return XZ_OK;
}

// LZMA2 chunks of one block into out[out_pos, out_size); returns with
// out_pos advanced past the block's output and r past its end marker.
xz_ret decode_lzma2(CLzmaDec& lz, reader& r, uint8_t* out, size_t& out_pos, size_t out_size,
                    uint32_t dict_size)
{
    // Each block has to start with a dictionary reset, so no match can reach into an earlier
    // block, whose bytes may already have been changed by the x86 filter.
    bool need_dict_reset = true;
    bool need_props = true;
    // The output buffer doubles as the dictionary: matches copy from bytes already written there
    // and no separate window exists.
    lz.dic = out;
    lz.dicBufSize = out_size;
    lz.prop.dicSize = dict_size;
    for (;;) {
        if (!r.has(1))
            return XZ_BUF_ERROR;
        const uint8_t control = r.at()[0];
        if (control == 0x00) {
            r.pos += 1;
            return XZ_OK;
        }
        const bool dict_reset = control == 0x01 || control >= 0xe0;
        if (dict_reset) {
            need_dict_reset = false;
            // Controls from 0xe0 bring their own properties; after a stored 0x01 chunk the next
            // LZMA control must be at least 0xc0.
            need_props = true;
        } else if (need_dict_reset) {
            return XZ_DATA_ERROR;
        }
        if (control < 0x80) {
            // Stored chunk: 0x01 with a dictionary reset, 0x02 without.
            if (control > 0x02)
                return XZ_DATA_ERROR;
            if (!r.has(3))
                return XZ_BUF_ERROR;
            const size_t size = be16(r.at() + 1) + 1;
            r.pos += 3;
            if (!r.has(size))
                return XZ_BUF_ERROR;
            if (size > out_size - out_pos)
                return XZ_BUF_ERROR;
            LzmaDec_InitDicAndState(&lz, dict_reset ? 1 : 0, 0);
            // Destination below source when decoding in place: memmove.
            __builtin_memmove(out + out_pos, r.at(), size);
            // The core does not see stored bytes, so its bookkeeping is advanced by hand. With
            // dicSize 4096, processedPos 4000 and size 96, 96 <= 96 holds and checkDicSize becomes
            // 4096: the window is full.
            if (lz.checkDicSize == 0 && lz.prop.dicSize - lz.processedPos <= size)
                lz.checkDicSize = lz.prop.dicSize;
            lz.processedPos += static_cast<UInt32>(size);
            out_pos += size;
            r.pos += size;
            continue;
        }
        const size_t head = control >= 0xc0 ? 6 : 5;
        if (!r.has(head))
            return XZ_BUF_ERROR;
        const uint8_t* h = r.at();
        // The low five control bits are bits 16 to 20 of the size less one: control 0xe1 with
        // bytes 0x00 0x0f gives 0x1000f + 1 = 65552.
        const size_t unpacked = ((static_cast<size_t>(control & 0x1f) << 16) | be16(h + 1)) + 1;
        const size_t packed = be16(h + 3) + 1;
        bool state_reset = control >= 0xa0;
        if (control >= 0xc0) {
            uint8_t d = h[5];
            if (d >= 9 * 5 * 5)
                return XZ_DATA_ERROR;
            // The byte is (pb * 5 + lp) * 9 + lc: 0x5d = 93 gives lc 3, then 10 gives lp 0 and pb
            // 2.
            const unsigned lc = d % 9;
            d /= 9;
            const unsigned lp = d % 5;
            const unsigned pb = d / 5;
            // The probability array is sized for lc + lp of at most 4; a larger sum would index
            // past it.
            if (lc + lp > 4)
                return XZ_DATA_ERROR;
            lz.prop.lc = lc;
            lz.prop.lp = lp;
            lz.prop.pb = pb;
            need_props = false;
        } else if (need_props) {
            return XZ_DATA_ERROR;
        }
        r.pos += head;
        if (!r.has(packed))
            return XZ_BUF_ERROR;
        if (unpacked > out_size - out_pos)
            return XZ_BUF_ERROR;
        LzmaDec_InitDicAndState(&lz, dict_reset ? 1 : 0, state_reset ? 1 : 0);
        // Stored chunks move out_pos without touching dicPos, so it is set again before each LZMA
        // chunk.
        lz.dicPos = out_pos;
        SizeT in_len = packed;
        ELzmaStatus status;
        SRes res = LzmaDec_DecodeToDic(&lz, out_pos + unpacked, r.at(), &in_len, LZMA_FINISH_END, &status);
        // The chunk must use exactly its packed bytes and produce exactly its unpacked bytes; an
        // end marker inside the data gives another status and is refused.
        if (res != SZ_OK || in_len != packed || lz.dicPos != out_pos + unpacked ||
            status != LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK)
            return XZ_DATA_ERROR;
        out_pos += unpacked;
        r.pos += packed;
    }
}

xz_ret decode_stream(xz_dec* s, xz_buf* b)
{
    if (b->in_pos > b->in_size || b->out_pos > b->out_size)
        return XZ_BUF_ERROR;
    reader r{b->in, b->in_pos, b->in_size};
    static constexpr uint8_t magic[6] = {0xfd, '7', 'z', 'X', 'Z', 0x00};

    // Stream header: magic, two flag bytes, CRC32 of the flags.
    for (size_t k = 0; k < 6; ++k) {
        // Going byte by byte reports a wrong byte as a format error even in input shorter than the
        // magic; a short matching prefix gives XZ_BUF_ERROR.
        if (!r.has(k + 1))
            return XZ_BUF_ERROR;
        if (r.at()[k] != magic[k])
            return XZ_FORMAT_ERROR;
    }
    if (!r.has(12))
        return XZ_BUF_ERROR;
    const uint8_t* sh = r.at();
    if (xz_crc32(sh + 6, 2, 0) != le32(sh + 8))
        return XZ_DATA_ERROR;
    const uint8_t flag0 = sh[6];
    const uint8_t flag1 = sh[7];
    if (flag0 != 0 || (flag1 & 0xf0) != 0)
        return XZ_OPTIONS_ERROR;
    const uint8_t check = flag1 & 0x0f;
    if (check != CHECK_NONE && check != CHECK_CRC32)
        return XZ_OPTIONS_ERROR;
    const size_t check_size = check == CHECK_CRC32 ? 4 : 0;
    r.pos += 12;

    uint8_t* out = b->out;
    size_t out_pos = b->out_pos;
    const size_t out_size = b->out_size;
    tally blocks{};

    // Blocks, up to the index indicator (a zero header-size byte).
    for (;;) {
        if (!r.has(1))
            return XZ_BUF_ERROR;
        if (r.at()[0] == 0)
            break;
        block_header h;
        xz_ret ret = parse_block_header(r, h);
        if (ret != XZ_OK)
            return ret;
        const size_t data_start = r.pos;
        const size_t block_out = out_pos;
        ret = decode_lzma2(s->lzma, r, out, out_pos, out_size, h.dict_size);
        if (ret != XZ_OK)
            return ret;
        const uint64_t compressed = r.pos - data_start;
        const uint64_t uncompressed = out_pos - block_out;
        if ((h.has_compressed && h.compressed != compressed) ||
            (h.has_uncompressed && h.uncompressed != uncompressed))
            return XZ_DATA_ERROR;
        // Must follow the whole block's decoding, because matches refer to unconverted bytes, and
        // precede the check, which covers the final output.
        if (h.x86)
            xz_bcj_x86_decode(out + block_out, uncompressed);
        // Block padding: header plus data fill a multiple of four bytes.
        while (((h.size + (r.pos - data_start)) & 3) != 0) {
            if (!r.has(1))
                return XZ_BUF_ERROR;
            if (r.at()[0] != 0)
                return XZ_DATA_ERROR;
            ++r.pos;
        }
        if (!r.has(check_size))
            return XZ_BUF_ERROR;
        if (check == CHECK_CRC32 && xz_crc32(out + block_out, uncompressed, 0) != le32(r.at()))
            return XZ_DATA_ERROR;
        r.pos += check_size;
        // With a 12-byte header, 101 data bytes and a CRC32, the unpadded size is 117; the three
        // padding bytes are left out.
        blocks.add(h.size + compressed + check_size, uncompressed);
    }

    // Index: indicator, record count, records, padding, CRC32.
    const size_t index_start = r.pos;
    size_t pos = r.pos + 1;
    uint64_t count = 0;
    xz_ret ret = read_vli(r.in, pos, r.size, count, XZ_BUF_ERROR);
    if (ret != XZ_OK)
        return ret;
    // Checked before the records, so the loop below runs no more often than blocks were decoded,
    // whatever the index claims.
    if (count != blocks.count)
        return XZ_DATA_ERROR;
    tally records{};
    for (uint64_t k = 0; k < count; ++k) {
        uint64_t unpadded = 0, uncompressed = 0;
        ret = read_vli(r.in, pos, r.size, unpadded, XZ_BUF_ERROR);
        if (ret != XZ_OK)
            return ret;
        ret = read_vli(r.in, pos, r.size, uncompressed, XZ_BUF_ERROR);
        if (ret != XZ_OK)
            return ret;
        records.add(unpadded, uncompressed);
    }
    if (!records.same(blocks))
        return XZ_DATA_ERROR;
    // Padding is counted from the indicator byte: one record of 117 and 500 takes 1 + 1 + 1 + 2 =
    // 5 bytes and needs 3 zeros.
    while (((pos - index_start) & 3) != 0) {
        if (pos >= r.size)
            return XZ_BUF_ERROR;
        if (r.in[pos++] != 0)
            return XZ_DATA_ERROR;
    }
    r.pos = pos;
    if (!r.has(4))
        return XZ_BUF_ERROR;
    if (xz_crc32(r.in + index_start, pos - index_start, 0) != le32(r.at()))
        return XZ_DATA_ERROR;
    r.pos += 4;
    const uint64_t index_size = r.pos - index_start;

    // Stream footer: CRC32, backward size, the header's flags, "YZ".
    if (!r.has(12))
        return XZ_BUF_ERROR;
    const uint8_t* f = r.at();
    if (xz_crc32(f + 4, 6, 0) != le32(f))
        return XZ_DATA_ERROR;
    // The field holds the index size, CRC included, in four-byte units less one: 12 bytes are
    // stored as 2. Widening first keeps 0xffffffff + 1 from wrapping to 0.
    if ((static_cast<uint64_t>(le32(f + 4)) + 1) * 4 != index_size)
        return XZ_DATA_ERROR;
    if (f[8] != flag0 || f[9] != flag1 || f[10] != 'Y' || f[11] != 'Z')
        return XZ_DATA_ERROR;
    r.pos += 12;

    b->in_pos = r.pos;
    b->out_pos = out_pos;
    return XZ_STREAM_END;
}

} // namespace

xz_dec* xz_dec_init(xz_mode mode, uint32_t dict_max)
{
    (void)dict_max;
    if (mode != XZ_SINGLE)
        return nullptr;
    constexpr size_t bytes = sizeof(xz_dec) + XZ_LZMA_PROBS * sizeof(CLzmaProb);
    void* mem = boot_heap_alloc(static_cast<int32_t>(bytes));
    if (mem == nullptr)
        return nullptr;
    xz_dec* s = static_cast<xz_dec*>(mem);
    // The probabilities need no fill here: the first LZMA chunk of each block must carry
    // properties, and such a control also resets the state.
    __builtin_memset(&s->lzma, 0, sizeof s->lzma);
    s->lzma.probs = reinterpret_cast<CLzmaProb*>(s + 1);
    s->lzma.numProbs = XZ_LZMA_PROBS;
    xz_crc32_init();
    return s;
}

xz_ret xz_dec_run(xz_dec* s, xz_buf* b)
{
    return decode_stream(s, b);
}

void xz_dec_end(xz_dec* s)
{
    if (s != nullptr)
        boot_heap_free(s);
}
