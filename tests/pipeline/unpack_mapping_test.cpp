// The decoder result mapping of unpack_kernel_image, with the XZ decoder
// replaced by a fake that returns each result code in turn (the real decoder
// cannot be made to return some of them).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/extract/heap.h"
#include "boot/extract/unpack.h"
#include "boot/extract/xz/xz.h"

extern "C" {
const uint8_t kernel_payload[8] = {};
const uint64_t kernel_mem_size = 0x1000;
const uint32_t payload_packed_size = 8;
// Half the size of the 0x200-byte buffers the tests pass, so an output limit of 0x100 can only
// have come from this constant.
const uint32_t payload_unpacked_size = 0x100;
const uint64_t kernel_bss_offset = 0x100;
const uint64_t kernel_link_vaddr = 0xffffffff81000000ull;
}

namespace {
// Shared by the fakes and the tests, and not reset between tests: each test has to set or clear
// the values it relies on.
xz_ret next_result = XZ_OK;
bool init_fails = false;
int runs = 0, ends = 0;
xz_buf seen{};
uint8_t state_block;
std::vector<std::string> reported;
void record(const char* m) { reported.push_back(m); }
}  // namespace

// The handle is just a non-null address. The fakes ignore it, so one byte is enough to stand for a
// decoder.
xz_dec* xz_dec_init(xz_mode, uint32_t) { return init_fails ? nullptr : reinterpret_cast<xz_dec*>(&state_block); }
xz_ret xz_dec_run(xz_dec*, xz_buf* b)
{
    runs++;
    // Copied during the call because the buffer record is the caller's. The fake moves no
    // position, so the copy shows the values exactly as passed in.
    seen = *b;
    return next_result;
}
void xz_dec_end(xz_dec*) { ends++; }
void xz_crc32_init() {}
uint32_t xz_crc32(const uint8_t*, size_t, uint32_t crc) { return crc; }

TEST(UnpackMapping, EveryDecoderResultMapsToItsMessage)
{
    struct row {
        xz_ret r;
        const char* message;
    };
    // XZ_STREAM_END has no row, since it reports success and every row here expects a failure. The
    // cast 15 checks that a value without a name of its own still gets a message.
    const row rows[] = {
        {XZ_OK, "Bug in the XZ decompressor"},
        {XZ_UNSUPPORTED_CHECK, "Bug in the XZ decompressor"},
        {XZ_MEM_ERROR, "XZ decompressor ran out of memory"},
        {XZ_MEMLIMIT_ERROR, "Bug in the XZ decompressor"},
        {XZ_FORMAT_ERROR, "Input is not in the XZ format (wrong magic bytes)"},
        {XZ_OPTIONS_ERROR, "Input was encoded with settings that are not supported by this XZ decoder"},
        {XZ_DATA_ERROR, "XZ-compressed data is corrupt"},
        {XZ_BUF_ERROR, "XZ-compressed data is corrupt"},
        {static_cast<xz_ret>(15), "Bug in the XZ decompressor"},
    };
    std::vector<uint8_t> out(0x200);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.message);
        reported.clear();
        runs = ends = 0;
        next_result = r.r;
        EXPECT_EQ(unpack_kernel_image(out.data(), kernel_phys_base, record), ~0ull);
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0], r.message);
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(ends, 1);  // the decoder is freed whatever the result
    }
}

TEST(UnpackMapping, TheDecoderGetsTheWholePayloadAndABoundedOutput)
{
    std::vector<uint8_t> out(0x200);
    reported.clear();
    // Any failing result would do here: the return value is ignored and only the buffer captured
    // in seen matters.
    next_result = XZ_DATA_ERROR;
    unpack_kernel_image(out.data(), kernel_phys_base, record);
    EXPECT_EQ(seen.in, kernel_payload);
    EXPECT_EQ(seen.in_pos, 0u);
    EXPECT_EQ(seen.in_size, payload_packed_size);
    EXPECT_EQ(seen.out, out.data());
    EXPECT_EQ(seen.out_pos, 0u);
    EXPECT_EQ(seen.out_size, payload_unpacked_size);
}

TEST(UnpackMapping, DecoderThatCannotBeCreated)
{
    std::vector<uint8_t> out(0x200);
    reported.clear();
    runs = 0;
    init_fails = true;
    EXPECT_EQ(unpack_kernel_image(out.data(), kernel_phys_base, record), ~0ull);
    // Put back before the ASSERT below, which leaves the test at once on failure and would
    // otherwise let the flag reach later tests.
    init_fails = false;
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], "XZ decompressor ran out of memory");
    EXPECT_EQ(runs, 0);
}
