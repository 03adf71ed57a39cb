// Video mode selection: honour the mode the loader asked for in
// hdr.vid_mode (a number, a size, a menu position or "ask"), offer the menu
// of the modes the cards report, set the chosen one and describe the result
// in screen_info. A text screen the change wiped is put back.
#include "boot/setup/video_cards.h"

extern "C" {

// The cards in the order they are listed and searched. The VGA record's name
// and list are replaced by its probe; the counts are the probes' answers.
rm_video_card rm_video_cards[RM_VIDEO_NCARDS] = {
    {"VGA", rm_vga_mode_set, rm_vga_probe, nullptr, 0, 0, 0, 0},
    {"VESA", rm_vesa_mode_set, rm_vesa_probe, nullptr, 0, 0, RM_VIDEO_VESA, 0x200},
    {"BIOS", rm_bios_mode_set, rm_bios_probe, nullptr, 0, 1, RM_VIDEO_BIOS, 0x80},
};

// Returns AX whether or not out is given. buf is passed as an offset in DI against the ES that
// rm_bios_regs_init loaded, so it must lie in the setup's data segment.
uint16_t rm_int10(uint32_t ax, uint32_t bx, uint32_t cx, uint32_t dx, const void* buf, rm_bios_regs* out)
{
    rm_bios_regs ireg, tmp;
    rm_bios_regs_init(&ireg);
    ireg.eax = ax;
    ireg.ebx = bx;
    ireg.ecx = cx;
    ireg.edx = dx;
    if (buf)
        ireg.di = rm_off(buf);
    if (!out)
        out = &tmp;
    rm_bios_call(0x10, &ireg, out);
    return out->ax;
}

uint32_t rm_heap_free(void)
{
    return rm_heap_end > rm_heap_ptr ? rm_heap_end - rm_heap_ptr : 0;
}

void rm_store_cursor(void)
{
    rm_bios_regs oreg;
    rm_int10(0x0300, 0, 0, 0, nullptr, &oreg); // BH = 0: page 0

    screen_info& si = RMS.bp.screen_info;
    si.orig_x = oreg.dl;
    si.orig_y = oreg.dh;
    // Bit 5 of CH turns the cursor off, and a start line greater than the end line hides it too.
    if ((oreg.ch & 0x20) || (oreg.ch & 0x1f) > (oreg.cl & 0x1f))
        si.flags |= 1; // no visible cursor
}

void rm_store_mode_params(void)
{
    rm_video_state& v = RMS.video;
    rm_store_cursor();

    rm_bios_regs oreg;
    rm_int10(0x0f00, 0, 0, 0, nullptr, &oreg);

    screen_info& si = RMS.bp.screen_info;
    si.orig_video_mode = oreg.al & 0x7f;
    si.orig_video_page = oreg.bh;
    // Mode 7 is the monochrome text mode, whose memory is at segment 0xb000; colour text is at
    // 0xb800.
    v.video_segment = si.orig_video_mode == 7 ? 0xb000 : 0xb800;

    // With FS at 0 the BIOS data area is readable: 0x485 holds the character height, 0x44a the
    // columns and 0x484 the last row number, hence the + 1.
    rm_set_fs(0);
    si.orig_video_points = rm_rdfs16(0x485);
    uint16_t x = rm_rdfs16(0x44a);
    // The oldest adapters keep no row count: they always show 25 rows.
    uint16_t y = v.adapter == 0 ? 25 : rm_rdfs8(0x484) + 1;
    if (v.force_x)
        x = v.force_x;
    if (v.force_y)
        y = v.force_y;
    si.orig_video_cols = static_cast<uint8_t>(x);
    si.orig_video_lines = static_cast<uint8_t>(y);
}

void rm_save_screen(void)
{
    rm_video_state& v = RMS.video;
    const screen_info& si = RMS.bp.screen_info;
    v.saved_x = si.orig_video_cols;
    v.saved_y = si.orig_video_lines;
    v.saved_curx = si.orig_x;
    v.saved_cury = si.orig_y;
    v.saved_data = nullptr;

    uint32_t bytes = static_cast<uint32_t>(v.saved_x) * v.saved_y * 2;
    // Two bytes per cell, so 80x25 needs 4000. Another 512 must remain for later heap users such
    // as mode lists; otherwise saved_data stays null and rm_restore_screen does nothing.
    if (bytes > RM_TEXT_WINDOW || rm_heap_free() < bytes + 512)
        return;
    v.saved_data = static_cast<uint16_t*>(rm_heap_alloc(bytes, 2));
    if (!v.saved_data)
        return;
    rm_set_fs(v.video_segment);
    rm_copy_from_fs(v.saved_data, 0, bytes);
}

// Needs screen_info to describe the new mode already: the old rows are cropped or padded to that
// size, and rows past the old height are blanked.
void rm_restore_screen(void)
{
    rm_video_state& v = RMS.video;
    const screen_info& si = RMS.bp.screen_info;
    uint32_t xs = si.orig_video_cols;
    uint32_t ys = si.orig_video_lines;
    const uint16_t* src = v.saved_data;
    if (!src || xs * ys * 2 > RM_TEXT_WINDOW)
        return;

    rm_set_fs(v.video_segment);
    uint32_t dst = 0;
    for (uint32_t y = 0; y < ys; y++) {
        uint32_t pad = xs;
        if (y < v.saved_y) {
            uint32_t copy = xs < v.saved_x ? xs : v.saved_x;
            rm_copy_to_fs(dst, src, copy * 2);
            dst += copy * 2;
            // Moves by the full saved width even when the copy is cropped, keeping rows aligned:
            // from 132 to 80 columns, 80 cells are copied and 52 skipped.
            src += v.saved_x;
            pad = xs - copy;
        }
        for (; pad; pad--) {
            rm_wrfs16(dst, 0x0720); // blank, light grey on black
            dst += 2;
        }
    }

    uint32_t cx = v.saved_curx, cy = v.saved_cury;
    // The old position may lie outside a smaller screen, so it is pulled back to the last column
    // or row before the BIOS gets it.
    if (cx >= xs)
        cx = xs ? xs - 1 : 0;
    if (cy >= ys)
        cy = ys ? ys - 1 : 0;
    rm_int10(0x0200, 0, 0, cy << 8 | cx, nullptr, nullptr); // BH = 0: page 0
    rm_store_cursor();
}

// The normal and the unsafe cards are each probed once; later calls return at once and keep the
// lists and counts already found.
void rm_probe_cards(int unsafe)
{
    uint8_t& done = RMS.video.probed[unsafe ? 1 : 0];
    if (done)
        return;
    done = 1;
    for (rm_video_card& card : rm_video_cards)
        if (card.unsafe == static_cast<uint32_t>(unsafe ? 1 : 0))
            card.nmodes = card.probe ? static_cast<uint32_t>(card.probe()) : 0;
}

int rm_mode_defined(uint16_t mode)
{
    for (const rm_video_card& card : rm_video_cards)
        for (uint32_t i = 0; i < card.nmodes; i++)
            if (card.modes[i].mode == mode)
                return 1;
    return 0;
}

int rm_video_mode_set(uint16_t mode)
{
    if (mode == RM_VIDEO_CURRENT)
        return 0;

    uint16_t real = mode == RM_VIDEO_NORMAL     ? RM_VIDEO_FIRST
                    : mode == RM_VIDEO_EXTENDED ? RM_VIDEO_FIRST + 1
                                                : mode;
    // The recalc flag is no part of the mode number: 0x8f01 is looked up as 0x0f01, and real keeps
    // the flag for after the set.
    uint16_t number = real & ~RM_VIDEO_RECALC;

    // A small number is a position in the list. A mode with any non-zero
    // dimension takes a position here, although the menu shows only those
    // with both: numeric requests from loaders count this way.
    rm_video_card* card = nullptr;
    rm_mode_info* mi = nullptr;
    rm_mode_info extra;
    uint32_t visible = 0;
    for (rm_video_card& c : rm_video_cards) {
        for (uint32_t i = 0; i < c.nmodes && !mi; i++) {
            rm_mode_info& m = c.modes[i];
            bool shown = m.x || m.y;
            // Three ways to match, and the first hit in card order wins: list position, mode
            // number, or size as rows * 256 + columns, so 80x25 is 25 * 256 + 80 = 0x1950.
            if ((shown && number == visible) || number == m.mode ||
                number == static_cast<uint32_t>(m.y) * 256 + m.x) {
                card = &c;
                mi = &m;
            }
            if (shown)
                visible++;
        }
        if (mi)
            break;
    }
    if (!mi) {
        for (rm_video_card& c : rm_video_cards) {
            // Unlisted numbers in a card's range are still tried, such as 0x100-0x17f for BIOS;
            // the size is unknown, so the setter gets zeros.
            if (number >= c.xmode_first && number < c.xmode_first + c.xmode_n) {
                extra.mode = number;
                extra.x = extra.y = extra.depth = 0;
                card = &c;
                mi = &extra;
                break;
            }
        }
    }
    if (!mi)
        return -1;

    int err = card->set_mode(mi);
    if (err)
        return err;
    if (real & RM_VIDEO_RECALC)
        rm_vga_recalc_vertical();
    RMS.bp.hdr.vid_mode = mi->mode;
    return 0;
}

static void rm_mode_list(void)
{
    uint32_t total = 0;
    for (const rm_video_card& card : rm_video_cards)
        total += card.nmodes;

    const char* heading = "Mode: Resolution:  Type: ";
    uint32_t per_line = total > 19 ? 3 : 1;
    for (uint32_t i = 0; i < per_line; i++)
        rm_put_string(heading);
    rm_put_char('\n');

    char key = '0';
    uint32_t col = 0;
    char res[16];
    for (const rm_video_card& card : rm_video_cards) {
        for (uint32_t i = 0; i < card.nmodes; i++) {
            const rm_mode_info& m = card.modes[i];
            if (!m.x || !m.y)
                continue;
            if (m.depth)
                rm_format_to_buffer(res, "%dx%d", m.y, m.depth);
            else
                rm_format_to_buffer(res, "%d", m.y);
            rm_print("%c %03X %4dx%-7s %-6s", key, m.mode, m.x, res, card.card_name);
            if (++col >= per_line) {
                rm_put_char('\n');
                col = 0;
            }
            // Keys run 0-9, a-z, then stay blank; rm_mode_menu reads a single 'a' as 10 and 'z' as
            // 35, so a key typed alone becomes a list position.
            if (key == '9')
                key = 'a';
            else if (key == 'z' || key == ' ')
                key = ' ';
            else
                key++;
        }
    }
    if (col)
        rm_put_char('\n');
    rm_put_string("Enter a video mode or \"scan\" to scan for additional modes: ");
}

static int is_alnum(int c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Reads up to four letters or digits; answers how many were entered.
static uint32_t rm_read_entry(void)
{
    // The entry gets no NUL, so the returned length is what bounds it; characters beyond the
    // fourth are dropped without echo.
    char* entry = RMS.video.entry;
    uint32_t len = 0;
    for (;;) {
        int c = rm_getchar();
        if (c == '\b') {
            if (len) {
                rm_put_string("\b \b");
                len--;
            }
        } else if (is_alnum(c)) {
            if (len < sizeof(RMS.video.entry)) {
                entry[len++] = static_cast<char>(c);
                rm_put_char(c);
            }
        } else if (c == '\r') {
            rm_put_char('\n');
            return len;
        }
    }
}

uint16_t rm_mode_menu(void)
{
    rm_put_string("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    rm_kbd_flush();
    for (;;) {
        int c = rm_getchar_timeout();
        if (c == ' ' || c == 0)
            return RM_VIDEO_CURRENT;
        if (c == '\r')
            break;
        rm_put_char('\a');
    }

    for (;;) {
        rm_mode_list();
        uint32_t len = rm_read_entry();
        if (!len)
            return RM_VIDEO_CURRENT;
        uint32_t value = 0;
        for (uint32_t i = 0; i < len; i++) {
            int c = RMS.video.entry[i];
            int d = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
            // Letters past 'f' count on as 16 to 35 and carry: "scan" is 28 * 4096 + 12 * 256 + 10
            // * 16 + 23 = 0x1ccb7, or RM_VIDEO_SCAN. That exceeds 16 bits, so the comparison comes
            // before the cast.
            value = value * 16 + static_cast<uint32_t>(d);
        }
        if (value != RM_VIDEO_SCAN)
            return static_cast<uint16_t>(value);
        rm_probe_cards(1);
    }
}

void rm_video_select(void)
{
    rm_video_state& v = RMS.video;
    uint16_t mode = RMS.bp.hdr.vid_mode;
    // Restarts the heap at the end of the setup image, so anything allocated earlier is given up.
    rm_heap_ptr = rm_image_end();

    // Must precede rm_save_screen, which uses the size, cursor and segment found here.
    if (!v.graphic_mode)
        rm_store_mode_params();
    rm_save_screen();
    rm_probe_cards(0);

    for (;;) {
        if (mode == RM_VIDEO_ASK)
            mode = rm_mode_menu();
        // A refused mode falls back to the menu, where <SPACE>, an empty entry or the timeout
        // yields RM_VIDEO_CURRENT, which is accepted without any change.
        if (!rm_video_mode_set(mode))
            break;
        rm_print("Undefined video mode number: %x\n", mode);
        mode = RM_VIDEO_ASK;
    }
    // Stores the request as made, replacing the number rm_video_mode_set wrote: 0xffff stays
    // 0xffff rather than 0x0f00.
    RMS.bp.hdr.vid_mode = mode;

    rm_edid_store();
    // Reads size and cursor again, since the set may have changed them; rm_restore_screen below
    // depends on the new values.
    if (!v.graphic_mode)
        rm_store_mode_params();
    if (v.do_restore && !v.graphic_mode && v.saved_data)
        rm_restore_screen();
}

} // extern "C"
