// Error table: each malformed or unsupported stream gives its exact xz_ret,
// nothing is written past the output buffer, and the positions stay put.
#include <gtest/gtest.h>

#include <functional>

#include "tests/boot/extract/xz/xz_test_util.h"

using namespace xzt;

namespace {

// Has to give the same bytes on every call, because ExactResult compares the decoder's output with
// a fresh call. The length is 24576 + 9219 = 33795 bytes.
bytes sample_data() 
{
    bytes d = code_bytes(24 * 1024);
    bytes t = text_bytes(9 * 1024 + 3, 5);
    d.insert(d.end(), t.begin(), t.end());
    return d;
}

// The defaults give the chain [x86, LZMA2] with a CRC32 check. Patched rows rely on both: one
// rewrites the first filter id, another makes the footer's check type disagree with CRC32.
bytes sample_stream(lzma_check check = LZMA_CHECK_CRC32, bool x86 = true)
{
    enc_opts o;
    o.check = check;
    o.x86 = x86;
    return encode(sample_data(), o);
}

// Offsets inside the first block header of a stream from
// lzma_stream_buffer_encode.
struct bh_fields {
    // Positions count from the start of the stream, not of the header. A size field missing from
    // the header leaves its value at zero, and filters_end is where the header padding begins.
    size_t start, size, flags, filters_end;
    size_t dict_prop;
    uint64_t compressed, uncompressed;
    size_t uncompressed_at;
};

// Reads a variable-length integer, seven bits per byte with the lowest group first, and moves p
// past it. The bytes 0x83 0x88 0x02 give 3 + 8 * 128 + 2 * 16384 = 33795. There is no length
// limit, so p must stand at a complete integer.
uint64_t vli(const bytes& s, size_t& p)
{
    uint64_t v = 0;
    for (int k = 0;; ++k) {
        v |= static_cast<uint64_t>(s[p] & 0x7f) << (7 * k);
        if ((s[p++] & 0x80) == 0)
            return v;
    }
}

bh_fields block_header_fields(const bytes& s)
{
    bh_fields f{};
    // The stream header takes the first 12 bytes, so the first block header starts at 12 with its
    // size byte. That byte counts units of four, less one: 0x04 means 20 bytes.
    f.start = 12;
    f.size = (static_cast<size_t>(s[12]) + 1) * 4;
    f.flags = 13;
    size_t p = 14;
    // Bits 0x40 and 0x80 of the flags say whether the compressed and uncompressed sizes are
    // present. They have to be read in this order, since each one present shifts what follows.
    if (s[13] & 0x40)
        f.compressed = vli(s, p);
    f.uncompressed_at = p;
    if (s[13] & 0x80)
        f.uncompressed = vli(s, p);
    // The low two flag bits hold the filter count less one, hence the <= in the loop condition.
    for (unsigned k = 0; k <= (s[13] & 3u); ++k) {
        uint64_t id = vli(s, p);
        uint64_t props = vli(s, p);
        if (id == 0x21)
            f.dict_prop = p;
        // Property bytes are skipped by their declared length, so filters with none, such as x86
        // without a start offset, and filters with several both work.
        p += props;
    }
    f.filters_end = p;
    return f;
}

// Call it after the last edit to the header. The CRC32 covers everything from the size byte up to
// the CRC field itself; without the repair a patched stream would stop at the checksum and not
// reach the rule its row is about.
void refix_block_header(bytes& s)
{
    size_t h = (static_cast<size_t>(s[12]) + 1) * 4;
    put_le32(&s[12 + h - 4], crc32_ref(&s[12], h - 4));
}

// The stream is built by a function, so encoding happens inside the running test rather than while
// the table is filled, and an assertion failing in a patch counts against its own row.
struct erow {
    const char* name;
    std::function<bytes()> make;
    xz_ret want;
    bool empty_out = false; // for XZ_STREAM_END rows: decodes to nothing (else to sample_data())
};

bytes with_chain(std::initializer_list<lzma_filter> chain, lzma_check check = LZMA_CHECK_CRC32)
{
    std::vector<lzma_filter> f(chain);
    // liblzma finds the end of a filter array by this terminator; callers list just the real
    // filters.
    f.push_back({LZMA_VLI_UNKNOWN, nullptr});
    return encode_chain(sample_data(), f.data(), check);
}

// The object is static because the filter arrays keep just a pointer to it. Every call loads
// preset 6 again, so settings do not carry over from one row to the next.
lzma_options_lzma* lz_opts()
{
    static lzma_options_lzma lz;
    lzma_lzma_preset(&lz, 6);
    return &lz;
}

std::vector<erow> rows()
{
    // Static storage lets the captureless lambdas below name these options, and keeps them alive
    // after rows() has returned, when the lambdas finally run.
    static lzma_options_delta delta = [] {
        lzma_options_delta d{};
        d.type = LZMA_DELTA_TYPE_BYTE;
        d.dist = 4;
        return d;
    }();
    static lzma_options_bcj bcj16 = [] {
        lzma_options_bcj b{};
        b.start_offset = 16;
        return b;
    }();
    // Each call patches a newly encoded stream, so edits do not pile up. The callbacks return
    // void, which the fatal gtest assertions inside some of them require.
    auto patched = [](std::function<void(bytes&)> f) {
        return [f]() {
            bytes s = sample_stream();
            f(s);
            return s;
        };
    };
    return {
        // Unsupported settings.
        {"check_crc64", [] { return sample_stream(LZMA_CHECK_CRC64); }, XZ_OPTIONS_ERROR},
        {"check_sha256", [] { return sample_stream(LZMA_CHECK_SHA256); }, XZ_OPTIONS_ERROR},
        {"check_type_2", patched([](bytes& s) { s[7] = 2; refix_crcs(s); }), XZ_OPTIONS_ERROR},
        {"check_type_15", patched([](bytes& s) { s[7] = 15; refix_crcs(s); }), XZ_OPTIONS_ERROR},
        {"stream_flag0_reserved", patched([](bytes& s) { s[6] = 1; refix_crcs(s); }), XZ_OPTIONS_ERROR},
        {"stream_flag1_reserved", patched([](bytes& s) { s[7] |= 0x20; refix_crcs(s); }), XZ_OPTIONS_ERROR},
        {"filter_delta", [] { return with_chain({{LZMA_FILTER_DELTA, &delta}, {LZMA_FILTER_LZMA2, lz_opts()}}); },
         XZ_OPTIONS_ERROR},
        {"filter_arm", [] { return with_chain({{LZMA_FILTER_ARM, nullptr}, {LZMA_FILTER_LZMA2, lz_opts()}}); },
         XZ_OPTIONS_ERROR},
        {"filter_x86_start_offset",
         [] { return with_chain({{LZMA_FILTER_X86, &bcj16}, {LZMA_FILTER_LZMA2, lz_opts()}}); }, XZ_OPTIONS_ERROR},
        {"filter_three",
         [] {
             return with_chain({{LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_DELTA, &delta},
                                {LZMA_FILTER_LZMA2, lz_opts()}});
         },
         XZ_OPTIONS_ERROR},
        {"filter_lzma2_then_x86_order",
         patched([](bytes& s) {
             // [x86, LZMA2] with the two ids swapped: LZMA2 not last.
             bh_fields f = block_header_fields(s);
             // Steps over the uncompressed size to reach the first filter id.
             size_t p = f.uncompressed_at;
             vli(s, p); // uncompressed size
             // Only the first id changes, from x86 to 0x21, and its property size of zero stays.
             // The second id is still 0x21, so the header now has LZMA2 in a place that is not the
             // last.
             s[p] = 0x21;
             refix_block_header(s);
         }),
         XZ_OPTIONS_ERROR},
        {"dict_prop_40", patched([](bytes& s) { s[block_header_fields(s).dict_prop] = 40; refix_block_header(s); }),
         XZ_OPTIONS_ERROR},
        {"dict_prop_39_accepted",
         patched([](bytes& s) { s[block_header_fields(s).dict_prop] = 39; refix_block_header(s); }), XZ_STREAM_END},
        {"block_flags_reserved", patched([](bytes& s) { s[13] |= 0x08; refix_block_header(s); }), XZ_OPTIONS_ERROR},
        {"block_header_padding",
         patched([](bytes& s) {
             bh_fields f = block_header_fields(s);
             // Padding depends on how long the size fields are: 13 bytes of fields plus 4 of CRC
             // round up to 20 and leave three, while 12 plus 4 leave none. Without padding the
             // next line would overwrite a filter property.
             ASSERT_LT(f.filters_end, f.start + f.size - 4) << "no padding in this header";
             s[f.start + f.size - 5] = 1;
             refix_block_header(s);
         }),
         XZ_OPTIONS_ERROR},
        // Not the XZ format.
        {"bad_magic", patched([](bytes& s) { s[1] ^= 0x01; }), XZ_FORMAT_ERROR},
        {"lzma_alone",
         [] {
             lzma_stream st = LZMA_STREAM_INIT;
             lzma_lzma_preset(lz_opts(), 1);
             // An empty result makes the row fail visibly, since empty input gives XZ_BUF_ERROR
             // and not the wanted XZ_FORMAT_ERROR.
             if (lzma_alone_encoder(&st, lz_opts()) != LZMA_OK)
                 return bytes{};
             bytes d = sample_data(), out(d.size() * 2 + 1024);
             st.next_in = d.data();
             st.avail_in = d.size();
             st.next_out = out.data();
             st.avail_out = out.size();
             // With LZMA_FINISH the encoder returns LZMA_OK until it is done, then
             // LZMA_STREAM_END. The output buffer is twice the input plus 1024 bytes, so one
             // buffer is enough.
             while (lzma_code(&st, LZMA_FINISH) == LZMA_OK) {
             }
             out.resize(out.size() - st.avail_out);
             lzma_end(&st);
             return out;
         },
         XZ_FORMAT_ERROR},
        {"empty_input", [] { return bytes{}; }, XZ_BUF_ERROR},
        {"magic_prefix_only", [] { return bytes{0xfd, '7', 'z'}; }, XZ_BUF_ERROR},
        {"not_magic_short", [] { return bytes{'Y', 'Z'}; }, XZ_FORMAT_ERROR},
        // Corruption in each region.
        {"stream_header_crc", patched([](bytes& s) { s[9] ^= 0x40; }), XZ_DATA_ERROR},
        {"stream_header_flags_crc_mismatch", patched([](bytes& s) { s[7] ^= 0x01; }), XZ_DATA_ERROR},
        {"block_header_crc", patched([](bytes& s) { s[12 + (s[12] + 1u) * 4 - 1] ^= 0x80; }), XZ_DATA_ERROR},
        {"block_header_byte", patched([](bytes& s) { s[14] ^= 0x02; }), XZ_DATA_ERROR},
        {"block_header_uncompressed_size",
         patched([](bytes& s) {
             // Turns the low byte 0x83 into 0x82, so the header claims 33794 bytes instead of
             // 33795. With the header CRC repaired, the lie shows only against the decoded data.
             s[block_header_fields(s).uncompressed_at] ^= 0x01;
             refix_block_header(s);
         }),
         XZ_DATA_ERROR},
        {"block_data_byte", patched([](bytes& s) { s[block_header_fields(s).start + 200] ^= 0x10; }), XZ_DATA_ERROR},
        {"block_check",
         patched([](bytes& s) {
             layout l = layout_of(s);
             // The block's check field directly precedes the index, so this is the last byte of
             // the CRC32.
             s[l.index - 1] ^= 0x01;
         }),
         XZ_DATA_ERROR},
        {"lzma2_first_chunk_no_dict_reset",
         patched([](bytes& s) {
             bh_fields f = block_header_fields(s);
             // The first chunk's control byte follows the block header. Values from 0xe0 up reset
             // the dictionary and bring new properties; the edit below needs that starting point
             // to mean what its comment says.
             ASSERT_GE(s[f.start + f.size], 0xe0);
             s[f.start + f.size] &= ~0x20; // 0xe0 -> 0xc0
         }),
         XZ_DATA_ERROR},
        {"lzma2_control_3",
         patched([](bytes& s) { s[block_header_fields(s).start + block_header_fields(s).size] = 0x03; }),
         XZ_DATA_ERROR},
        {"lzma2_props_225",
         patched([](bytes& s) {
             bh_fields f = block_header_fields(s);
             // The properties byte comes after the control byte and two 2-byte sizes, hence offset
             // 5. Valid values run up to (4 * 5 + 4) * 9 + 8 = 224, so 225 is the first one out of
             // range.
             s[f.start + f.size + 5] = 225;
         }),
         XZ_DATA_ERROR},
        {"lzma2_lc_plus_lp_5",
         patched([](bytes& s) {
             bh_fields f = block_header_fields(s);
             // The byte packs (pb * 5 + lp) * 9 + lc, here 103. Each value is in range by itself,
             // but LZMA2 limits lc + lp to 4.
             s[f.start + f.size + 5] = (2 * 5 + 1) * 9 + 4; // lc 4, lp 1, pb 2
         }),
         XZ_DATA_ERROR},
        {"lzma2_rc_first_byte",
         patched([](bytes& s) {
             bh_fields f = block_header_fields(s);
             // Offset 6 is the first byte of the range-coded data, which has to be zero.
             s[f.start + f.size + 6] = 0x01;
         }),
         XZ_DATA_ERROR},
        {"index_count",
         patched([](bytes& s) {
             layout l = layout_of(s);
             // The record count follows the index's zero marker byte. One block was written, so 2
             // contradicts the blocks decoded.
             s[l.index + 1] = 2;
             refix_crcs(s);
         }),
         XZ_DATA_ERROR},
        {"index_record",
         patched([](bytes& s) {
             layout l = layout_of(s);
             // This is the low byte of the first record's unpadded block size. Flipping 0x04
             // leaves the continuation bit alone, so the index still parses and just the value is
             // wrong.
             s[l.index + 2] ^= 0x04;
             refix_crcs(s);
         }),
         XZ_DATA_ERROR},
        {"index_crc", patched([](bytes& s) { s[layout_of(s).footer - 2] ^= 0x01; }), XZ_DATA_ERROR},
        {"footer_crc", patched([](bytes& s) { s[s.size() - 12] ^= 0x01; }), XZ_DATA_ERROR},
        {"footer_backward_size",
         patched([](bytes& s) {
             // The footer holds a CRC32, the backward size, two flag bytes and the magic, 12 bytes
             // in all. The CRC covers the six bytes of size and flags, so it is redone after the
             // edit and the backward size alone is at fault.
             s[s.size() - 8] += 1;
             put_le32(&s[s.size() - 12], crc32_ref(&s[s.size() - 8], 6));
         }),
         XZ_DATA_ERROR},
        {"footer_flags",
         patched([](bytes& s) {
             s[s.size() - 3] = 0; // check none in the footer, CRC32 in the header
             put_le32(&s[s.size() - 12], crc32_ref(&s[s.size() - 8], 6));
         }),
         XZ_DATA_ERROR},
        {"footer_magic", patched([](bytes& s) { s[s.size() - 1] = 'Y'; }), XZ_DATA_ERROR},
        // Valid edge streams.
        {"empty_stream", [] { return encode({}, enc_opts{}); }, XZ_STREAM_END, true},
        {"lzma2_alone_check_none", [] { return sample_stream(LZMA_CHECK_NONE, false); }, XZ_STREAM_END},
    };
}

class XzErrors : public ::testing::TestWithParam<erow> {};

TEST_P(XzErrors, ExactResult)
{
    heap_fresh();
    bytes s = GetParam().make();
    // A fatal assertion inside make() leaves only the patch callback, so it has to be looked for
    // here before the half-patched stream is decoded.
    if (::testing::Test::HasFatalFailure())
        return;
    // Room for exactly the sample data, so a single byte too many would reach the canary.
    const size_t cap = sample_data().size();
    our_result r = our_decode(s, cap);
    EXPECT_EQ(r.ret, GetParam().want);
    EXPECT_TRUE(r.canary_ok);
    if (r.ret == XZ_STREAM_END) {
        EXPECT_EQ(r.in_pos, s.size());
        // Compared with the original data, not liblzma: liblzma would
        // allocate the 3 GiB dictionary of the dict_prop_39 row.
        EXPECT_TRUE(r.out == (GetParam().empty_out ? bytes{} : sample_data()));
    } else {
        // A failed run reports both positions at their starting values, even when the fault lies
        // in the footer and the whole block had already been decoded.
        EXPECT_EQ(r.in_pos, 0u);
        EXPECT_EQ(r.out.size(), 0u) << "out_pos must stay put on errors";
    }
    // The heap comes back whatever the result.
    EXPECT_EQ(boot_heap.live_count, 0);
}

// Row names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, XzErrors, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<erow>& i) { return i.param.name; });

// What follows the first stream is never read: the size trailer, garbage,
// stream padding or a second stream.
TEST(XzStreamEnd, StopsAfterFirstStream)
{
    heap_fresh();
    const bytes first = sample_stream();
    const bytes data = sample_data();
    enc_opts o;
    o.x86 = false;
    const bytes second = encode(text_bytes(5000, 9), o);
    const std::vector<bytes> tails = {{}, {0x78, 0x56, 0x34, 0x12}, {0, 0, 0, 0}, bytes(1000, 0xff), second};
    for (const bytes& tail : tails) {
        bytes s = first;
        s.insert(s.end(), tail.begin(), tail.end());
        // The extra 10000 bytes would hold the second stream's 5000, so a decoder that carried on
        // would show it in the output instead of stopping for lack of room.
        our_result r = our_decode(s, data.size() + 10000);
        EXPECT_EQ(r.ret, XZ_STREAM_END);
        EXPECT_EQ(r.in_pos, first.size());
        EXPECT_TRUE(r.out == data);
    }
}

// Input cut anywhere inside the stream: XZ_BUF_ERROR, never a crash or a
// success.
TEST(XzTruncation, EveryCutPointIsBufError)
{
    heap_fresh();
    enc_opts o;
    // Splits the 9000 bytes into three blocks, so cuts also fall between blocks and inside later
    // block headers, besides the index and the footer.
    o.block_size = 3000;
    const bytes data = code_bytes(9000);
    const bytes s = encode(data, o);
    for (size_t n = 0; n < s.size(); ++n) {
        // The output has full room, so only the input can run short. The loop ends before
        // s.size(), because the uncut stream would succeed.
        our_result r = our_decode(bytes(s.begin(), s.begin() + static_cast<long>(n)), data.size());
        ASSERT_EQ(r.ret, XZ_BUF_ERROR) << "cut at " << n;
        ASSERT_TRUE(r.canary_ok);
    }
}

// Every single-bit flip of a CRC32-checked stream is detected.
TEST(XzBitFlips, EverySingleBitFlipIsAnError)
{
    heap_fresh();
    enc_opts o;
    // Gives blocks of 700, 700 and 600 bytes. The input is small because each bit of the stream
    // costs one whole decode.
    o.block_size = 700;
    const bytes data = code_bytes(2000);
    const bytes s = encode(data, o);
    ASSERT_FALSE(s.empty());
    const layout l = layout_of(s);
    for (size_t k = 0; k < s.size(); ++k)
        for (int bit = 0; bit < 8; ++bit) {
            bytes t = s;
            t[k] ^= static_cast<uint8_t>(1u << bit);
            our_result r = our_decode(t, data.size());
            ASSERT_NE(r.ret, XZ_STREAM_END) << "byte " << k << " bit " << bit;
            ASSERT_TRUE(r.canary_ok);
            // Region-specific results where they are fixed.
            if (k < 6) {
                // The first six bytes are the magic. The next six are flags and their CRC32, where
                // a flip breaks the checksum before the flag values matter. Between header and
                // footer the error depends on the field hit, so any failure passes there.
                ASSERT_EQ(r.ret, XZ_FORMAT_ERROR);
            } else if (k < 12 || k >= l.footer) {
                ASSERT_EQ(r.ret, XZ_DATA_ERROR) << "byte " << k;
            }
        }
}

TEST(XzOutput, TooSmallBufferIsBufErrorWithoutOverrun)
{
    heap_fresh();
    const bytes data = sample_data();
    const bytes s = sample_stream();
    // Covers no room at all, a single byte, a stop partway and the case one byte short of success.
    for (size_t cap : {size_t{0}, size_t{1}, size_t{4095}, data.size() / 2, data.size() - 1}) {
        our_result r = our_decode(s, cap);
        EXPECT_EQ(r.ret, XZ_BUF_ERROR) << cap;
        EXPECT_TRUE(r.canary_ok) << cap;
    }
    // Output starting at a non-zero out_pos uses the room left after it.
    bytes buf(data.size() + 100, 0);
    xz_dec* d = xz_dec_init(XZ_SINGLE, 0);
    ASSERT_NE(d, nullptr);
    // The buffer is 33895 bytes long, so starting at 100 leaves exactly the 33795 needed. The run
    // from 101 is one byte short and must leave out_pos at 101. Both use one decoder, so a
    // finished run must not disturb the next.
    xz_buf b{s.data(), 0, s.size(), buf.data(), 100, buf.size()};
    EXPECT_EQ(xz_dec_run(d, &b), XZ_STREAM_END);
    EXPECT_EQ(b.out_pos, buf.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin() + 100));
    b = {s.data(), 0, s.size(), buf.data(), 101, buf.size()};
    EXPECT_EQ(xz_dec_run(d, &b), XZ_BUF_ERROR);
    EXPECT_EQ(b.out_pos, 101u);
    xz_dec_end(d);
}

} // namespace

namespace {

// A stream around hand-made LZMA2 block data (one block, LZMA2 only, 4 KiB
// dictionary, CRC32 of `decoded`), for chunk-layer cases the encoder never
// produces.
bytes wrap_lzma2(const bytes& lzma2, const bytes& decoded)
{
    // Magic, then flags for a CRC32 check, then four bytes for the CRC of the two flag bytes
    // alone.
    bytes s = {0xfd, '7', 'z', 'X', 'Z', 0x00, 0x00, 0x01, 0, 0, 0, 0};
    put_le32(&s[8], crc32_ref(&s[6], 2));
    const size_t bh = s.size();
    // The size byte 0x02 means 12 bytes. Flags of zero mean one filter and no size fields; then
    // come id 0x21, one property byte, three padding bytes and the CRC32 over the first eight.
    s.insert(s.end(), {0x02, 0x00, 0x21, 0x01, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0});
    put_le32(&s[bh + 8], crc32_ref(&s[bh], 8));
    s.insert(s.end(), lzma2.begin(), lzma2.end());
    // Blocks are padded to a multiple of four, but the index records the size without padding. For
    // the stored_chunks row the data is 15 bytes: one byte of padding, and an unpadded size of 12
    // + 15 + 4 = 31.
    while ((s.size() - bh) % 4)
        s.push_back(0);
    const uint64_t unpadded = 12 + lzma2.size() + 4;
    uint8_t c[4];
    put_le32(c, crc32_ref(decoded.data(), decoded.size()));
    s.insert(s.end(), c, c + 4);
    const size_t idx = s.size();
    s.push_back(0x00);
    s.push_back(0x01);
    for (uint64_t v : {unpadded, uint64_t{decoded.size()}}) {
        // Writes the encoding that vli() reads: 31 takes one byte, 128 becomes 0x80 0x01.
        while (v >= 0x80) {
            s.push_back(static_cast<uint8_t>(v | 0x80));
            v >>= 7;
        }
        s.push_back(static_cast<uint8_t>(v));
    }
    // Index padding comes before the index CRC and is covered by it, so it has to be in place
    // first.
    while ((s.size() - idx) % 4)
        s.push_back(0);
    put_le32(c, crc32_ref(&s[idx], s.size() - idx));
    s.insert(s.end(), c, c + 4);
    const size_t index_size = s.size() - idx;
    const size_t ft = s.size();
    s.insert(s.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 'Y', 'Z'});
    // The backward size counts the index with its CRC in units of four, less one: an 8-byte index
    // is stored as 1. It must be set before the footer CRC, which covers it.
    put_le32(&s[ft + 4], static_cast<uint32_t>(index_size / 4 - 1));
    put_le32(&s[ft], crc32_ref(&s[ft + 4], 6));
    return s;
}

// Control 0x01 resets the dictionary and 0x02 does not. The length is stored less one, high byte
// first, so "hello" gives 0x00 0x04. Text must hold 1 to 65536 bytes; an empty one would wrap and
// claim 65536.
bytes stored(uint8_t control, const std::string& text)
{
    bytes c = {control, static_cast<uint8_t>((text.size() - 1) >> 8), static_cast<uint8_t>(text.size() - 1)};
    c.insert(c.end(), text.begin(), text.end());
    return c;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes v;
    for (const bytes& p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

// The block's CRC32 is computed over decoded even in rows that must fail. In the missing-reset
// rows it holds what a lenient decoder would produce, so accepting the chunk would pass the check
// and show up as XZ_STREAM_END.
struct chunk_row {
    const char* name;
    bytes lzma2;
    std::string decoded;
    xz_ret want;
};

class XzChunks : public ::testing::TestWithParam<chunk_row> {};

TEST_P(XzChunks, ChunkLayerRules)
{
    heap_fresh();
    const chunk_row& c = GetParam();
    const bytes want(c.decoded.begin(), c.decoded.end());
    const bytes s = wrap_lzma2(c.lzma2, want);
    // The longest row decodes to 14 bytes, so 64 leaves room and a failure comes from the chunk
    // rules, not from the buffer size.
    our_result r = our_decode(s, 64);
    EXPECT_EQ(r.ret, c.want);
    EXPECT_TRUE(r.canary_ok);
    ref_result ref = ref_decode(s, 64);
    if (c.want == XZ_STREAM_END) {
        EXPECT_TRUE(r.out == want);
        EXPECT_EQ(ref.ret, LZMA_OK);
        EXPECT_TRUE(ref.out == want);
    } else {
        // Only rejection is compared, because the two libraries use different result codes.
        EXPECT_NE(ref.ret, LZMA_OK) << "liblzma accepts it";
    }
}

// An LZMA chunk for "abcdabcdabcd" from liblzma's raw LZMA2 encoder (control
// byte 0xe0 with properties). lc = lp = pb = 0 makes its coding independent of
// what precedes it, so it also decodes after a stored chunk.
bytes lzma_chunk_abcd()
{
    lzma_options_lzma lz;
    lzma_lzma_preset(&lz, 0);
    lz.lc = 0;
    lz.lp = 0;
    lz.pb = 0;
    lzma_filter f[] = {{LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
    const uint8_t in[] = {'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd'};
    bytes out(256);
    size_t pos = 0;
    // The function returns a value, so gtest's fatal ASSERT form cannot be used here.
    EXPECT_EQ(lzma_raw_buffer_encode(f, nullptr, in, sizeof in, out.data(), &pos, out.size()), LZMA_OK);
    // Dropping the final zero byte lets cat() place other chunks around this one and add a single
    // end marker at the end.
    out.resize(pos - 1); // without the end marker
    return out;
}

std::vector<chunk_row> chunk_rows()
{
    const bytes lz = lzma_chunk_abcd(); // starts with 0xe0
    bytes lz_no_props = lz;             // same chunk claiming a state reset only
    // The low five bits are the top bits of the uncompressed size and have to survive the change
    // of the reset bits.
    lz_no_props[0] = static_cast<uint8_t>(0xa0 | (lz[0] & 0x1f));
    // A chunk with control 0xa0 carries no properties byte, so the range-coded data must start
    // right after the two sizes. The stored compressed size does not count the header and stays
    // valid.
    lz_no_props.erase(lz_no_props.begin() + 5); // drop the properties byte
    bytes lz_props_only = lz;                   // properties, no dictionary reset
    // Valid after a stored chunk that has already reset the dictionary, but an error as the first
    // chunk of a block; the table uses it both ways.
    lz_props_only[0] = static_cast<uint8_t>(0xc0 | (lz[0] & 0x1f));
    return {
        {"stored_chunks", cat({stored(0x01, "hello"), stored(0x02, "abc"), {0x00}}), "helloabc", XZ_STREAM_END},
        {"stored_dict_reset_twice", cat({stored(0x01, "one"), stored(0x01, "two"), {0x00}}), "onetwo",
         XZ_STREAM_END},
        {"lzma_after_stored", cat({stored(0x01, "xy"), lz_props_only, {0x00}}), "xyabcdabcdabcd", XZ_STREAM_END},
        {"lzma_only", cat({lz, {0x00}}), "abcdabcdabcd", XZ_STREAM_END},
        {"empty_block", {0x00}, "", XZ_STREAM_END},
        {"first_stored_without_reset", cat({stored(0x02, "abc"), {0x00}}), "abc", XZ_DATA_ERROR},
        {"first_lzma_without_reset", cat({lz_props_only, {0x00}}), "abcdabcdabcd", XZ_DATA_ERROR},
        {"lzma_without_props_after_reset", cat({stored(0x01, "xy"), lz_no_props, {0x00}}), "xyabcdabcdabcd",
         XZ_DATA_ERROR},
        {"control_0x03", cat({stored(0x01, "xy"), {0x03, 0x00}}), "xy", XZ_DATA_ERROR},
        {"control_0x7f", cat({stored(0x01, "xy"), {0x7f, 0x00}}), "xy", XZ_DATA_ERROR},
    };
}

INSTANTIATE_TEST_SUITE_P(Lzma2, XzChunks, ::testing::ValuesIn(chunk_rows()),
                         [](const ::testing::TestParamInfo<chunk_row>& i) { return i.param.name; });

} // namespace
