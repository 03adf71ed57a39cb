// In-place decoding as the image does it, and the decoder's heap use.
#include <gtest/gtest.h>

#include "tests/boot/extract/xz/xz_test_util.h"

using namespace xzt;

namespace {

// The image's init_size leaves this much room beyond the packed payload
// (which includes its 4-byte size trailer).
size_t inplace_margin(size_t unpacked, size_t packed)
{
    size_t m = unpacked + unpacked / 256 + 131072 - packed;
    return (m + 4095) & ~size_t{4095};
}

struct ipcase {
    const char* name;
    bytes (*make)();
    uint64_t block_size;
};

class XzInPlace : public ::testing::TestWithParam<ipcase> {};

TEST_P(XzInPlace, SameBytesAsSeparateBuffer)
{
    heap_fresh();
    const bytes data = GetParam().make();
    enc_opts o; // as the image's payload is packed
    o.preset = 9;
    o.dict = 32u << 20;
    o.block_size = GetParam().block_size;
    bytes payload = encode(data, o);
    ASSERT_FALSE(payload.empty());
    const size_t stream_len = payload.size();
    for (int k = 0; k < 4; ++k)
        payload.push_back(static_cast<uint8_t>(data.size() >> (8 * k)));

    our_result separate = our_decode(payload, data.size());
    ASSERT_EQ(separate.ret, XZ_STREAM_END);
    ASSERT_TRUE(separate.out == data);

    // One buffer: payload at its end, output growing from its start.
    const size_t total = payload.size() + inplace_margin(data.size(), payload.size());
    std::vector<uint8_t> mem(total, 0xcc);
    uint8_t* in = mem.data() + total - payload.size();
    std::copy(payload.begin(), payload.end(), in);
    xz_dec* d = xz_dec_init(XZ_SINGLE, 0);
    ASSERT_NE(d, nullptr);
    xz_buf b{in, 0, payload.size(), mem.data(), 0, SIZE_MAX};
    EXPECT_EQ(xz_dec_run(d, &b), XZ_STREAM_END);
    xz_dec_end(d);
    EXPECT_EQ(b.in_pos, stream_len);
    ASSERT_EQ(b.out_pos, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), mem.begin())) << "in-place output differs";
    // The trailer is still there, untouched.
    EXPECT_EQ(get_le32(in + stream_len), static_cast<uint32_t>(data.size()));
}

bytes ip_random() { return random_bytes(700 * 1024 + 13, 11); }
bytes ip_random_big() { return random_bytes(2 * 1024 * 1024 + 5, 12); }
bytes ip_text() { return text_bytes(2 * 1024 * 1024, 13); }
bytes ip_code() { return code_bytes(2 * 1024 * 1024 + 77); }
bytes ip_small() { return code_bytes(5000); }
bytes ip_zeros() { return bytes(4 * 1024 * 1024, 0); }
bytes ip_mixed()
{
    // Incompressible stretches between compressible ones: the output runs
    // furthest ahead of the input at the switch.
    bytes v = text_bytes(1 << 20, 14);
    bytes r = random_bytes(1 << 20, 15);
    v.insert(v.end(), r.begin(), r.end());
    bytes z(1 << 20, 0);
    v.insert(v.end(), z.begin(), z.end());
    v.insert(v.end(), r.begin(), r.end());
    return v;
}

INSTANTIATE_TEST_SUITE_P(Payloads, XzInPlace,
                         ::testing::Values(ipcase{"random", ip_random, 0}, ipcase{"random_big", ip_random_big, 0},
                                           ipcase{"text", ip_text, 0}, ipcase{"code", ip_code, 0},
                                           ipcase{"code_multiblock", ip_code, 1 << 20},
                                           ipcase{"small", ip_small, 0}, ipcase{"zeros", ip_zeros, 0},
                                           ipcase{"mixed", ip_mixed, 0},
                                           ipcase{"mixed_multiblock", ip_mixed, 700000}),
                         [](const ::testing::TestParamInfo<ipcase>& i) { return i.param.name; });

TEST(XzHeap, StateWithin30KiBAndHeapRewound)
{
    heap_fresh();
    const uint64_t start = boot_heap.start;
    xz_dec* d = xz_dec_init(XZ_SINGLE, 0);
    ASSERT_NE(d, nullptr);
    const uint64_t used = boot_heap.next - start;
    EXPECT_LE(used, 30u * 1024) << "decoder state is " << used << " bytes";
    EXPECT_EQ(boot_heap.live_count, 1);
    // A full decode allocates nothing more.
    const bytes data = code_bytes(300000);
    bytes s = encode(data, enc_opts{});
    bytes out(data.size());
    xz_buf b{s.data(), 0, s.size(), out.data(), 0, out.size()};
    EXPECT_EQ(xz_dec_run(d, &b), XZ_STREAM_END);
    EXPECT_EQ(boot_heap.next - start, used);
    xz_dec_end(d);
    EXPECT_EQ(boot_heap.live_count, 0);
    EXPECT_EQ(boot_heap.next, start) << "heap not rewound";
    // The next user gets the same memory back.
    void* p = boot_heap_alloc(16);
    EXPECT_EQ(reinterpret_cast<uint64_t>(p), start);
    boot_heap_free(p);
}

TEST(XzHeap, ExhaustedHeapGivesNoDecoder)
{
    static uint8_t small[20 * 1024];
    boot_heap_install(reinterpret_cast<uintptr_t>(small), sizeof small);
    EXPECT_EQ(xz_dec_init(XZ_SINGLE, 0), nullptr);
    heap_fresh();
    // Leave less than the state needs in the real 64 KiB heap.
    void* hog = boot_heap_alloc(BOOT_HEAP_SIZE - 20 * 1024);
    ASSERT_NE(hog, nullptr);
    EXPECT_EQ(xz_dec_init(XZ_SINGLE, 0), nullptr);
    boot_heap_free(hog);
    heap_fresh();
    xz_dec* d = xz_dec_init(XZ_SINGLE, 0);
    EXPECT_NE(d, nullptr);
    xz_dec_end(d);
}

} // namespace
