// Screen description (cursor, mode, geometry) and the save/restore of the
// text screen around a mode change.
#include "video_test.h"

namespace {

uint16_t pattern(uint32_t row, uint32_t col)
{
    return static_cast<uint16_t>(0x1e00 | ('A' + (row + col) % 26));
}

struct Screen : VideoTest {
    void fill(uint32_t rows, uint32_t cols)
    {
        for (uint32_t r = 0; r < rows; r++)
            for (uint32_t c = 0; c < cols; c++)
                fakevga::set_cell(r, c, pattern(r, c));
    }
    void cursor(uint8_t x, uint8_t y)
    {
        card().cur_x = x;
        card().cur_y = y;
    }
    // The last cursor position the setup asked the BIOS for.
    int set_cursor_dx() const
    {
        int dx = -1;
        for (const auto& c : m->calls)
            if (c.intno == 0x10 && c.in.ah == 0x02) {
                EXPECT_EQ(c.in.bh, 0);
                dx = c.in.dx;
            }
        return dx;
    }
};

TEST_F(Screen, GrowingTo50RowsKeepsTheOld25AndBlanksTheRest)
{
    fill(25, 80);
    cursor(10, 12);
    select(0xfffe);
    ASSERT_EQ(si().orig_video_lines, 50);
    for (uint32_t r = 0; r < 50; r++)
        for (uint32_t c = 0; c < 80; c++)
            ASSERT_EQ(fakevga::cell(r, c), r < 25 ? pattern(r, c) : 0x0720) << r << "," << c;
    EXPECT_EQ(set_cursor_dx(), 12 << 8 | 10);
    EXPECT_EQ(si().orig_x, 10);
    EXPECT_EQ(si().orig_y, 12);
}

TEST_F(Screen, ShrinkingClampsTheCursor)
{
    int10(0x1112); // 80x50 before the setup runs
    fill(50, 80);
    cursor(79, 40);
    select(0xffff);
    ASSERT_EQ(si().orig_video_lines, 25);
    for (uint32_t r = 0; r < 25; r++)
        for (uint32_t c = 0; c < 80; c++)
            ASSERT_EQ(fakevga::cell(r, c), pattern(r, c)) << r << "," << c;
    EXPECT_EQ(set_cursor_dx(), 24 << 8 | 79);
    EXPECT_EQ(si().orig_y, 24);
}

TEST_F(Screen, NarrowerRowsTakeTheirStartFromEachSavedRow)
{
    int10(0x0023); // 132x25
    fill(25, 132);
    cursor(100, 3);
    select(0xffff);
    ASSERT_EQ(si().orig_video_cols, 80);
    for (uint32_t r = 0; r < 25; r++)
        for (uint32_t c = 0; c < 80; c++)
            ASSERT_EQ(fakevga::cell(r, c), pattern(r, c)) << r << "," << c;
    EXPECT_EQ(set_cursor_dx(), 3 << 8 | 79);
}

TEST_F(Screen, WiderRowsArePaddedWithBlanks)
{
    fill(25, 80);
    select(0x0123); // BIOS mode 0x23: 132x25
    ASSERT_EQ(si().orig_video_cols, 132);
    for (uint32_t r = 0; r < 25; r++)
        for (uint32_t c = 0; c < 132; c++)
            ASSERT_EQ(fakevga::cell(r, c), c < 80 ? pattern(r, c) : 0x0720) << r << "," << c;
}

TEST_F(Screen, KeepingTheModeRestoresNothing)
{
    fill(25, 80);
    forget_calls();
    select(0x0f04);
    EXPECT_EQ(set_cursor_dx(), -1);
    EXPECT_EQ(vs().do_restore, 0);
    EXPECT_EQ(fakevga::cell(24, 79), pattern(24, 79));
}

TEST_F(Screen, NoHeapNoCopy)
{
    rm_heap_end = rm_image_end(); // a loader without heap support
    fill(25, 80);
    select(0xfffe);
    EXPECT_EQ(vs().saved_data, nullptr);
    EXPECT_EQ(fakevga::cell(0, 0), 0x0720) << "the mode change cleared the screen";
    EXPECT_EQ(si().orig_video_lines, 50);
    // Without room the VESA list is empty too.
    EXPECT_EQ(rm_video_cards[1].nmodes, 0u);
}

TEST_F(Screen, CopyNeedsRoomToSpare)
{
    // 80x25 needs 4000 bytes plus 512 to spare.
    rm_heap_end = rm_image_end() + 4000 + 511;
    select(0x0f04);
    EXPECT_EQ(vs().saved_data, nullptr);
    start(fakevga::Kind::Vga);
    rm_heap_end = rm_image_end() + 4000 + 512;
    select(0x0f04);
    EXPECT_NE(vs().saved_data, nullptr);
}

TEST_F(Screen, GraphicsModeLeavesTheTextAlone)
{
    fill(25, 80);
    select(0x0318);
    EXPECT_EQ(set_cursor_dx(), -1);
    EXPECT_EQ(vs().graphic_mode, 1);
}

// A BIOS data area claiming more than the text window holds is not trusted
// with a copy of that size.
TEST_F(Screen, ImplausibleGeometryIsNotSaved)
{
    m->mem[0x44a] = 255;
    m->mem[0x484] = 199;
    rm_probe_cards(0); // adapter class VGA: rows from the BIOS data area
    rm_store_mode_params();
    ASSERT_EQ(si().orig_video_cols, 255);
    ASSERT_EQ(si().orig_video_lines, 200);
    rm_save_screen();
    EXPECT_EQ(vs().saved_data, nullptr);
}

TEST_F(Screen, StoredParameters)
{
    cursor(7, 9);
    rm_store_mode_params();
    EXPECT_EQ(si().orig_x, 7);
    EXPECT_EQ(si().orig_y, 9);
    EXPECT_EQ(si().orig_video_mode, 3);
    EXPECT_EQ(si().orig_video_page, 0);
    EXPECT_EQ(si().orig_video_points, 16);
    EXPECT_EQ(si().orig_video_cols, 80);
    EXPECT_EQ(si().orig_video_lines, 25) << "before the probe: 25 rows";
    EXPECT_EQ(vs().video_segment, 0xb800);
    EXPECT_EQ(si().flags & 1, 0);

    // Before the probe the row count is not read; afterwards it is.
    m->mem[0x484] = 42;
    rm_store_mode_params();
    EXPECT_EQ(si().orig_video_lines, 25);
    rm_probe_cards(0);
    rm_store_mode_params();
    EXPECT_EQ(si().orig_video_lines, 43);
    vs().force_x = 90;
    vs().force_y = 30;
    rm_store_mode_params();
    EXPECT_EQ(si().orig_video_cols, 90);
    EXPECT_EQ(si().orig_video_lines, 30);
}

TEST_F(Screen, InvisibleCursorShapes)
{
    const struct {
        uint16_t shape;
        bool hidden;
    } cases[] = {{0x0607, false}, {0x0d0e, false}, {0x2000, true}, {0x0706, true}, {0x0e0e, false},
                 {0x3f0e, true}, {0x070e | 0x2000, true}, {0x1f1f, false}};
    for (const auto& c : cases) {
        si().flags = 0;
        card().cursor_shape = c.shape;
        rm_store_cursor();
        EXPECT_EQ(si().flags & 1, c.hidden ? 1 : 0) << std::hex << c.shape;
    }
}

} // namespace
