// Mode requests from the loader (hdr.vid_mode) through rm_video_select, and
// the number lookup of rm_video_mode_set.
#include "video_test.h"

namespace {

// One row of the request table: the adapter and number to ask for, then the screen_info values and
// the BIOS calls that must result.
struct Request {
    const char* name;
    fakevga::Kind kind;
    uint16_t vid_mode;
    uint8_t cols, lines, points;
    uint8_t bios_mode;
    size_t mode_sets; // INT 10h AH=0 calls
    uint16_t font_call; // the font loaded (0 = none)
};

// Combines the fake-machine fixture with a table row, so each row runs as a test of its own.
class Requests : public VideoTest, public ::testing::WithParamInterface<Request> {};

TEST_P(Requests, EndInTheScreenTheModeDescribes)
{
    const Request& rq = GetParam();
    // SetUp has already started a VGA. Starting again with the row's adapter resets the card, the
    // card table and the header, and the calls are then forgotten so that the counts below cover
    // select alone.
    start(rq.kind);
    forget_calls();
    select(rq.vid_mode);

    // rm_video_mode_set writes the resolved number into this field (0x3250 becomes 0x0f01), so
    // this checks that after the whole selection the field holds the request again.
    EXPECT_EQ(bp().hdr.vid_mode, rq.vid_mode) << "the requested number is handed on";
    EXPECT_EQ(si().orig_video_cols, rq.cols);
    EXPECT_EQ(si().orig_video_lines, rq.lines);
    EXPECT_EQ(si().orig_video_points, rq.points);
    EXPECT_EQ(si().orig_video_mode, rq.bios_mode);
    EXPECT_EQ(mode_sets(), rq.mode_sets);
    // A row with 0 is not checked for fonts here; NormalSetsModeThreeWithoutFonts does that for
    // 0xffff.
    if (rq.font_call) {
        EXPECT_EQ(int10_count(rq.font_call), 1u);
    }
    EXPECT_EQ(si().orig_video_isVGA, rq.kind == fakevga::Kind::Vga ? 1 : 0);
    EXPECT_TRUE(m->tty.find("Undefined") == std::string::npos) << m->tty;
}

// In a request by size the high byte is the rows and the low byte the columns: 0x3250 is 0x32 = 50
// rows of 0x50 = 80 columns. A number such as 0x0123 is 0x100 plus the BIOS mode, here 0x23. Small
// numbers are positions in the mode list, counted from 0, so 0x0001 on the VGA is its second mode,
// 80x50.
const Request kRequests[] = {
    {"normal_vga", fakevga::Kind::Vga, 0xffff, 80, 25, 16, 3, 1, 0},
    {"normal_cga", fakevga::Kind::Cga, 0xffff, 80, 25, 8, 3, 1, 0},
    {"ext_vga", fakevga::Kind::Vga, 0xfffe, 80, 50, 8, 3, 1, 0x1112},
    {"ext_ega", fakevga::Kind::Ega, 0xfffe, 80, 43, 8, 3, 1, 0x1112},
    {"current", fakevga::Kind::Vga, 0x0f04, 80, 25, 16, 3, 0, 0},
    {"vga_43_350_lines", fakevga::Kind::Vga, 0x0f02, 80, 43, 8, 3, 2, 0x1112},
    {"vga_28", fakevga::Kind::Vga, 0x0f03, 80, 28, 14, 3, 1, 0x1111},
    // 480 scan lines: the BIOS does not know them, the forced rows tell.
    {"vga_30", fakevga::Kind::Vga, 0x0f05, 80, 30, 16, 3, 1, 0},
    {"vga_34", fakevga::Kind::Vga, 0x0f06, 80, 34, 14, 3, 1, 0x1111},
    {"vga_60", fakevga::Kind::Vga, 0x0f07, 80, 60, 8, 3, 1, 0x1112},
    {"by_size_80x50", fakevga::Kind::Vga, 0x3250, 80, 50, 8, 3, 1, 0x1112},
    {"by_position_1", fakevga::Kind::Vga, 0x0001, 80, 50, 8, 3, 1, 0x1112},
    {"by_position_0_ega", fakevga::Kind::Ega, 0x0000, 80, 25, 14, 3, 1, 0},
    {"vesa_text", fakevga::Kind::Vga, 0x0308, 80, 60, 8, 3, 0, 0},
    {"bios_extra_range", fakevga::Kind::Vga, 0x0123, 132, 25, 14, 0x23, 1, 0},
};

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Video, Requests, ::testing::ValuesIn(kRequests),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VideoTest, NormalSetsModeThreeWithoutFonts)
{
    forget_calls();
    select(0xffff);
    ASSERT_EQ(mode_sets(), 1u);
    EXPECT_EQ(int10_count(0x0003), 1u);
    EXPECT_EQ(int10_count(0x1112) + int10_count(0x1111), 0u);
    EXPECT_EQ(card().crtc_writes.size(), 0u);
}

TEST_F(VideoTest, MonochromeStaysMonochrome)
{
    // Puts the card in mode 7 before the selection runs. The calls are forgotten afterwards, so
    // the mode 7 set counted below can only come from select.
    int10(0x0007);
    forget_calls();
    select(0xffff);
    EXPECT_EQ(int10_count(0x0007), 1u);
    EXPECT_EQ(int10_count(0x0003), 0u);
    EXPECT_EQ(si().orig_video_mode, 7);
    EXPECT_EQ(vs().video_segment, 0xb000);
}

TEST_F(VideoTest, UndefinedNumberPrintsAndAsks)
{
    // No key within 30 seconds: the menu keeps the current mode.
    select(0x1234);
    // rfind with position 0 matches only at the start, so the message must be the first thing
    // printed. The number appears in hexadecimal without a prefix.
    EXPECT_EQ(m->tty.rfind(crlf("Undefined video mode number: 1234\n"), 0), 0u) << m->tty;
    EXPECT_NE(m->tty.find("Press <ENTER> to see video modes available"), std::string::npos);
    EXPECT_EQ(bp().hdr.vid_mode, RM_VIDEO_CURRENT);
}

TEST_F(VideoTest, NumbersOutsideEveryRangeAreUndefined)
{
    // These tests call the setter without rm_video_select, so they have to fill the card table
    // themselves.
    rm_probe_cards(0);
    // 0x0f08 is one past the VGA's last mode, 0x0f07. Read as a size, 0x1234 would be 18 rows of
    // 52 columns, which no listed mode has.
    for (uint16_t n : {0x0f08, 0x0180, 0x0400, 0x1234, 0x7fff})
        EXPECT_EQ(rm_video_mode_set(n), -1) << std::hex << n;
    // 0x0f04 is always accepted and touches nothing.
    forget_calls();
    EXPECT_EQ(rm_video_mode_set(0x0f04), 0);
    EXPECT_TRUE(m->calls.empty());
}

TEST_F(VideoTest, SetterRecordsTheNumberItSet)
{
    rm_probe_cards(0);
    // The size is resolved to the listed 80x50 mode, and the setter stores that mode's own number,
    // 0x0f01. A number from the extra BIOS range, as in the last step, is stored as it came.
    EXPECT_EQ(rm_video_mode_set(0x3250), 0);
    EXPECT_EQ(bp().hdr.vid_mode, 0x0f01);
    EXPECT_EQ(rm_video_mode_set(0xffff), 0);
    EXPECT_EQ(bp().hdr.vid_mode, 0x0f00);
    EXPECT_EQ(rm_video_mode_set(0x0123), 0);
    EXPECT_EQ(bp().hdr.vid_mode, 0x0123);
}

TEST_F(VideoTest, ExtraRangeGoesToTheBiosSetter)
{
    // Stores the starting mode, 3, in screen_info before anything changes it; the failed request
    // below must end in that mode again.
    rm_store_mode_params();
    rm_probe_cards(0);
    forget_calls();
    EXPECT_EQ(rm_video_mode_set(0x0123), 0);
    EXPECT_EQ(int10_count(0x0023), 1u);
    // A BIOS mode the BIOS does not have fails and goes back to the start.
    forget_calls();
    EXPECT_EQ(rm_video_mode_set(0x0124), -1);
    EXPECT_EQ(int10_count(0x0024), 1u);
    EXPECT_EQ(int10_count(0x0003), 1u);
    EXPECT_EQ(card().mode, 3);
}

TEST_F(VideoTest, VesaExtraRangeReachesUnlistedModes)
{
    rm_probe_cards(0);
    // 0x102 is not listed (planar) and cannot be set either.
    EXPECT_EQ(rm_video_mode_set(0x0302), -1);
    // A mode the BIOS lists nowhere but describes and sets.
    card().vbe_modes.push_back({0x150, fakevga::mode_info(0x9b, 320, 200, 32), true});
    // The mode was added after the probe and is not in vbe_list, so the card table cannot hold it.
    // The number less 0x200 is the VBE mode, 0x150.
    EXPECT_EQ(rm_video_mode_set(0x0350), 0);
    // Bit 14 asks VBE for the linear frame buffer, hence 0x4150.
    EXPECT_EQ(card().vbe_sets.back(), 0x4150);
}

// Bit 15: after the mode is set, the vertical display end follows the font
// and the row count.
TEST_F(VideoTest, RecalcBitReprogramsTheVerticalEnd)
{
    // 0x0f01 (80x50) with bit 15 added; the bit stays in the number handed on.
    select(0x8f01);
    EXPECT_EQ(bp().hdr.vid_mode, 0x8f01);
    EXPECT_EQ(si().orig_video_lines, 50);
    // The value is the last displayed scan line, counted from 0. 399 is 0x18f: register 0x12 takes
    // 0x8f, bit 8 goes to bit 1 of overflow register 0x07 and bit 9 to its bit 6, so the masked
    // overflow bits are 0x02.
    const uint32_t v = 50 * 8 - 1; // 399
    EXPECT_EQ(card().crtc[0x12], v & 0xff);
    EXPECT_EQ(card().crtc[0x07] & 0x42, ((v >> 7) & 0x02) | ((v >> 3) & 0x40));
    EXPECT_EQ(card().crtc[0x07] & 0xbd, 0x1f & 0xbd) << "the other overflow bits are kept";
    // Bit 7 of register 0x11 write-protects registers 0 to 7, so it has to be cleared before the
    // overflow register can change.
    EXPECT_EQ(card().crtc[0x11] & 0x80, 0) << "protection cleared and not set again";
}

TEST_F(VideoTest, RecalcUsesTheBiosRowsWithoutForcedRows)
{
    rm_probe_cards(0);
    // With no forced rows, the count comes from the BIOS data area: 0x484 holds the rows less one
    // and 0x485 the font height.
    vs().force_y = 0;
    fakebios::machine().mem[0x484] = 42; // 43 rows
    fakebios::machine().mem[0x485] = 8;
    rm_vga_recalc_vertical();
    const uint32_t v = 43 * 8 - 1; // 343 = 0x157
    EXPECT_EQ(card().crtc[0x12], v & 0xff);
    EXPECT_EQ(card().crtc[0x07] & 0x42, 0x02);
}

TEST_F(VideoTest, VesaGraphicsRequestFillsTheFrameBuffer)
{
    select(0x0318);
    EXPECT_EQ(bp().hdr.vid_mode, 0x0318);
    const screen_info& s = si();
    EXPECT_EQ(s.orig_video_isVGA, 0x23);
    EXPECT_EQ(s.lfb_width, 1024);
    EXPECT_EQ(s.lfb_height, 768);
    EXPECT_EQ(s.lfb_depth, 32);
    // 1024 pixels of 4 bytes each.
    EXPECT_EQ(s.lfb_linelength, 4096);
    EXPECT_EQ(s.lfb_base, 0xfd000000u);
    EXPECT_EQ(s.lfb_size, 256u);
    EXPECT_EQ(s.pages, 3);
    EXPECT_EQ(s.vesa_attributes, 0x9b);
    // Pairs of size and position for red, green, blue and the reserved bits. The comparison starts
    // at red_size and relies on the eight bytes lying next to each other in this order.
    const uint8_t colour[8] = {8, 16, 8, 8, 8, 0, 8, 24};
    EXPECT_EQ(std::memcmp(&s.red_size, colour, 8), 0);
    EXPECT_EQ(s.vesapm_seg, 0xc000);
    EXPECT_EQ(s.vesapm_off, 0x2000);
    EXPECT_EQ(card().vbe_sets, std::vector<uint16_t>{0x4118});
    EXPECT_EQ(vs().graphic_mode, 1);
    // In graphics the text description of the start is left as it was.
    EXPECT_EQ(si().orig_video_cols, 80);
    EXPECT_EQ(si().orig_video_lines, 25);
}

TEST_F(VideoTest, RefusedVesaModeIsUndefined)
{
    card().vbe_modes[3].settable = false; // 0x118
    select(0x0318);
    EXPECT_EQ(m->tty.rfind(crlf("Undefined video mode number: 318\n"), 0), 0u) << m->tty;
    EXPECT_EQ(bp().hdr.vid_mode, RM_VIDEO_CURRENT);
    EXPECT_EQ(vs().graphic_mode, 0);
    EXPECT_EQ(si().orig_video_isVGA, 1);
}

} // namespace
