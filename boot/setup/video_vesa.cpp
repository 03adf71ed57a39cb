// The VESA card: the modes a VBE BIOS lists, text modes and linear frame
// buffer graphics modes, and the monitor's EDID block read through VBE/DDC.
#include "boot/setup/video_cards.h"

extern "C" {

// The buffers handed to the BIOS live in the setup's bss (ES = DS).
static uint16_t vbe_mode_info(uint16_t number)
{
    // Probing and mode setting share this one buffer, so each query overwrites the last answer.
    // Callers read it only after the returned AX is 0x004f, which means the call is supported and
    // succeeded.
    rm_vbe_mode_info* mib = &RMS.video.vbe_mode;
    // Zeroed first, so a field the BIOS leaves unwritten reads as 0 and not as the previous mode's
    // value.
    __builtin_memset(mib, 0, sizeof(*mib));
    return rm_int10(0x4f01, 0, number, 0, mib, nullptr);
}

int rm_vesa_probe(void)
{
    rm_video_state& v = RMS.video;
    rm_vbe_ctrl_info* ci = &v.vbe_ctrl;
    rm_vbe_mode_info* mib = &v.vbe_mode;

    // Rounds up to an even address, 0x1235 to 0x1236, matching the alignment of 2 used below: the
    // list pointer taken here must equal the first entry's address.
    rm_heap_ptr = (rm_heap_ptr + 1) & ~1u;
    rm_mode_info* list = static_cast<rm_mode_info*>(rm_ds_ptr(rm_heap_ptr));
    rm_video_cards[1].modes = list;

    if (rm_int10(0x4f00, 0, 0, 0, ci, nullptr) != 0x004f || ci->signature != RM_VBE_SIGNATURE ||
        ci->version < 0x0102)
        return 0;

    uint16_t seg = ci->mode_list_seg;
    uint16_t off = ci->mode_list_off;
    int n = 0;
    // Two bounds besides the terminator: entries read, counting skipped ones, and heap space for
    // one more entry.
    for (uint32_t i = 0; i < RM_VBE_MAX_MODES && rm_heap_free() >= sizeof(rm_mode_info); i++) {
        rm_set_fs(seg);
        uint16_t number = static_cast<uint16_t>(rm_rdfs8(off) | rm_rdfs8(static_cast<uint16_t>(off + 1)) << 8);
        off += 2;
        if (number == 0xffff)
            break;
        if (number > 0x1ff)
            continue;
        if (vbe_mode_info(number) != 0x004f)
            continue;

        uint16_t depth;
        if ((mib->attributes & RM_VBE_ATTR_TEXT_MASK) == RM_VBE_ATTR_TEXT)
            depth = 0;
        else if ((mib->attributes & RM_VBE_ATTR_GRAPHICS) == RM_VBE_ATTR_GRAPHICS &&
                 (mib->memory_model == 4 || mib->memory_model == 6) && mib->planes == 1)
            depth = mib->bpp;
        else
            continue;

        // Entries are allocated one by one yet used as an array, so nothing else may take heap
        // space during this loop.
        rm_mode_info* mi = static_cast<rm_mode_info*>(rm_heap_alloc(sizeof(rm_mode_info), 2));
        mi->mode = static_cast<uint16_t>(RM_VIDEO_VESA + number);
        mi->x = mib->width;
        mi->y = mib->height;
        mi->depth = depth;
        n++;
    }
    return n;
}

static void vesa_store_graphics(void)
{
    const rm_vbe_ctrl_info* ci = &RMS.video.vbe_ctrl;
    const rm_vbe_mode_info* mib = &RMS.video.vbe_mode;
    screen_info& si = RMS.bp.screen_info;

    si.orig_video_isVGA = RM_VIDEO_TYPE_VLFB;
    si.vesa_attributes = mib->attributes;
    si.lfb_linelength = mib->bytes_per_line;
    si.lfb_width = mib->width;
    si.lfb_height = mib->height;
    si.lfb_depth = mib->bpp;
    si.pages = mib->image_pages;
    si.lfb_base = mib->lfb_base;
    // One copy fills the colour sizes and positions from red_size on, so both structures must keep
    // these bytes in the same order.
    rm_memcpy(&si.red_size, mib->colour, sizeof(mib->colour));
    si.lfb_size = ci->total_memory;

    if (mib->bpp <= 8) {
        // A palette mode: the colour sizes are the DAC's width.
        uint8_t dac = 6;
        // Capability bit 0 means the DAC width can be switched. BH = 8 asks for 8 bits per colour
        // and the answer's BH is the width obtained; otherwise 6 stays.
        if (ci->capabilities & 1) {
            rm_bios_regs oreg;
            if (rm_int10(0x4f08, 0x0800, 0, 0, nullptr, &oreg) == 0x004f)
                dac = oreg.bh;
        }
        si.red_size = si.green_size = si.blue_size = si.rsvd_size = dac;
        si.red_pos = si.green_pos = si.blue_pos = si.rsvd_pos = 0;
    }

    rm_bios_regs oreg;
    if (rm_int10(0x4f0a, 0, 0, 0, nullptr, &oreg) == 0x004f) {
        si.vesapm_seg = oreg.es;
        si.vesapm_off = oreg.di;
    }
}

int rm_vesa_mode_set(rm_mode_info* mi)
{
    rm_video_state& v = RMS.video;
    const rm_vbe_mode_info* mib = &v.vbe_mode;
    uint16_t number = static_cast<uint16_t>(mi->mode - RM_VIDEO_VESA);

    if (vbe_mode_info(number) != 0x004f)
        return -1;
    uint8_t graphic;
    if ((mib->attributes & RM_VBE_ATTR_TEXT_MASK) == RM_VBE_ATTR_TEXT) {
        graphic = 0;
    } else if ((mib->attributes & RM_VBE_ATTR_GRAPHICS) == RM_VBE_ATTR_GRAPHICS) {
        graphic = 1;
        // The linear flag is added only after the mode query, which takes the plain number.
        number |= RM_VBE_LINEAR;
    } else {
        return -1;
    }
    if (rm_int10(0x4f02, number, 0, 0, nullptr, nullptr) != 0x004f)
        return -1;

    v.graphic_mode = graphic;
    if (!graphic) {
        v.force_x = mi->x;
        v.force_y = mi->y;
        v.do_restore = 1;
        return 0;
    }
    // Relies on vbe_mode still describing this mode; the set call passed no buffer.
    vesa_store_graphics();
    return 0;
}

void rm_edid_store(void)
{
    uint8_t* edid = RMS.bp.edid_info;
    __builtin_memset(edid, 0x13, sizeof(RMS.bp.edid_info)); // no EDID
    if (RMS.video.vbe_ctrl.version < 0x0200)
        return;

    rm_bios_regs ireg, oreg;
    // Built by hand because rm_int10 would pass ES = DS, while this call wants ES = 0.
    rm_bios_regs_init(&ireg);
    ireg.ax = 0x4f15; // DDC capabilities, BL = 0, ES:DI = 0:0
    ireg.es = 0;
    rm_bios_call(0x10, &ireg, &oreg);
    if (oreg.ax != 0x004f)
        return;

    rm_int10(0x4f15, 0x01, 0, 0, edid, nullptr); // read EDID block 0 (CX = DX = 0)
}

} // extern "C"
