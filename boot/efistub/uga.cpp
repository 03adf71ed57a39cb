// The UGA display size in screen_info (see device_info.h).
#include "boot/efistub/device_info.h"

#include "boot/efistub/efi_protocols.h"
#include "boot/efistub/fwcall.h"
#include "boot/efistub/fwcall_devices.h"
#include "boot/efistub/graphics.h"

// Fills screen_info with a display size taken from the UGA handles. The first handle that reports
// a mode and also carries PCI I/O wins and ends the search; failing that, the first one that
// reports a mode at all is kept. If none does, screen_info stays untouched.
void uga_fallback(screen_info* si)
{
    uint64_t count = 0;
    void* handles = locate_protocol_handles(&EFI_UGA_DRAW_PROTOCOL_GUID, &count, false);
    if (!handles)
        return;
    uint32_t width = 0, height = 0;
    bool first_seen = false;
    for (uint64_t i = 0; i < count; i++) {
        efi_handle_t handle = efi_handle_at(handles, i);
        void* uga = nullptr;
        if (bs_handle_protocol(handle, &EFI_UGA_DRAW_PROTOCOL_GUID, &uga) != EFI_SUCCESS || !uga)
            continue;
        void* pciio = nullptr;
        // The status is ignored: a pointer still null marks a handle without PCI I/O.
        bs_handle_protocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &pciio);
        uint32_t w = 0, h = 0, depth = 0, refresh = 0;
        if (uga_get_mode(uga, &w, &h, &depth, &refresh) != EFI_SUCCESS)
            continue;
        // A second non-PCI handle must not replace the first, but a later PCI one may.
        if (first_seen && !pciio)
            continue;
        width = w;
        height = h;
        if (pciio)
            break;
        first_seen = true;
    }
    if (width || height) {
        si->orig_video_isVGA = VIDEO_TYPE_EFI;
        si->lfb_depth = 32;
        si->lfb_width = (uint16_t)width;
        si->lfb_height = (uint16_t)height;
        si->red_size = 8;
        // The fixed 32-bit pixel has blue in bits 0-7, green in 8-15, red in 16-23 and the
        // reserved byte on top.
        si->red_pos = 16;
        si->green_size = 8;
        si->green_pos = 8;
        si->blue_size = 8;
        si->blue_pos = 0;
        si->rsvd_size = 8;
        si->rsvd_pos = 24;
    }
    bs_free_pool(handles);
}
