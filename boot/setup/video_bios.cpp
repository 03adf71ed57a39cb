// The BIOS card: text modes found by trying BIOS mode numbers one by one.
// Trying a mode changes the screen, so the probe runs only when the menu is
// asked to "scan".
#include "boot/setup/video_cards.h"

extern "C" {

int rm_set_bios_mode(uint8_t mode)
{
    screen_info& si = RMS.bp.screen_info;
    rm_int10(mode, 0, 0, 0, nullptr, nullptr); // AH = 0: set mode
    uint8_t now = rm_int10(0x0f00, 0, 0, 0, nullptr, nullptr) & 0x7f;
    RMS.video.do_restore = 1;

    if (now == mode)
        return 0;
    // The BIOS refused or chose something else: go back to where we were.
    if (now != si.orig_video_mode)
        rm_int10(si.orig_video_mode, 0, 0, 0, nullptr, nullptr);
    return -1;
}

int rm_bios_mode_set(rm_mode_info* mi)
{
    return rm_set_bios_mode(static_cast<uint8_t>(mi->mode & 0xff));
}

int rm_bios_probe(void)
{
    rm_video_state& v = RMS.video;
    if (v.adapter < 1)
        return 0;

    uint8_t saved = RMS.bp.screen_info.orig_video_mode;
    rm_heap_ptr = (rm_heap_ptr + 1) & ~1u;
    rm_video_cards[2].modes = static_cast<rm_mode_info*>(rm_ds_ptr(rm_heap_ptr));

    int n = 0;
    for (uint8_t mode = 0x14; mode < 0x80; mode++) {
        if (rm_heap_free() < sizeof(rm_mode_info))
            break;
        if (rm_mode_defined(RM_VIDEO_BIOS + mode))
            continue;
        if (rm_set_bios_mode(mode))
            continue;
        // A graphics mode: graphics in the attribute mode control, in the
        // graphics controller's miscellaneous register, or a cursor that is
        // not where a fresh text mode puts it.
        if ((rm_in_idx(0x3c0, 0x10) & 1) || (rm_in_idx(0x3ce, 0x06) & 1) ||
            rm_in_idx(rm_vga_crtc(), 0x0f))
            continue;

        rm_mode_info* mi = static_cast<rm_mode_info*>(rm_heap_alloc(sizeof(rm_mode_info), 2));
        rm_set_fs(0);
        mi->mode = RM_VIDEO_BIOS + mode;
        mi->x = rm_rdfs16(0x44a);
        mi->y = rm_rdfs8(0x484) + 1;
        mi->depth = 0;
        n++;
    }
    rm_set_bios_mode(saved);
    return n;
}

} // extern "C"
