// Graphics set-up: the "efifb:" parser, the choice of GOP and mode, the
// screen_info fields with their pixel masks, the mode list with its key wait,
// each against the fake GOP in both firmware layouts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/efistub/fwcall.h"
#include "boot/efistub/graphics.h"
#include "boot/efistub/settings.h"
#include "standins/fakefw/display.h"
#include "tests/boot/efistub/fixture.h"

namespace {

using fakefw::gop_behaviour;
using fakefw::gop_mode;

constexpr uint32_t RGB = PixelRedGreenBlueReserved8BitPerColor;
constexpr uint32_t BGR = PixelBlueGreenRedReserved8BitPerColor;
constexpr uint32_t MASK = PixelBitMask;
constexpr uint32_t BLT = PixelBltOnly;
constexpr EFI_PIXEL_BITMASK RGB888 = {0x00ff0000, 0x0000ff00, 0x000000ff, 0};
// These two give the tests their 24-bit and 16-bit depths: the highest bit in use is 23 for RGB888
// and 15 for RGB565, with no reserved bits above.
constexpr EFI_PIXEL_BITMASK RGB565 = {0xf800, 0x07e0, 0x001f, 0};

// ---- parser ---------------------------------------------------------------------------

struct request_case {
    const char* text;
    // The second value doubles as the width for EFIFB_RESOLUTION. The format is 0 for rgb, 1 for
    // bgr and -1 when none was given, and a depth of 0 likewise means no depth was asked for.
    efifb_request_t expected;
};

TEST(efifb_parser, items_left_to_right_and_invalid_ones_skipped)
{
    // The last valid item wins, whatever came before it. Numbers follow C prefixes and wrap to
    // their field: 010 is octal 8, 4294967297 is 2^32 + 1 and becomes 1, and a depth of 280 keeps
    // its low 8 bits, 24.
    const request_case cases[] = {
        {"", {}},
        {"mode=3", {EFIFB_MODE, 3, 0, 0, 0}},
        {"mode=0x2,list", {EFIFB_LIST, 0, 0, 0, 0}},
        {"list,mode=0x2", {EFIFB_MODE, 2, 0, 0, 0}},
        {"mode=010", {EFIFB_MODE, 8, 0, 0, 0}},
        {"mode=4294967297", {EFIFB_MODE, 1, 0, 0, 0}},
        {"list,1024x768", {EFIFB_RESOLUTION, 1024, 768, -1, 0}},
        {"1024x768-32", {EFIFB_RESOLUTION, 1024, 768, -1, 32}},
        {"1024x768-rgb", {EFIFB_RESOLUTION, 1024, 768, 0, 0}},
        {"1024x768-bgr", {EFIFB_RESOLUTION, 1024, 768, 1, 0}},
        {"800x600-280", {EFIFB_RESOLUTION, 800, 600, -1, 24}},
        {"auto", {EFIFB_AUTO, 0, 0, 0, 0}},
        {"auto,list", {EFIFB_LIST, 0, 0, 0, 0}},
        // Items with trailing characters, or missing parts, are skipped.
        {"1024x768-", {}},
        {"1024x768x", {}},
        {"1024x768-rgbx", {}},
        {"1024x", {}},
        {"1024", {}},
        {"x768", {}},
        {"autoX", {}},
        {"listing", {}},
        {"mode=3y", {}},
        {"mode=", {}},
        {"mode=3y,auto", {EFIFB_AUTO, 0, 0, 0, 0}},
        {"auto,800x600x,bogus,", {EFIFB_AUTO, 0, 0, 0, 0}},
        {",,list", {EFIFB_LIST, 0, 0, 0, 0}},
        {"1024x768-bgr,mode=1", {EFIFB_MODE, 1, 0, 0, 0}},
    };
    for (const request_case& c : cases) {
        // A skipped item leaves the request as it was, so without this reset the invalid cases
        // would see the result of the case before them.
        efifb_request = {};
        parse_efifb_options(c.text);
        const efifb_request_t& r = efifb_request;
        EXPECT_EQ(r.kind, c.expected.kind) << c.text;
        EXPECT_EQ(r.mode, c.expected.mode) << c.text;
        // The other kinds do not have these fields compared, so "1024x768-bgr,mode=1" may leave
        // the height 768 of its first item behind.
        if (c.expected.kind == EFIFB_RESOLUTION) {
            EXPECT_EQ(r.height, c.expected.height) << c.text;
            EXPECT_EQ(r.format, c.expected.format) << c.text;
            EXPECT_EQ(r.depth, c.expected.depth) << c.text;
        }
    }
}

TEST(efifb_pixels, bits_per_pixel_and_mask_fields)
{
    EXPECT_EQ(pixel_bits_per_pixel(RGB, {}), 32);
    // Only a bit-mask format looks at the masks; here RGB565 is passed along and the answer is
    // still 32.
    EXPECT_EQ(pixel_bits_per_pixel(BLT, RGB565), 32);
    EXPECT_EQ(pixel_bits_per_pixel(MASK, {}), 0);
    EXPECT_EQ(pixel_bits_per_pixel(MASK, RGB888), 24);
    EXPECT_EQ(pixel_bits_per_pixel(MASK, RGB565), 16);
    // Just 9 bits are set, but they reach from bit 0 to bit 31, so the depth is the span of the
    // masks and not a count of their bits.
    EXPECT_EQ(pixel_bits_per_pixel(MASK, {0xff000000, 0, 0, 0x1}), 32);

    struct {
        uint32_t mask;
        uint8_t pos, size;
    } const masks[] = {{0, 0, 0}, {0x00ff0000, 16, 8}, {0x07e0, 5, 6}, {0x80000000, 31, 1},
                       {0xffffffff, 0, 32}, {0x00f00f00, 8, 16}};
    // Position is the lowest set bit and size runs up to the highest, holes included: 0x07e0
    // covers bits 5 to 10, giving 5 and 6, and 0x00f00f00 covers bits 8 to 23, giving 8 and 16.
    for (const auto& m : masks) {
        // The filler shows that a zero mask really writes 0 to both outputs instead of leaving
        // them alone.
        uint8_t pos = 0xee, size = 0xee;
        mask_position_and_size(m.mask, &pos, &size);
        EXPECT_EQ(pos, m.pos) << std::hex << m.mask;
        EXPECT_EQ(size, m.size) << std::hex << m.mask;
    }
    EXPECT_TRUE(prefix_matches("mode=1", "mode="));
    EXPECT_FALSE(prefix_matches("mod", "mode="));
}

// ---- on the fake firmware ------------------------------------------------------------------

class graphics : public stub_test {
protected:
    // Handles with a GOP, then select_graphics_mode with the size LocateHandle
    // asks for.
    efi_status_t select(const char* option = "")
    {
        // The request is a global the stub reads later, so it is cleared and parsed before the
        // firmware is involved.
        efifb_request = {};
        parse_efifb_options(option);
        efi_status_t status = EFI_SUCCESS;
        run([&] {
            uint64_t size = 0;
            // This size query mirrors what the caller of select_graphics_mode does. Any answer
            // other than EFI_BUFFER_TOO_SMALL, such as no GOP at all, becomes the result without
            // the selection being run.
            status = bs_locate_handle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                      &size, nullptr);
            if (status == EFI_BUFFER_TOO_SMALL)
                status = select_graphics_mode(&si, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
        });
        return status;
    }
    uint64_t add(const std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION>& modes,
                 uint32_t current = 0, bool console = false)
    {
        // The returned handle is what gop_of needs to look up the fake's behaviour record, where
        // tests read the modes that were set.
        gop_behaviour b;
        b.modes = modes;
        b.current = current;
        return fakefw::add_gop(fw(), b, console);
    }
    std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> standard_modes()
    {
        // The position in this list is the mode number, so the expectations below depend on the
        // order: 0 and 1 are bgr, 2 is rgb, 3 is blt-only and therefore unusable, 4 has the size
        // of mode 1 but 24 bits.
        return {gop_mode(800, 600), gop_mode(1024, 768), gop_mode(1280, 720, RGB),
                gop_mode(640, 480, BLT), gop_mode(1024, 768, MASK, RGB888)};
    }
    void SetUp() override
    {
        stub_test::SetUp();
        // The record is static and outlives each test, and restart() does not touch it, which is
        // why tests that restart clear it again themselves.
        si = {};
    }
    // The firmware writes nothing here, but the stub's data lies below 4 GiB
    // in mixed mode: a static record, as the image's page is.
    static screen_info si;
};
screen_info graphics::si;
STUB_TEST_LAYOUTS(graphics);

TEST_P(graphics, the_current_bgr_mode_fills_screen_info)
{
    uint64_t h = add({gop_mode(800, 600, BGR, {}, 832)});
    fakefw::gop_of(fw(), h)->frame_buffer_base = 0x80000000;
    ASSERT_EQ(select(), EFI_SUCCESS);
    EXPECT_EQ(si.orig_video_isVGA, 0x70);
    EXPECT_EQ(si.lfb_width, 800);
    EXPECT_EQ(si.lfb_height, 600);
    EXPECT_EQ(si.lfb_depth, 32);
    EXPECT_EQ(si.lfb_base, 0x80000000u);
    EXPECT_EQ(si.ext_lfb_base, 0u);
    EXPECT_EQ(si.lfb_linelength, 832 * 4);
    EXPECT_EQ(si.lfb_size, 832u * 4 * 600);
    EXPECT_EQ(si.capabilities, 0x1u);
    EXPECT_EQ(si.pages, 1);
    // In a bgr pixel blue is the lowest byte, so red sits at bit 16 and the reserved byte at 24.
    EXPECT_EQ((std::vector<int>{si.red_size, si.red_pos, si.green_size, si.green_pos,
                                si.blue_size, si.blue_pos, si.rsvd_size, si.rsvd_pos}),
              (std::vector<int>{8, 16, 8, 8, 8, 0, 8, 24}));
    // The current mode was acceptable, so it is described without being set again.
    EXPECT_EQ(fw().count("Gop.SetMode"), 0u);
    EXPECT_EQ(fw().console_text(), "");
}

TEST_P(graphics, rgb_and_bit_mask_modes_and_a_frame_buffer_above_4g)
{
    gop_behaviour b;
    b.modes = {gop_mode(1024, 768, MASK, RGB888, 1040)};
    // The base needs more than 32 bits and is split across two fields: 0x12345000 goes to lfb_base
    // and 0x8 to ext_lfb_base.
    b.frame_buffer_base = 0x812345000ull;
    fakefw::add_gop(fw(), b);
    ASSERT_EQ(select(), EFI_SUCCESS);
    EXPECT_EQ(si.lfb_depth, 24);
    EXPECT_EQ((std::vector<int>{si.red_size, si.red_pos, si.green_size, si.green_pos,
                                si.blue_size, si.blue_pos, si.rsvd_size, si.rsvd_pos}),
              (std::vector<int>{8, 16, 8, 8, 8, 0, 0, 0}));
    // Three bytes per pixel follow from the 24-bit masks: 1040 * 3 = 3120 bytes a line.
    EXPECT_EQ(si.lfb_linelength, 1040 * 3);
    EXPECT_EQ(si.lfb_size, 1040u * 3 * 768);
    EXPECT_EQ(si.lfb_base, 0x12345000u);
    EXPECT_EQ(si.ext_lfb_base, 0x8u);
    // Compared with the mode below 4 GiB, bit 1 is set as well, marking that the upper half of the
    // base is in use.
    EXPECT_EQ(si.capabilities, 0x3u);

    restart();
    si = {};
    add({gop_mode(640, 480, RGB)});
    ASSERT_EQ(select(), EFI_SUCCESS);
    // The mirror image of the bgr case: red moves to bit 0 and blue to bit 16, while green and the
    // reserved byte stay.
    EXPECT_EQ((std::vector<int>{si.red_size, si.red_pos, si.green_size, si.green_pos,
                                si.blue_size, si.blue_pos, si.rsvd_size, si.rsvd_pos}),
              (std::vector<int>{8, 0, 8, 8, 8, 16, 8, 24}));
    EXPECT_EQ(si.lfb_linelength, 640 * 4);
}

TEST_P(graphics, the_console_gop_wins_else_the_first_usable)
{
    add({gop_mode(640, 480, BLT)}, 0, true); // unusable, even on the console
    add({gop_mode(800, 600)});
    add({gop_mode(1024, 768)}, 0, true);
    add({gop_mode(1280, 720)});
    ASSERT_EQ(select(), EFI_SUCCESS);
    // The 800x600 display was usable and came earlier, so this shows that being on the console
    // outranks the order of the handles.
    EXPECT_EQ(si.lfb_width, 1024);

    restart();
    si = {};
    add({gop_mode(640, 480, BLT)});
    add({gop_mode(800, 600)});
    add({gop_mode(1024, 768)});
    ASSERT_EQ(select(), EFI_SUCCESS);
    EXPECT_EQ(si.lfb_width, 800);
}

TEST_P(graphics, no_usable_gop_is_not_found_and_leaves_screen_info)
{
    add({gop_mode(640, 480, BLT)}, 0, true);
    // Format 7 lies past the last defined pixel format and must be refused like blt-only.
    add({gop_mode(640, 480, 7)});
    EXPECT_EQ(select("auto"), EFI_NOT_FOUND);
    // SetUp zeroed the record, so zeros here mean a failed selection wrote nothing.
    EXPECT_EQ(si.orig_video_isVGA, 0);
    EXPECT_EQ(si.lfb_base, 0u);
    EXPECT_EQ(fw().count("Gop.SetMode"), 0u);
}

TEST_P(graphics, a_failing_handle_list_is_returned)
{
    add({gop_mode(800, 600)});
    fw().fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(select(), EFI_OUT_OF_RESOURCES);
    restart();
    add({gop_mode(800, 600)});
    // select() already spends one LocateHandle call on its size query before select_graphics_mode
    // asks for the handles themselves.
    fw().fail("LocateHandle", EFI_DEVICE_ERROR, 2);
    EXPECT_EQ(select(), EFI_DEVICE_ERROR);
    EXPECT_EQ(si.orig_video_isVGA, 0);
}

struct mode_case {
    const char* option;
    uint32_t set;   // the mode SetMode is asked for, NONE when not called
    const char* message;
};
constexpr uint32_t NONE = ~0u;

TEST_P(graphics, the_mode_chosen_for_each_request)
{
    // Modes are those of standard_modes(), with 0 current. A plain 1024x768 takes the first match,
    // 1, and adding -24 moves it to 4; no mode of that size is rgb. 640x480 exists only as blt, so
    // it counts as not found. A request for the current mode sets nothing. auto takes 2, since
    // 1280 * 720 = 921600 pixels beats 1024 * 768 = 786432.
    const mode_case cases[] = {
        {"", NONE, ""},
        {"mode=2", 2, ""},
        {"mode=0", NONE, ""},
        {"mode=5", NONE, "ERROR: Requested mode is invalid"},
        {"mode=3", NONE, "ERROR: Invalid PixelFormat"},
        {"1280x720", 2, ""},
        {"1024x768", 1, ""},
        {"1024x768-24", 4, ""},
        {"1024x768-bgr", 1, ""},
        {"1024x768-rgb", NONE, "ERROR: Couldn't find requested mode"},
        {"640x480", NONE, "ERROR: Couldn't find requested mode"},
        {"800x600", NONE, ""},
        {"800x600-32", NONE, ""},
        {"auto", 2, ""},
    };
    for (const mode_case& c : cases) {
        // Each case gets a new fake, so the console text and the list of set modes hold that case
        // alone.
        restart();
        si = {};
        uint64_t h = add(standard_modes());
        ASSERT_EQ(select(c.option), EFI_SUCCESS) << c.option;
        const gop_behaviour* b = fakefw::gop_of(fw(), h);
        if (c.set == NONE) {
            EXPECT_TRUE(b->set_modes.empty()) << c.option;
        } else {
            EXPECT_EQ(b->set_modes, std::vector<uint32_t>{c.set}) << c.option;
        }
        // A bad request is not an error of the selection: it reports a message, keeps mode 0 and
        // still fills the record, so the width is compared with whichever mode ended up current.
        EXPECT_EQ(si.lfb_width, b->modes[b->current].HorizontalResolution) << c.option;
        std::string expected = *c.message ? std::string("EFI stub: ") + c.message + "\r\n" : "";
        EXPECT_EQ(fw().console_text(), expected) << c.option;
    }
}

TEST_P(graphics, auto_takes_the_largest_area_then_the_greater_depth)
{
    // Four of the five modes have 786432 pixels. Depth then decides: 16 bits for mode 0, 24 for
    // mode 2, 32 for modes 3 and 4, and of the last two the earlier one wins.
    uint64_t h = add({gop_mode(1024, 768, MASK, RGB565), gop_mode(800, 600),
                      gop_mode(1024, 768, MASK, RGB888), gop_mode(1024, 768),
                      gop_mode(768, 1024)},
                     1);
    ASSERT_EQ(select("auto"), EFI_SUCCESS);
    EXPECT_EQ(fakefw::gop_of(fw(), h)->set_modes, std::vector<uint32_t>{3});

    // The current mode keeps its place on a tie; failing queries are skipped.
    restart();
    gop_behaviour b;
    b.modes = {gop_mode(800, 600), gop_mode(1024, 768), gop_mode(1280, 720), gop_mode(600, 800)};
    b.current = 3;
    // Mode 2 has the largest area, 921600 pixels, but cannot be queried. That leaves mode 1 with
    // 786432 against 480000 for modes 0 and 3.
    b.failing_queries = {2};
    uint64_t h2 = fakefw::add_gop(fw(), b);
    ASSERT_EQ(select("auto"), EFI_SUCCESS);
    EXPECT_EQ(fakefw::gop_of(fw(), h2)->set_modes, std::vector<uint32_t>{1});
}

TEST_P(graphics, query_and_set_failures_keep_the_current_mode)
{
    gop_behaviour b;
    b.modes = {gop_mode(800, 600), gop_mode(1024, 768)};
    b.failing_queries = {1};
    fakefw::add_gop(fw(), b);
    ASSERT_EQ(select("mode=1"), EFI_SUCCESS);
    EXPECT_EQ(si.lfb_width, 800);
    EXPECT_EQ(fw().console_text(), "EFI stub: ERROR: Couldn't get mode information\r\n");

    restart();
    si = {};
    // The query has to succeed this time, or the selection would stop before it reached SetMode.
    b.failing_queries = {};
    b.set_mode_status = EFI_DEVICE_ERROR;
    fakefw::add_gop(fw(), b);
    ASSERT_EQ(select("1024x768"), EFI_SUCCESS);
    // After the refused SetMode the record must describe the mode still on screen, not the one
    // asked for.
    EXPECT_EQ(si.lfb_width, 800);
    EXPECT_EQ(fw().console_text(), "EFI stub: ERROR: Failed to set requested mode\r\n");
}

TEST_P(graphics, list_prints_every_mode_and_waits_for_a_key)
{
    fakefw::add_con_in(fw());
    gop_behaviour b;
    b.modes = standard_modes();
    // This becomes mode 5, whose query is made to fail below, so the printed list goes from mode 4
    // straight to mode 6.
    b.modes.push_back(gop_mode(320, 200, 9));
    b.modes.push_back(gop_mode(320, 240, MASK, RGB565));
    // Negative as a signed format: below 3, so not marked unusable.
    b.modes.push_back(gop_mode(320, 256, 0x80000000));
    b.current = 1;
    b.failing_queries = {5};
    uint64_t h = fakefw::add_gop(fw(), b);
    stub_log_level = 1; // the list prints whatever the level
    ASSERT_EQ(select("list"), EFI_SUCCESS);
    EXPECT_EQ(fw().console_text(),
              "Available graphics modes are 0-7\r\n"
              "  * = current mode\r\n"
              "  - = unusable mode\r\n"
              "Mode   0   : Resolution 800x600-bgr\r\n"
              "Mode   1 * : Resolution 1024x768-bgr\r\n"
              "Mode   2   : Resolution 1280x720-rgb\r\n"
              "Mode   3  -: Resolution 640x480-blt\r\n"
              "Mode   4   : Resolution 1024x768-24\r\n"
              "Mode   6   : Resolution 320x240-16\r\n"
              "Mode   7   : Resolution 320x256-xxx\r\n"
              "\r\nPress any key to continue (or wait 10 seconds)\r\n");
    // Listing only informs: the current mode stays, and the record is filled from it as usual.
    EXPECT_TRUE(fakefw::gop_of(fw(), h)->set_modes.empty());
    EXPECT_EQ(si.lfb_width, 1024);
    auto timers = fw().calls("SetTimer");
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(fw().count("ReadKeyStroke"), 1u);
    // The timer event is closed after the key arrived, and with a key read there is no reason to
    // stall.
    EXPECT_EQ(fw().count("CloseEvent"), 1u);
    EXPECT_EQ(fw().count("Stall"), 0u);
}

TEST_P(graphics, list_stalls_when_the_key_cannot_be_read)
{
    fakefw::con_in_behaviour in;
    in.read_status = EFI_DEVICE_ERROR;
    fakefw::add_con_in(fw(), in);
    add({gop_mode(800, 600)});
    ASSERT_EQ(select("list"), EFI_SUCCESS);
    EXPECT_NE(fw().console_text().find(
                  "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n"),
              std::string::npos);
    auto stalls = fw().calls("Stall");
    ASSERT_EQ(stalls.size(), 1u);
    // Stall counts in microseconds, so 10000000 is the 10 seconds the message promises.
    EXPECT_EQ(stalls[0].args[0], 10000000u);

    // Without ConIn the wait is unsupported: the same stall.
    restart();
    add({gop_mode(800, 600)});
    ASSERT_EQ(select("list"), EFI_SUCCESS);
    EXPECT_EQ(fw().count("Stall"), 1u);
    // The missing input is noticed before an event is created, so there is none to clean up.
    EXPECT_EQ(fw().count("CreateEvent"), 0u);
}

TEST_P(graphics, key_wait_reports_key_timeout_and_failures)
{
    fakefw::add_con_in(fw());
    // The firmware writes the key through this pointer, so in mixed mode it must lie below 4 GiB;
    // static storage does, the test's own stack does not. The status is written only by the lambda
    // and may stay a local.
    static EFI_INPUT_KEY key;
    efi_status_t status = 0;
    run([&] { status = wait_for_key_or_timeout(250, &key); });
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'k');
    auto timers = fw().calls("SetTimer");
    ASSERT_EQ(timers.size(), 1u);
    // 250 us in 100 ns units, relative; in mixed mode the UINT64 takes two slots.
    EXPECT_EQ(timers[0].args[1], (uint64_t)TimerRelative);
    EXPECT_EQ(timers[0].args[2], 2500u);

    // The timer fired first.
    fw().script("WaitForEvent", [](fakefw::call& c) -> std::optional<uint64_t> {
        // The arguments are consumed in order: the event count, the event list, then the pointer
        // for the index. Storing 1 reports the second event, which the stub takes for the timer,
        // where index 0 would mean a key.
        c.uintn();
        c.ptr();
        fakefw::active().store_word(c.ptr(), 1);
        return EFI_SUCCESS;
    });
    run([&] { status = wait_for_key_or_timeout(250, &key); });
    EXPECT_EQ(status, EFI_TIMEOUT);
    // The count still stands at the one from the first wait, so a timeout does not try to read a
    // key.
    EXPECT_EQ(fw().count("ReadKeyStroke"), 1u);

    fw().fail("SetTimer", EFI_INVALID_PARAMETER);
    run([&] { status = wait_for_key_or_timeout(250, &key); });
    EXPECT_EQ(status, EFI_INVALID_PARAMETER);
    // The counts add up over the test: one close after the key, one after the timeout and one
    // after the failed SetTimer, so the event is released on that error path too.
    EXPECT_EQ(fw().count("CloseEvent"), 3u);

    fw().fail("CreateEvent", EFI_OUT_OF_RESOURCES);
    run([&] { status = wait_for_key_or_timeout(250, &key); });
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    // No event was created this time, so the count must stay at 3; a fourth close would act on a
    // handle that never existed.
    EXPECT_EQ(fw().count("CloseEvent"), 3u);
}

} // namespace
