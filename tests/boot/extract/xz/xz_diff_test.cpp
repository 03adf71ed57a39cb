// Differential tests: our decoder against liblzma over a matrix of inputs and
// encoder settings; every output byte and the input position must agree.
#include <gtest/gtest.h>

#include "tests/boot/extract/xz/xz_test_util.h"

using namespace xzt;

// Internal to the decoder: the branch converter over one block's output.
void xz_bcj_x86_decode(uint8_t* buf, size_t size);

namespace {

enum kind { RANDOM, ZEROS, TEXT, CODE };

struct mcase {
    std::string name;
    kind input;
    size_t size;
    enc_opts o;
};

bytes make_input(kind k, size_t n)
{
    switch (k) {
    case RANDOM: return random_bytes(n, n);
    case ZEROS: return bytes(n, 0);
    case TEXT: return text_bytes(n, n);
    case CODE: return code_bytes(n);
    }
    return {};
}

std::vector<mcase> matrix()
{
    std::vector<mcase> m;
    auto add = [&](std::string name, kind k, size_t n, enc_opts o) { m.push_back({std::move(name), k, n, o}); };
    // Every preset on machine code with the x86 filter, as the image is built.
    for (uint32_t p = 0; p <= 9; ++p) {
        enc_opts o;
        o.preset = p;
        add("preset" + std::to_string(p) + "_code", CODE, 300 * 1024, o);
    }
    for (uint32_t p : {0u, 6u, 9u}) {
        enc_opts o;
        o.preset = p;
        o.extreme = true;
        add("preset" + std::to_string(p) + "e_text", TEXT, 200 * 1024, o);
    }
    {
        enc_opts o;
        o.preset = 9;
        o.extreme = true;
        o.dict = 32u << 20;
        add("image_settings_code", CODE, 1 << 20, o);
    }
    // Dictionary sizes, including the 3 * 2^n forms; inputs larger than the
    // small dictionaries so that distances are bounded by them.
    for (uint32_t d : {4u << 10, 12u << 10, 64u << 10, 1u << 20, 3u << 20, 8u << 20, 32u << 20, 64u << 20}) {
        enc_opts o;
        o.preset = 1;
        o.dict = d;
        add("dict" + std::to_string(d >> 10) + "k_code", CODE, 512 * 1024, o);
    }
    // Input kinds x filter x check x block layout.
    const char* kn[] = {"random", "zeros", "text", "code"};
    for (kind k : {RANDOM, ZEROS, TEXT, CODE})
        for (bool x86 : {false, true})
            for (lzma_check c : {LZMA_CHECK_NONE, LZMA_CHECK_CRC32})
                for (uint64_t bs : {uint64_t{0}, uint64_t{65536}, uint64_t{100001}}) {
                    enc_opts o;
                    o.preset = 2;
                    o.x86 = x86;
                    o.check = c;
                    o.block_size = bs;
                    add(std::string(kn[k]) + (x86 ? "_x86" : "_plain") + (c ? "_crc32" : "_none") + "_bs" +
                            std::to_string(bs),
                        k, 192 * 1024 + 77, o);
                }
    // Literal and position bits at the limits LZMA2 allows.
    struct lclppb { int lc, lp, pb; };
    for (lclppb v : {lclppb{4, 0, 2}, lclppb{0, 4, 2}, lclppb{1, 3, 0}, lclppb{3, 0, 4}, lclppb{2, 2, 1},
                     lclppb{0, 0, 3}}) {
        enc_opts o;
        o.preset = 3;
        o.lc = v.lc;
        o.lp = v.lp;
        o.pb = v.pb;
        add("lc" + std::to_string(v.lc) + "lp" + std::to_string(v.lp) + "pb" + std::to_string(v.pb), CODE,
            256 * 1024, o);
    }
    // Sizes around the edges: empty, shorter than a branch, chunk limits.
    for (size_t n : {size_t{0}, size_t{1}, size_t{4}, size_t{5}, size_t{65536}, size_t{65537}}) {
        enc_opts o;
        add("size" + std::to_string(n) + "_code", CODE, n, o);
    }
    {
        enc_opts o; // > 2 MiB: several LZMA chunks in one block
        o.preset = 0;
        add("multichunk_code", CODE, 5 * 1024 * 1024 + 3, o);
        add("multichunk_zeros", ZEROS, 9 * 1024 * 1024, o);
        o.block_size = 3 * 1024 * 1024;
        add("multichunk_multiblock_code", CODE, 7 * 1024 * 1024 + 1, o);
        add("stored_random", RANDOM, 300 * 1024 + 1, o);
    }
    return m;
}

class XzDifferential : public ::testing::TestWithParam<mcase> {};

TEST_P(XzDifferential, MatchesLiblzma)
{
    heap_fresh();
    const mcase& c = GetParam();
    const bytes data = make_input(c.input, c.size);
    ASSERT_EQ(data.size(), c.size);
    bytes stream = encode(data, c.o);
    ASSERT_FALSE(stream.empty());
    const size_t stream_len = stream.size();
    // The image's payload carries its size after the stream; it must stay unread.
    stream.push_back(0x11);
    stream.push_back(0x22);
    stream.push_back(0x33);
    stream.push_back(0x44);

    ref_result ref = ref_decode(bytes(stream.begin(), stream.begin() + static_cast<long>(stream_len)), data.size());
    ASSERT_EQ(ref.ret, LZMA_OK);
    ASSERT_EQ(ref.out, data);

    our_result exact = our_decode(stream, data.size());
    ASSERT_EQ(exact.ret, XZ_STREAM_END);
    EXPECT_EQ(exact.in_pos, stream_len);
    EXPECT_TRUE(exact.out == ref.out) << "output differs from liblzma";
    EXPECT_TRUE(exact.canary_ok);

    our_result unbounded = our_decode(stream, data.size(), true);
    ASSERT_EQ(unbounded.ret, XZ_STREAM_END);
    EXPECT_EQ(unbounded.in_pos, stream_len);
    EXPECT_TRUE(unbounded.out == ref.out);

    if (!data.empty()) {
        // One byte short of room: an error, and nothing written past the end.
        our_result tight = our_decode(stream, data.size() - 1);
        EXPECT_EQ(tight.ret, XZ_BUF_ERROR);
        EXPECT_TRUE(tight.canary_ok);
    }
}

INSTANTIATE_TEST_SUITE_P(Matrix, XzDifferential, ::testing::ValuesIn(matrix()),
                         [](const ::testing::TestParamInfo<mcase>& i) { return i.param.name; });

TEST(XzCrc32, MatchesLiblzmaAtEveryAlignmentAndLength)
{
    xz_crc32_init();
    bytes data = random_bytes(4096 + 64, 7);
    for (size_t off = 0; off < 16; ++off)
        for (size_t len : {0, 1, 3, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000, 4096})
            EXPECT_EQ(xz_crc32(data.data() + off, len, 0), lzma_crc32(data.data() + off, len, 0))
                << off << " " << len;
    // Continuation from a partial sum.
    EXPECT_EQ(xz_crc32(data.data() + 100, 900, xz_crc32(data.data(), 100, 0)), lzma_crc32(data.data(), 1000, 0));
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(xz_crc32(check, 9, 0), 0xcbf43926u);
}

// The branch converter on its own, against liblzma's raw x86 decoder, over
// code and over data dense in E8/E9 look-alikes (all mask paths).
TEST(XzBcj, RawFilterMatchesLiblzma)
{
    bytes dense = random_bytes(200000, 3);
    for (size_t k = 0; k < dense.size(); ++k) {
        uint8_t r = dense[k];
        if (r < 80)
            dense[k] = 0xe8 | (r & 1);
        else if (r < 140)
            dense[k] = r < 110 ? 0x00 : 0xff;
    }
    for (const bytes& in : {code_bytes(1 << 20), dense, bytes{0xe8, 0, 0, 0}, bytes{0xe8, 1, 2, 3, 0}}) {
        bytes mine = in;
        xz_bcj_x86_decode(mine.data(), mine.size());
        // Reference: liblzma's raw [x86, LZMA2] decoder over an LZMA2-only
        // encoding of `in` yields the x86 decoding of `in`.
        lzma_options_lzma lz;
        lzma_lzma_preset(&lz, 0);
        lzma_filter f[] = {{LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
        bytes raw(in.size() + 1024 + in.size() / 64);
        size_t raw_pos = 0;
        lzma_filter lz_only[] = {{LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
        ASSERT_EQ(lzma_raw_buffer_encode(lz_only, nullptr, in.data(), in.size(), raw.data(), &raw_pos, raw.size()),
                  LZMA_OK);
        bytes ref(in.size() + 1);
        size_t in_pos = 0, ref_pos = 0;
        lzma_ret r = lzma_raw_buffer_decode(f, nullptr, raw.data(), &in_pos, raw_pos, ref.data(), &ref_pos, ref.size());
        ASSERT_TRUE(r == LZMA_OK || r == LZMA_STREAM_END) << r;
        ref.resize(ref_pos);
        ASSERT_EQ(ref.size(), mine.size());
        EXPECT_TRUE(ref == mine);
    }
}

} // namespace
