// The three cards: VGA probe and register programming, VESA probe and mode
// setting, EDID, BIOS probe.
#include "video_test.h"

namespace {

// ---------------------------------------------------------------- VGA

TEST_F(VideoTest, ProbeByAdapterClass)
{
    const struct {
        fakevga::Kind kind;
        const char* name;
        uint32_t n;
        uint8_t is_vga;
        uint16_t ega_bx;
    } cases[] = {
        {fakevga::Kind::Cga, "CGA/MDA/HGC", 1, 0, 0x0010},
        {fakevga::Kind::Ega, "EGA", 2, 0, 0x0003},
        {fakevga::Kind::Vga, "VGA", 7, 1, 0x0003},
    };
    for (const auto& c : cases) {
        start(c.kind);
        rm_probe_cards(0);
        const rm_video_card& vga = rm_video_cards[0];
        EXPECT_STREQ(vga.card_name, c.name);
        EXPECT_EQ(vga.nmodes, c.n);
        EXPECT_EQ(si().orig_video_isVGA, c.is_vga);
        EXPECT_EQ(si().orig_video_ega_bx, c.ega_bx);
        EXPECT_EQ(vs().adapter, static_cast<int>(c.kind));
        EXPECT_EQ(int10_count(0x1a00), c.kind == fakevga::Kind::Cga ? 0u : 1u);
    }
    // Mode 0x0f01 is the 8-line font on both adapters, but with fewer scan lines the EGA gets 43
    // rows where the VGA gets 50.
    start(fakevga::Kind::Ega);
    rm_probe_cards(0);
    const rm_mode_info* l = rm_video_cards[0].modes;
    EXPECT_EQ(l[0].mode, 0x0f00);
    EXPECT_EQ(l[1].mode, 0x0f01);
    EXPECT_EQ(l[1].y, 43);
}

// The order is part of the result, with 50 rows ahead of 43, and 0x0f04 has no entry. Depth 0
// marks a text mode.
TEST_F(VideoTest, VgaListAndOrder)
{
    rm_probe_cards(0);
    const rm_mode_info* l = rm_video_cards[0].modes;
    const uint16_t expect[7][2] = {{0xf00, 25}, {0xf01, 50}, {0xf02, 43}, {0xf03, 28},
                                   {0xf05, 30}, {0xf06, 34}, {0xf07, 60}};
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(l[i].mode, expect[i][0]);
        EXPECT_EQ(l[i].x, 80);
        EXPECT_EQ(l[i].y, expect[i][1]);
        EXPECT_EQ(l[i].depth, 0);
    }
}

// end_low is the low byte of the last visible line, rows * font height - 1: 34 rows of 14 lines
// give 475 = 0x1db, while 30 rows of 16 and 60 of 8 both give 479 = 0x1df. A font_call of 0 means
// that no font load is checked.
struct Crtc480 {
    uint16_t mode;
    uint8_t end_low; // CRTC 0x12 after the mode is set
    uint16_t font_call;
};

TEST_F(VideoTest, FourHundredEightyScanLines)
{
    for (const Crtc480 c : {Crtc480{0x0f05, 0xdf, 0}, Crtc480{0x0f06, 0xdb, 0x1111}, Crtc480{0x0f07, 0xdf, 0x1112}}) {
        start(fakevga::Kind::Vga);
        card().misc = 0x67;
        rm_probe_cards(0);
        // Drops the writes made while probing, so that the sequence below belongs to the mode set
        // alone.
        card().crtc_writes.clear();
        ASSERT_EQ(rm_video_mode_set(c.mode), 0);
        // The mode set left misc 0x67; keep its clock/port bits, 480 lines.
        EXPECT_EQ(card().misc, (0x67 & 0x0d) | 0xe2);
        // Register 0x11 has to be first: its bit 7 write-protects registers 0 to 7, and 0x0c
        // clears it. Otherwise the writes to 0x06 and 0x07 would be lost. The last pair sets the
        // end of the visible area again for the number of rows.
        const std::vector<std::pair<uint8_t, uint8_t>> seq = {
            {0x11, 0x0c}, {0x06, 0x0b}, {0x07, 0x3e}, {0x10, 0xea}, {0x12, 0xdf}, {0x15, 0xe7}, {0x16, 0x04},
            {0x07, 0x3e}, {0x12, c.end_low}};
        ASSERT_EQ(card().crtc_writes.size(), seq.size());
        for (size_t i = 0; i < seq.size(); i++) {
            EXPECT_EQ(card().crtc_writes[i].port, 0x3d4);
            EXPECT_EQ(card().crtc_writes[i].index, seq[i].first) << i;
            EXPECT_EQ(card().crtc_writes[i].value, seq[i].second) << i;
        }
        EXPECT_EQ(card().crtc[0x06], 0x0b) << "unprotected before the vertical total";
        EXPECT_EQ(card().crtc[0x12], c.end_low);
        if (c.font_call) {
            EXPECT_EQ(int10_count(c.font_call), 1u);
        }
        EXPECT_EQ(card().other_port_writes, 0u);
    }
}

// Bit 0 of the miscellaneous register selects the colour address 0x3d4 or the monochrome one,
// 0x3b4. It is read afresh on each call, so a changed register takes effect at once.
TEST_F(VideoTest, CrtcFollowsTheMiscellaneousRegister)
{
    card().misc = 0x66;
    EXPECT_EQ(rm_vga_crtc(), 0x3b4);
    card().misc = 0x67;
    EXPECT_EQ(rm_vga_crtc(), 0x3d4);
    // One 16-bit write: value in the high byte, index in the low byte.
    card().crtc[0x11] = 0;
    rm_out_idx(0xab, 0x3d4, 0x09);
    EXPECT_EQ(card().crtc[0x09], 0xab);
    EXPECT_EQ(rm_in_idx(0x3d4, 0x09), 0xab);
}

TEST_F(VideoTest, FontsAndCursor)
{
    rm_probe_cards(0);
    forget_calls();
    ASSERT_EQ(rm_video_mode_set(0x0f01), 0);
    std::vector<std::pair<uint16_t, uint16_t>> seen; // AX, BX or CX
    for (const auto& c : m->calls)
        if (c.intno == 0x10 && c.in.ah != 0x0f)
            seen.push_back({c.in.ax, c.in.ax == 0x0100 ? c.in.cx : c.in.bx});
    const std::vector<std::pair<uint16_t, uint16_t>> expect = {
        {0x0003, 0}, {0x1112, 0}, {0x1200, 0x20}, {0x1201, 0x34}, {0x0100, 0x0607}};
    EXPECT_EQ(seen, expect);

    forget_calls();
    ASSERT_EQ(rm_video_mode_set(0x0f03), 0);
    seen.clear();
    for (const auto& c : m->calls)
        if (c.intno == 0x10 && c.in.ah != 0x0f)
            seen.push_back({c.in.ax, c.in.ax == 0x0100 ? c.in.cx : c.in.bx});
    const std::vector<std::pair<uint16_t, uint16_t>> expect14 = {
        {0x0003, 0}, {0x1111, 0}, {0x1201, 0x34}, {0x0100, 0x0b0c}};
    EXPECT_EQ(seen, expect14);
}

// ---------------------------------------------------------------- VESA

TEST_F(VideoTest, VesaProbeListsQualifyingModes)
{
    rm_probe_cards(0);
    const rm_video_card& vesa = rm_video_cards[1];
    ASSERT_EQ(vesa.nmodes, 4u);
    // VESA numbers are listed with 0x200 added, so 0x101 becomes 0x301. Text modes hold columns
    // and rows with depth 0, graphics modes hold pixels and bits per pixel.
    const rm_mode_info expect[] = {{0x301, 640, 480, 8}, {0x308, 80, 60, 0}, {0x311, 640, 480, 16}, {0x318, 1024, 768, 32}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(vesa.modes[i].mode, expect[i].mode);
        EXPECT_EQ(vesa.modes[i].x, expect[i].x);
        EXPECT_EQ(vesa.modes[i].y, expect[i].y);
        EXPECT_EQ(vesa.modes[i].depth, expect[i].depth);
    }
    EXPECT_EQ(reinterpret_cast<uintptr_t>(vesa.modes) % 2, 0u);
    // 0x1234 is never asked about; 0x120 is asked and refused.
    for (const auto& c : m->calls) {
        // Numbers above 0x1ff would not fit the range used for VESA modes, so they are skipped
        // without a BIOS call.
        if (c.intno == 0x10 && c.in.ax == 0x4f01) {
            EXPECT_LE(c.in.cx, 0x1ff);
        }
    }
}

// Graphics modes pass with attribute bits 0x99, one plane and memory model 4 or 6. Bit 0x02 makes
// no difference, while losing 0x01, 0x10 or 0x80 refuses the mode. Text modes need 0x05 and are
// not held to the plane and model rules.
TEST_F(VideoTest, VesaModeAttributesDecide)
{
    const struct {
        uint16_t attr;
        uint8_t model, planes;
        bool listed;
    } cases[] = {
        {0x9b, 6, 1, true},  {0x99, 4, 1, true},  {0x9b, 4, 2, false}, {0x9b, 3, 1, false},
        {0x1b, 6, 1, false}, // no linear frame buffer
        {0x8b, 6, 1, false}, // no colour flag
        {0x98, 6, 1, false}, // not supported
        {0x05, 0, 4, true},  // text with BIOS output
        {0x01, 0, 4, false}, // text without BIOS output
        {0x04, 0, 4, false}, // not supported
    };
    for (const auto& c : cases) {
        start(fakevga::Kind::Vga);
        card().vbe_modes = {{0x105, fakevga::mode_info(c.attr, 800, 600, 8, c.model, c.planes), true}};
        card().vbe_list = {0x105};
        rm_probe_cards(0);
        EXPECT_EQ(rm_video_cards[1].nmodes, c.listed ? 1u : 0u) << std::hex << c.attr;
    }
}

// Version 1.2 (0x0102) is the lowest one accepted. Below it, or without VBE, the card simply has
// no modes and the probe goes on.
TEST_F(VideoTest, VesaControllerMustQualify)
{
    const struct {
        bool vbe;
        uint16_t version;
        uint32_t n;
    } cases[] = {{false, 0x0300, 0}, {true, 0x0101, 0}, {true, 0x0102, 4}, {true, 0x0200, 4}};
    for (const auto& c : cases) {
        start(fakevga::Kind::Vga);
        card().vbe = c.vbe;
        card().vbe_version = c.version;
        rm_probe_cards(0);
        EXPECT_EQ(rm_video_cards[1].nmodes, c.n) << std::hex << c.version;
    }
    // A block without the signature.
    start(fakevga::Kind::Vga);
    // The earlier hook is copied into the capture before the assignment replaces it. It runs
    // first, so the block at ES:DI is already filled in when its first signature byte is spoiled.
    m->hook = [prev = m->hook](int intno, const rm_bios_regs& in, rm_bios_regs& r) {
        bool done = prev(intno, in, r);
        if (intno == 0x10 && in.ax == 0x4f00)
            fakebios::machine().seg_ptr(r.es, r.di)[0] = 'X';
        return done;
    };
    rm_probe_cards(0);
    EXPECT_EQ(rm_video_cards[1].nmodes, 0u);
}

// Four modes qualify, but the heap holds two entries and 7 spare bytes. The list is cut short
// there, without an error and without passing the heap end.
TEST_F(VideoTest, VesaListStopsWhenTheHeapRunsOut)
{
    rm_heap_ptr = rm_image_end();
    rm_heap_end = rm_heap_ptr + 2 * sizeof(rm_mode_info) + 7;
    rm_probe_cards(0);
    EXPECT_EQ(rm_video_cards[1].nmodes, 2u);
    EXPECT_LE(rm_heap_ptr, rm_heap_end);
}

// A BIOS whose list never ends must not keep the walk going for ever.
TEST_F(VideoTest, UnterminatedVesaListEnds)
{
    card().vbe_list_terminated = false;
    card().vbe_list_off = 0x0000;
    card().vbe_list_seg = 0x2000; // a whole segment of numbers the BIOS refuses
    // Fills the segment with mode 0x0120, low byte first. No 0xffff occurs in it, so only the cap
    // on the number of entries can stop the walk.
    for (uint32_t i = 0; i < 0x10000; i += 2) {
        m->mem[0x20000 + i] = 0x20;
        m->mem[0x20000 + i + 1] = 0x01;
    }
    card().vbe_list = {};
    rm_probe_cards(0);
    EXPECT_EQ(m->count_int(0x10, 0x4f01), RM_VBE_MAX_MODES);
    EXPECT_EQ(rm_video_cards[1].nmodes, 0u);
}

TEST_F(VideoTest, VesaListAtTheSegmentEndWraps)
{
    card().vbe_list_seg = 0x2000;
    card().vbe_list_off = 0xfffc;
    card().vbe_list = {0x101, 0x111, 0x118}; // the last one and the end wrap to offset 0
    // Places just the first two numbers, at offsets 0xfffc and 0xfffe. The next offset wraps to 0,
    // linear 0x20000, whereas a walk over linear addresses would go on at 0x30000.
    std::memcpy(&m->mem[0x2fffc], card().vbe_list.data(), 4);
    const uint16_t rest[] = {0x118, 0xffff};
    std::memcpy(&m->mem[0x20000], rest, 4);
    card().vbe_list_terminated = false;
    card().vbe_list = {};
    rm_probe_cards(0);
    EXPECT_EQ(rm_video_cards[1].nmodes, 3u);
}

// Capability bit 0 says that the palette can be wider than 6 bits, and only then is 0x4f08 called.
// The width stored is the one the card reports, so a failed call or a card limited to 6 bits
// leaves 6.
TEST_F(VideoTest, PaletteModeColourSizesFollowTheDac)
{
    const struct {
        uint32_t caps;
        bool dac_ok;
        uint8_t dac_max;
        uint8_t size;
        size_t calls;
    } cases[] = {{0, true, 8, 6, 0}, {1, true, 8, 8, 1}, {1, false, 8, 6, 1}, {1, true, 6, 6, 1}};
    for (const auto& c : cases) {
        start(fakevga::Kind::Vga);
        card().vbe_caps = c.caps;
        card().dac_ok = c.dac_ok;
        card().dac_max = c.dac_max;
        rm_probe_cards(0);
        ASSERT_EQ(rm_video_mode_set(0x0301), 0);
        const screen_info& s = si();
        // Size and position pairs for red, green, blue and reserved; the positions are 0 because
        // pixels are palette indexes.
        const uint8_t expect[8] = {c.size, 0, c.size, 0, c.size, 0, c.size, 0};
        EXPECT_EQ(std::memcmp(&s.red_size, expect, 8), 0) << c.caps << c.dac_ok;
        EXPECT_EQ(int10_count(0x4f08), c.calls);
        for (const auto& call : m->calls) {
            if (call.intno == 0x10 && call.in.ax == 0x4f08) {
                // BH asks for 8 bits per colour and BL 0 means set.
                EXPECT_EQ(call.in.bx, 0x0800);
            }
        }
        EXPECT_EQ(s.lfb_depth, 8);
        // Listed as 0x301, set as 0x101 with 0x4000 added to ask for the linear frame buffer.
        EXPECT_EQ(card().vbe_sets.back(), 0x4101);
    }
}

TEST_F(VideoTest, VesaTextModeAsksForARestore)
{
    rm_probe_cards(0);
    ASSERT_EQ(rm_video_mode_set(0x0308), 0);
    EXPECT_EQ(card().vbe_sets.back(), 0x0108) << "text modes are set without the linear flag";
    EXPECT_EQ(vs().do_restore, 1);
    EXPECT_EQ(vs().force_x, 80);
    // The size comes from the list entry, 80 by 60, and is kept for the code that runs after the
    // mode set.
    EXPECT_EQ(vs().force_y, 60);
    EXPECT_EQ(vs().graphic_mode, 0);
}

// When the BIOS has no protected mode interface, the mode set still succeeds and a zero segment
// and offset tell the kernel so.
TEST_F(VideoTest, ProtectedModeInterfaceIsOptional)
{
    card().pm_ok = false;
    rm_probe_cards(0);
    ASSERT_EQ(rm_video_mode_set(0x0311), 0);
    EXPECT_EQ(si().vesapm_seg, 0);
    EXPECT_EQ(si().vesapm_off, 0);
    // 16-bit colour: 5 bits of red at 11, 6 of green at 5, 5 of blue at 0.
    const uint8_t colour[8] = {5, 11, 6, 5, 5, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&si().red_size, colour, 8), 0);
}

// ---------------------------------------------------------------- EDID

TEST_F(VideoTest, EdidIsReadFromAVbe2Controller)
{
    for (int i = 0; i < 128; i++)
        card().edid[i] = static_cast<uint8_t>(i * 7);
    select(0xffff);
    for (int i = 0; i < 128; i++)
        ASSERT_EQ(bp().edid_info[i], static_cast<uint8_t>(i * 7)) << i;
    std::vector<rm_bios_regs> ddc;
    for (const auto& c : m->calls)
        if (c.intno == 0x10 && c.in.ax == 0x4f15)
            ddc.push_back(c.in);
    // The first call only asks whether DDC is supported and passes a null buffer. The second reads
    // block 0 into the setup segment.
    ASSERT_EQ(ddc.size(), 2u);
    EXPECT_EQ(ddc[0].bl, 0);
    EXPECT_EQ(ddc[0].es, 0);
    EXPECT_EQ(ddc[0].di, 0);
    EXPECT_EQ(ddc[1].bl, 1);
    EXPECT_EQ(ddc[1].cx, 0);
    EXPECT_EQ(ddc[1].dx, 0);
    EXPECT_EQ(ddc[1].es, fakebios::Machine::SETUP_SEG);
}

// A controller below version 2.0 is not asked at all. One without DDC is asked once, and the read
// does not follow.
TEST_F(VideoTest, NoEdidMeansTheFill)
{
    const struct {
        bool vbe;
        uint16_t version;
        bool ddc;
        size_t calls;
    } cases[] = {{true, 0x0102, true, 0}, {true, 0x0200, false, 1}, {false, 0x0300, true, 0}};
    for (const auto& c : cases) {
        start(fakevga::Kind::Vga);
        card().vbe = c.vbe;
        card().vbe_version = c.version;
        card().ddc = c.ddc;
        // Differs from the 0x13 fill, so any byte copied from the card by mistake is noticed.
        card().edid.fill(0xee);
        select(0xffff);
        for (int i = 0; i < 128; i++)
            ASSERT_EQ(bp().edid_info[i], 0x13) << i;
        EXPECT_EQ(int10_count(0x4f15), c.calls);
    }
}

// ---------------------------------------------------------------- BIOS

TEST_F(VideoTest, BiosProbeOnlyOnEgaAndVga)
{
    start(fakevga::Kind::Cga);
    rm_probe_cards(0);
    forget_calls();
    rm_probe_cards(1);
    EXPECT_EQ(rm_video_cards[2].nmodes, 0u);
    EXPECT_EQ(mode_sets(), 0u);

    start(fakevga::Kind::Ega);
    // Records the starting mode, which the probe below needs in order to go back to it.
    rm_store_mode_params();
    rm_probe_cards(0);
    rm_probe_cards(1);
    EXPECT_EQ(rm_video_cards[2].nmodes, 2u);
}

// BIOS numbers are listed with 0x100 added. A mode is kept only if the BIOS reports the same
// number after the set and it is a text mode, so 0x30, which turns into 0x23, gets no entry of its
// own.
TEST_F(VideoTest, BiosProbeSkipsGraphicsAndRefusalsAndRestores)
{
    card().substitute[0x30] = 0x23; // asked for 0x30, the BIOS sets 0x23
    rm_store_mode_params();
    rm_probe_cards(0);
    forget_calls();
    rm_probe_cards(1);
    const rm_video_card& bios = rm_video_cards[2];
    ASSERT_EQ(bios.nmodes, 2u);
    EXPECT_EQ(bios.modes[0].mode, 0x123);
    EXPECT_EQ(bios.modes[0].x, 132);
    EXPECT_EQ(bios.modes[0].y, 25);
    EXPECT_EQ(bios.modes[1].mode, 0x154);
    EXPECT_EQ(bios.modes[1].y, 43);
    EXPECT_EQ(card().mode, 3) << "the starting mode is set again";
    // Every number from 0x14 to 0x7f was tried once.
    for (int n = 0x14; n < 0x80; n++)
        EXPECT_GE(int10_count(n), 1u) << std::hex << n;
    // Trying modes wipes the screen, so its contents have to be put back later.
    EXPECT_EQ(vs().do_restore, 1);
}

// Success is judged by reading the mode back, not by the set call itself. On a mismatch the
// starting mode is set again, but only if the card really left it.
TEST_F(VideoTest, SetBiosModeGoesBackOnlyWhenMoved)
{
    rm_store_mode_params(); // mode 3
    card().substitute[0x40] = 0x23;
    forget_calls();
    EXPECT_EQ(rm_set_bios_mode(0x40), -1);
    EXPECT_EQ(int10_count(0x0003), 1u) << "moved to 0x23: back to 3";
    EXPECT_EQ(card().mode, 3);

    forget_calls();
    EXPECT_EQ(rm_set_bios_mode(0x41), -1); // unknown: nothing moved
    EXPECT_EQ(int10_count(0x0003), 0u);

    forget_calls();
    EXPECT_EQ(rm_set_bios_mode(0x23), 0);
    // An accepted mode costs exactly one set, with no step back.
    EXPECT_EQ(mode_sets(), 1u);
}

// A number counts as defined only once a probe has listed it: 0x0123 is unknown until the
// mode-setting probe has run, and 0x0f04 is not in the VGA list.
TEST_F(VideoTest, ModeDefinedSearchesEveryList)
{
    rm_probe_cards(0);
    EXPECT_EQ(rm_mode_defined(0x0f07), 1);
    EXPECT_EQ(rm_mode_defined(0x0318), 1);
    EXPECT_EQ(rm_mode_defined(0x0f04), 0);
    EXPECT_EQ(rm_mode_defined(0x0123), 0);
    rm_probe_cards(1);
    EXPECT_EQ(rm_mode_defined(0x0123), 1);
}

} // namespace
