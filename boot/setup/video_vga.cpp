// The VGA card: the text modes an EGA or VGA reaches from BIOS mode 3 (or
// 7) by loading another font and, for 480 scan lines, reprogramming the CRT
// controller.
#include "boot/setup/video_cards.h"

extern "C" {

static const rm_mode_info cga_modes[] = {
    {RM_VIDEO_FIRST, 80, 25, 0},
};

static const rm_mode_info ega_modes[] = {
    {RM_VIDEO_FIRST, 80, 25, 0},
    {RM_VIDEO_FIRST + 1, 80, 43, 0},
};

static const rm_mode_info vga_modes[] = {
    {RM_VIDEO_FIRST, 80, 25, 0},
    {RM_VIDEO_FIRST + 1, 80, 50, 0},
    {RM_VIDEO_FIRST + 2, 80, 43, 0},
    {RM_VIDEO_FIRST + 3, 80, 28, 0},
    {RM_VIDEO_FIRST + 5, 80, 30, 0},
    {RM_VIDEO_FIRST + 6, 80, 34, 0},
    {RM_VIDEO_FIRST + 7, 80, 60, 0},
};

uint16_t rm_vga_crtc(void)
{
    return (RMS.io.in8(0x3cc) & 1) ? 0x3d4 : 0x3b4;
}

uint8_t rm_in_idx(uint16_t port, uint8_t index)
{
    RMS.io.out8(index, port);
    return RMS.io.in8(port + 1);
}

void rm_out_idx(uint8_t v, uint16_t port, uint8_t index)
{
    RMS.io.out16(static_cast<uint16_t>(v << 8 | index), port);
}

static void int10(uint16_t ax, uint16_t bx, uint16_t cx)
{
    rm_int10(ax, bx, cx, 0, nullptr, nullptr);
}

int rm_vga_probe(void)
{
    rm_video_state& v = RMS.video;
    screen_info& si = RMS.bp.screen_info;
    rm_bios_regs oreg;
    rm_int10(0x1200, 0x10, 0, 0, nullptr, &oreg); // EGA information
    si.orig_video_ega_bx = oreg.bx;

    if (oreg.bl == 0x10) {
        v.adapter = 0; // nothing answered: CGA, MDA or HGC
    } else if ((rm_int10(0x1a00, 0, 0, 0, nullptr, nullptr) & 0xff) == 0x1a) {
        v.adapter = 2; // only a VGA knows the display combination call
        si.orig_video_isVGA = 1;
    } else {
        v.adapter = 1;
    }

    rm_video_card& card = rm_video_cards[0];
    const rm_mode_info* list;
    uint32_t n;
    switch (v.adapter) {
    case 0:
        card.card_name = "CGA/MDA/HGC";
        list = cga_modes;
        n = sizeof(cga_modes) / sizeof(cga_modes[0]);
        break;
    case 1:
        card.card_name = "EGA";
        list = ega_modes;
        n = sizeof(ega_modes) / sizeof(ega_modes[0]);
        break;
    default:
        card.card_name = "VGA";
        list = vga_modes;
        n = sizeof(vga_modes) / sizeof(vga_modes[0]);
        break;
    }
    // The lists are never written through the card.
    card.modes = const_cast<rm_mode_info*>(list);
    return static_cast<int>(n);
}

static void set_bios_mode(uint8_t mode)
{
    int10(mode, 0, 0); // AH = 0: set mode
}

static void font_8x8(void)
{
    int10(0x1112, 0, 0);      // load the 8-point font
    int10(0x1200, 0x20, 0);   // alternate print-screen handler
    int10(0x1201, 0x34, 0);   // cursor emulation off
    int10(0x0100, 0, 0x0607); // cursor on lines 6-7
}

static void font_8x14(void)
{
    int10(0x1111, 0, 0);
    int10(0x1201, 0x34, 0);
    int10(0x0100, 0, 0x0b0c);
}

static void scan_lines_480(void)
{
    uint16_t crtc = rm_vga_crtc();
    rm_out_idx(0x0c, crtc, 0x11); // vertical sync end, registers unprotected
    rm_out_idx(0x0b, crtc, 0x06); // vertical total
    rm_out_idx(0x3e, crtc, 0x07); // overflow
    rm_out_idx(0xea, crtc, 0x10); // vertical sync start
    rm_out_idx(0xdf, crtc, 0x12); // vertical display end
    rm_out_idx(0xe7, crtc, 0x15); // vertical blank start
    rm_out_idx(0x04, crtc, 0x16); // vertical blank end
    uint8_t misc = RMS.io.in8(0x3cc);
    misc &= 0x0d;
    misc |= 0xe2;
    RMS.io.out8(misc, 0x3c2);
}

static void vertical_end(uint32_t lines)
{
    uint16_t crtc = rm_vga_crtc();
    uint32_t end = lines - 1;
    rm_out_idx(static_cast<uint8_t>(0x3c | ((end >> 7) & 0x02) | ((end >> 3) & 0x40)), crtc, 0x07);
    rm_out_idx(static_cast<uint8_t>(end & 0xff), crtc, 0x12);
}

void rm_vga_recalc_vertical(void)
{
    rm_video_state& v = RMS.video;
    rm_set_fs(0);
    uint32_t rows = v.force_y ? v.force_y : rm_rdfs8(0x484) + 1u;
    uint32_t end = rows * rm_rdfs8(0x485) - 1;
    uint16_t crtc = rm_vga_crtc();
    rm_out_idx(rm_in_idx(crtc, 0x11) & 0x7f, crtc, 0x11); // unprotect
    rm_out_idx(static_cast<uint8_t>(end & 0xff), crtc, 0x12);
    uint8_t ov = rm_in_idx(crtc, 0x07);
    rm_out_idx(static_cast<uint8_t>((ov & 0xbd) | ((end >> 7) & 0x02) | ((end >> 3) & 0x40)), crtc, 0x07);
}

int rm_vga_mode_set(rm_mode_info* mi)
{
    rm_video_state& v = RMS.video;
    set_bios_mode((rm_int10(0x0f00, 0, 0, 0, nullptr, nullptr) & 0x7f) == 7 ? 7 : 3);

    v.do_restore = 1;
    v.force_x = mi->x;
    v.force_y = mi->y;

    switch (mi->mode) {
    case RM_VIDEO_FIRST + 1: // 80x43 on an EGA, 80x50 on a VGA
        font_8x8();
        break;
    case RM_VIDEO_FIRST + 2: // 80x43 on a VGA: 350 scan lines
        int10(0x1201, 0x30, 0);
        set_bios_mode(3);
        font_8x8();
        break;
    case RM_VIDEO_FIRST + 3: // 80x28
        font_8x14();
        break;
    case RM_VIDEO_FIRST + 5: // 80x30
        scan_lines_480();
        vertical_end(480);
        break;
    case RM_VIDEO_FIRST + 6: // 80x34
        scan_lines_480();
        font_8x14();
        vertical_end(476);
        break;
    case RM_VIDEO_FIRST + 7: // 80x60
        scan_lines_480();
        font_8x8();
        vertical_end(480);
        break;
    default:
        break;
    }
    return 0;
}

} // extern "C"
