// The decoder result mapping of unpack_kernel_image, with the XZ decoder
// replaced by a fake that returns each result code in turn (the real decoder
// cannot be made to return some of them).
#include <gtest/gtest.h>

#include <string>

#include "boot/extract/heap.h"
#include "boot/extract/unpack.h"
#include "boot/extract/xz/xz.h"
#include "tests/support/build_values.h"

// The fake decoder never reads the payload behind these values, so only its address and sizes
// matter to the tests.
HOST_BUILD_VALUES(8, 0x1000, 8, 0x100, 0x100, 0xffffffff81000000ull)

namespace {
// Shared by all the tests and not reset between them, so a test that reaches the decoder sets it
// before unpacking.
xz_ret next_result = XZ_OK;
bool init_fails = false;
int runs = 0, ends = 0;
// A copy of the buffer descriptor from the latest run, so a test can inspect it after the unpack
// call has returned.
xz_buf seen{};
// Only its address is used, as a non-null decoder handle that no fake dereferences.
uint8_t state_block;
}  // namespace

xz_dec* xz_dec_init(xz_mode, uint32_t) { return init_fails ? nullptr : reinterpret_cast<xz_dec*>(&state_block); }
// Leaves in_pos and out_pos as they came, so even XZ_STREAM_END is reported with no output
// produced.
xz_ret xz_dec_run(xz_dec*, xz_buf* b)
{
    runs++;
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
        int error;
    };
    // XZ_OK counts as a failure because the decoder is run once and must reach the stream's end in
    // that call. The value 15 stands for a code outside the named ones.
    const row rows[] = {
        {XZ_OK, "Bug in the XZ decompressor", -BOOT_EIO},
        {XZ_UNSUPPORTED_CHECK, "Bug in the XZ decompressor", -BOOT_EIO},
        {XZ_MEM_ERROR, "XZ decompressor ran out of memory", -BOOT_ENOMEM},
        {XZ_MEMLIMIT_ERROR, "Bug in the XZ decompressor", -BOOT_EIO},
        {XZ_FORMAT_ERROR, "Input is not in the XZ format (wrong magic bytes)", -BOOT_EINVAL},
        {XZ_OPTIONS_ERROR, "Input was encoded with settings that are not supported by this XZ decoder",
         -BOOT_EOPNOTSUPP},
        {XZ_DATA_ERROR, "XZ-compressed data is corrupt", -BOOT_EIO},
        {XZ_BUF_ERROR, "XZ-compressed data is corrupt", -BOOT_EIO},
        {static_cast<xz_ret>(15), "Bug in the XZ decompressor", -BOOT_EIO},
    };
    std::vector<uint8_t> out(0x200);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.message);
        runs = ends = 0;
        next_result = r.r;
        const unpack_result u = unpack_kernel_image(out.data(), kernel_phys_base);
        EXPECT_EQ(u.error, r.error);
        EXPECT_TRUE(u.in_decoder);
        EXPECT_STREQ(u.message, r.message);
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(ends, 1);  // the decoder is freed whatever the result
    }
}

TEST(UnpackMapping, TheDecoderGetsTheWholePayloadAndABoundedOutput)
{
    std::vector<uint8_t> out(0x200);
    // The result is not checked here; an error code ends the unpack once the fake has recorded its
    // arguments.
    next_result = XZ_DATA_ERROR;
    unpack_kernel_image(out.data(), kernel_phys_base);
    EXPECT_EQ(seen.in, kernel_payload);
    EXPECT_EQ(seen.in_pos, 0u);
    EXPECT_EQ(seen.in_size, payload_packed_size);
    EXPECT_EQ(seen.out, out.data());
    EXPECT_EQ(seen.out_pos, 0u);
    EXPECT_EQ(seen.out_size, payload_unpacked_size);
}

TEST(UnpackMapping, AStreamEndingShortOfTheDeclaredSizeIsCorrupt)
{
    // The table is read from the declared end: a short stream would leave it
    // to whatever the buffer held.
    std::vector<uint8_t> out(0x200);
    // The end-of-stream code alone must not pass: out_pos is still 0, short of the declared size.
    next_result = XZ_STREAM_END;
    const unpack_result u = unpack_kernel_image(out.data(), kernel_phys_base);
    EXPECT_EQ(u.error, -BOOT_EIO);
    EXPECT_TRUE(u.in_decoder);
    EXPECT_STREQ(u.message, "XZ-compressed data is corrupt");
}

TEST(UnpackMapping, DecoderThatCannotBeCreated)
{
    std::vector<uint8_t> out(0x200);
    runs = 0;
    init_fails = true;
    const unpack_result u = unpack_kernel_image(out.data(), kernel_phys_base);
    // Cleared before the checks, since the flag is global and would make later tests fail at
    // decoder creation.
    init_fails = false;
    EXPECT_EQ(u.error, -BOOT_ENOMEM);
    EXPECT_TRUE(u.in_decoder);
    EXPECT_STREQ(u.message, "XZ decompressor ran out of memory");
    EXPECT_EQ(runs, 0);
}
