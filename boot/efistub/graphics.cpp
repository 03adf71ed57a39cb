// Graphics set-up (see graphics.h).
#include "boot/efistub/graphics.h"

#include "boot/efistub/console.h"
#include "boot/efistub/fwcall.h"
#include "boot/efistub/fwcall_devices.h"
#include "boot/efistub/globals.h"
#include "boot/extract/string.h"

namespace {

// Ten seconds in microseconds. The texts in list_modes spell out the same time and must change
// with it.
constexpr uint64_t LIST_WAIT_USEC = 10000000;

// ---- the GOP's records ----------------------------------------------------------

struct gop_mode_state {
    // A count, not the highest number: valid modes run from 0 to max_mode - 1.
    uint32_t max_mode;
    uint32_t mode;
    // Points into the firmware's own record and is not a copy, so it is not freed here and should
    // not be relied on after a mode switch.
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info;
    uint64_t frame_buffer_base;
};

// Takes a snapshot of the GOP's current state. The Mode record has pointer-sized members and is
// read field by field in the firmware's layout; the mode information has the same layout in both,
// so a plain pointer to it is enough. After gop_set_mode a new snapshot is needed.
gop_mode_state mode_state(const void* gop)
{
    const void* mode = gop_mode_of(gop);
    gop_mode_state s;
    s.max_mode = (uint32_t)efi_field<EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE>(mode, EFI_FIELD(MaxMode));
    s.mode = (uint32_t)efi_field<EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE>(mode, EFI_FIELD(Mode));
    s.info = static_cast<const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(
        efi_pointer(efi_field<EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE>(mode, EFI_FIELD(Info))));
    s.frame_buffer_base =
        efi_field<EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE>(mode, EFI_FIELD(FrameBufferBase));
    return s;
}

// Formats are compared signed: PixelBltOnly and above cannot be drawn into.
bool usable(uint32_t pixel_format)
{
    return (int32_t)pixel_format <= (int32_t)PixelBitMask;
}

// QueryMode into `out`, the firmware's block freed at once.
bool query_mode(void* gop, uint32_t mode, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* out)
{
    uint64_t size = 0;
    void* info = nullptr;
    if (gop_query_mode(gop, mode, &size, &info) != EFI_SUCCESS)
        return false;
    // A short record from the firmware leaves the rest zero.
    boot_memset(out, 0, sizeof *out);
    // The copy is bounded both ways: a short record is not read past its end, and a longer one is
    // cut to the size of `out`.
    boot_memcpy(out, info, size < sizeof *out ? size : sizeof *out);
    bs_free_pool(info);
    return true;
}

uint8_t bpp_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info)
{
    return pixel_bits_per_pixel(info.PixelFormat, info.PixelInformation);
}

// Each refusal prints its reason and returns the current mode, which select_graphics_mode takes as
// nothing to switch.
uint32_t choose_mode_number(void* gop, const gop_mode_state& s)
{
    uint32_t wanted = efifb_request.mode;
    // Tested first, so asking for the mode already set neither queries the firmware nor prints an
    // error.
    if (wanted == s.mode)
        return s.mode;
    if (wanted >= s.max_mode) {
        stub_print(STUB_ERR "ERROR: Requested mode is invalid\n");
        return s.mode;
    }
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    if (!query_mode(gop, wanted, &info)) {
        stub_print(STUB_ERR "ERROR: Couldn't get mode information\n");
        return s.mode;
    }
    if (!usable(info.PixelFormat)) {
        stub_print(STUB_ERR "ERROR: Invalid PixelFormat\n");
        return s.mode;
    }
    return wanted;
}

bool matches_request(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info)
{
    const efifb_request_t& r = efifb_request;
    // For a resolution request `mode` holds the width, not a mode number.
    if (info.HorizontalResolution != r.mode || info.VerticalResolution != r.height)
        return false;
    // A negative format means that any format will do; likewise a depth of 0 below accepts any
    // depth.
    if (r.format >= 0 && info.PixelFormat != (uint32_t)r.format)
        return false;
    return r.depth == 0 || bpp_of(info) == r.depth;
}

uint32_t choose_mode_resolution(void* gop, const gop_mode_state& s)
{
    // The current mode wins if it matches, which avoids a needless switch. Otherwise the
    // lowest-numbered usable match is taken.
    if (matches_request(*s.info))
        return s.mode;
    for (uint32_t m = 0; m < s.max_mode; m++) {
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
        // The order of the tests matters: `info` is filled only when query_mode succeeds, so the
        // format must be checked after it.
        if (m == s.mode || !query_mode(gop, m, &info) || !usable(info.PixelFormat))
            continue;
        if (matches_request(info))
            return m;
    }
    stub_print(STUB_ERR "ERROR: Couldn't find requested mode\n");
    return s.mode;
}

// Looks for the largest pixel count, then the greatest depth, starting from the current mode. From
// 1280x1024 (1310720 pixels) a 1920x1080 mode (2073600) takes over; another 1920x1080 mode
// replaces that only with more bits per pixel. On a full tie the earlier choice stays, so the
// current mode is not left for an equal one.
uint32_t choose_mode_auto(void* gop, const gop_mode_state& s)
{
    uint32_t best = s.mode;
    uint32_t best_area = s.info->HorizontalResolution * s.info->VerticalResolution;
    uint8_t best_depth = bpp_of(*s.info);
    for (uint32_t m = 0; m < s.max_mode; m++) {
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
        if (m == s.mode || !query_mode(gop, m, &info) || !usable(info.PixelFormat))
            continue;
        uint32_t area = info.HorizontalResolution * info.VerticalResolution;
        uint8_t depth = bpp_of(info);
        if (area > best_area || (area == best_area && depth > best_depth)) {
            best = m;
            best_area = area;
            best_depth = depth;
        }
    }
    return best;
}

const char* format_text(uint32_t format)
{
    switch (format) {
    case PixelRedGreenBlueReserved8BitPerColor:
        return "rgb";
    case PixelBlueGreenRedReserved8BitPerColor:
        return "bgr";
    case PixelBitMask:
        // Empty because list_modes prints the depth in this place for bit-mask modes.
        return "";
    case PixelBltOnly:
        return "blt";
    default:
        return "xxx";
    }
}

void list_modes(void* gop, const gop_mode_state& s)
{
    stub_print("Available graphics modes are 0-%u\n", s.max_mode - 1);
    stub_print("  * = current mode\n  - = unusable mode\n");
    for (uint32_t m = 0; m < s.max_mode; m++) {
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
        // A mode that cannot be queried is left out, so the printed numbers may have gaps.
        if (!query_mode(gop, m, &info))
            continue;
        // By printf rules a precision of 0 prints nothing for the value 0, so only bit-mask modes
        // show a number: "-rgb" for a fixed format, "-16" for a 16-bit mask.
        uint8_t depth = info.PixelFormat == PixelBitMask ? bpp_of(info) : 0;
        stub_print("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", m, m == s.mode ? '*' : ' ',
                   usable(info.PixelFormat) ? ' ' : '-', info.HorizontalResolution,
                   info.VerticalResolution, format_text(info.PixelFormat), depth);
    }
    stub_print("\nPress any key to continue (or wait 10 seconds)\n");
    EFI_INPUT_KEY key;
    efi_status_t status = wait_for_key_or_timeout(LIST_WAIT_USEC, &key);
    // A timeout is the normal way on when nobody presses a key. Any other failure may have
    // returned at once, so the stall keeps the list on screen for the promised time.
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        stub_print(STUB_ERR "ERROR: Unable to read key, continuing in 10 seconds\n");
        bs_stall(LIST_WAIT_USEC);
    }
}

// Only picks a number; select_graphics_mode does the switch. Listing the modes, or having no
// request of a known kind, keeps the current mode.
uint32_t choose_mode(void* gop)
{
    gop_mode_state s = mode_state(gop);
    switch (efifb_request.kind) {
    case EFIFB_MODE:
        return choose_mode_number(gop, s);
    case EFIFB_RESOLUTION:
        return choose_mode_resolution(gop, s);
    case EFIFB_AUTO:
        return choose_mode_auto(gop, s);
    case EFIFB_LIST:
        list_modes(gop, s);
        return s.mode;
    default:
        return s.mode;
    }
}

void fill_screen_info(screen_info* si, const void* gop)
{
    // Read afresh, since the caller may just have switched modes; if the switch failed, this still
    // describes the mode in effect.
    gop_mode_state s = mode_state(gop);
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info = *s.info;
    si->orig_video_isVGA = VIDEO_TYPE_EFI;
    si->lfb_width = (uint16_t)info.HorizontalResolution;
    si->lfb_height = (uint16_t)info.VerticalResolution;
    // The 64-bit address is split in two: 0x480000000 gives lfb_base 0x80000000 and ext_lfb_base
    // 4. The capability bit is added only when the upper part is not zero.
    si->lfb_base = (uint32_t)s.frame_buffer_base;
    si->ext_lfb_base = (uint32_t)(s.frame_buffer_base >> 32);
    if (si->ext_lfb_base)
        si->capabilities |= VIDEO_CAPABILITY_64BIT_BASE;
    si->pages = 1;
    if (info.PixelFormat == PixelBitMask) {
        const EFI_PIXEL_BITMASK& m = info.PixelInformation;
        mask_position_and_size(m.RedMask, &si->red_pos, &si->red_size);
        mask_position_and_size(m.GreenMask, &si->green_pos, &si->green_size);
        mask_position_and_size(m.BlueMask, &si->blue_pos, &si->blue_size);
        mask_position_and_size(m.ReservedMask, &si->rsvd_pos, &si->rsvd_size);
        // Reserved bits count towards the depth: masks of 8, 8, 8 and 8 bits give 32, and a 5-6-5
        // layout without reserved bits gives 16.
        si->lfb_depth = (uint16_t)(si->red_size + si->green_size + si->blue_size + si->rsvd_size);
        // The line length follows PixelsPerScanLine, which may exceed the visible width. At 32
        // bits and 1376 pixels per line it is 32 * 1376 / 8 = 5504 bytes, even if only 1366 pixels
        // are shown.
        si->lfb_linelength = (uint16_t)(si->lfb_depth * info.PixelsPerScanLine / 8);
    } else {
        bool bgr = info.PixelFormat == PixelBlueGreenRedReserved8BitPerColor;
        si->lfb_depth = 32;
        si->red_size = si->green_size = si->blue_size = si->rsvd_size = 8;
        // Positions count from the lowest bit of a little-endian pixel, so the colour named first
        // in the format sits in the lowest byte: red at 0 for RGB, blue at 0 for BGR.
        si->red_pos = bgr ? 16 : 0;
        si->green_pos = 8;
        si->blue_pos = bgr ? 0 : 16;
        si->rsvd_pos = 24;
        si->lfb_linelength = (uint16_t)(info.PixelsPerScanLine * 4);
    }
    si->capabilities |= VIDEO_CAPABILITY_SKIP_QUIRKS;
    // The cast keeps the product unsigned; two uint16_t operands would be promoted to int, which
    // large values could overflow. 7680 bytes by 1080 lines gives 8294400.
    si->lfb_size = (uint32_t)si->lfb_linelength * si->lfb_height;
}

// The console-output GOP, else the first usable one; null when none is.
void* choose_gop(const void* handles, uint64_t count, const efi_guid_t* proto)
{
    void* first = nullptr;
    for (uint64_t i = 0; i < count; i++) {
        efi_handle_t handle = efi_handle_at(handles, i);
        void* gop = nullptr;
        if (bs_handle_protocol(handle, proto, &gop) != EFI_SUCCESS || !gop)
            continue;
        if (!usable(mode_state(gop).info->PixelFormat))
            continue;
        // Only the presence of the console-out GUID on the handle matters; the interface returned
        // is not used.
        void* dummy = nullptr;
        if (bs_handle_protocol(handle, &EFI_CONSOLE_OUT_DEVICE_GUID, &dummy) == EFI_SUCCESS)
            return gop;
        if (!first)
            first = gop;
    }
    return first;
}

} // namespace

uint8_t pixel_bits_per_pixel(uint32_t pixel_format, EFI_PIXEL_BITMASK mask)
{
    if (pixel_format != PixelBitMask)
        return 32;
    // Joins the masks and measures from the lowest to the highest set bit, so gaps between the
    // fields count too. Masks 0xf800, 0x07e0 and 0x001f join to 0xffff: 31 - 16 + 1 - 0 = 16.
    uint32_t all = mask.RedMask | mask.GreenMask | mask.BlueMask | mask.ReservedMask;
    // Leaves before the bit-scan builtins, whose result is undefined for 0.
    if (!all)
        return 0;
    return (uint8_t)(31 - __builtin_clz(all) + 1 - __builtin_ctz(all));
}

// Turns a colour mask into its lowest bit and its width; the set bits are taken to be contiguous.
// For 0x00ff0000 the position is 16 and the size 31 - 8 + 1 - 16 = 8. An empty mask gives 0 for
// both.
void mask_position_and_size(uint32_t mask, uint8_t* pos, uint8_t* size)
{
    if (!mask) {
        *pos = 0;
        *size = 0;
        return;
    }
    *pos = (uint8_t)__builtin_ctz(mask);
    *size = (uint8_t)(31 - __builtin_clz(mask) + 1 - *pos);
}

// Waits on two events, the console's key event and a one-shot timer. `key` is filled only on
// EFI_SUCCESS; EFI_TIMEOUT means the timer came first, and other statuses are the firmware's own
// failures.
efi_status_t wait_for_key_or_timeout(uint64_t usec, EFI_INPUT_KEY* key)
{
    void* con_in = efi_pointer(efi_field<EFI_SYSTEM_TABLE>(firmware_systab, EFI_FIELD(ConIn)));
    if (!con_in)
        return EFI_UNSUPPORTED;
    efi_event_t timer = nullptr;
    efi_status_t status = bs_create_event(EVT_TIMER, 0, nullptr, nullptr, &timer);
    if (status != EFI_SUCCESS)
        return status;
    // SetTimer counts in units of 100 ns, ten to a microsecond: 10000000 becomes 100000000.
    status = bs_set_timer(timer, TimerRelative, usec * 10);
    if (status != EFI_SUCCESS) {
        bs_close_event(timer);
        return status;
    }
    // The order gives `index` its meaning: 0 is the key, 1 the timer. With the key first, it also
    // wins if both have fired. The key event belongs to the firmware, so only the timer is closed
    // below.
    efi_event_t events[2] = {
        efi_pointer(efi_field<EFI_SIMPLE_TEXT_INPUT_PROTOCOL>(con_in, EFI_FIELD(WaitForKey))),
        timer};
    uint64_t index = 0;
    status = bs_wait_for_event(2, events, &index);
    if (status == EFI_SUCCESS)
        status = index == 0 ? con_in_read_key_stroke(con_in, key) : EFI_TIMEOUT;
    bs_close_event(timer);
    return status;
}

// `size` is the byte size for the handle buffer, not a count. `si` is written only on the path
// that returns EFI_SUCCESS; each exit after the allocation frees the buffer.
efi_status_t select_graphics_mode(screen_info* si, const efi_guid_t* proto, uint64_t size)
{
    void* handles = nullptr;
    efi_status_t status = bs_allocate_pool(EfiLoaderData, size, &handles);
    if (status != EFI_SUCCESS)
        return status;
    // Kept because bs_locate_handle overwrites `size` with the firmware's answer.
    uint64_t capacity = size;
    status = bs_locate_handle(ByProtocol, proto, nullptr, &size, handles);
    if (status != EFI_SUCCESS) {
        bs_free_pool(handles);
        return status;
    }
    // Never more handles than the buffer holds, whatever size comes back.
    uint64_t count = (size < capacity ? size : capacity) / efi_handle_width();
    void* gop = choose_gop(handles, count, proto);
    if (!gop) {
        bs_free_pool(handles);
        return EFI_NOT_FOUND;
    }
    uint32_t mode = choose_mode(gop);
    // A failed switch is reported but not fatal: the current mode stays usable, and the screen
    // information is filled in from it. This has to come before fill_screen_info, which describes
    // the mode then in effect.
    if (mode != mode_state(gop).mode && gop_set_mode(gop, mode) != EFI_SUCCESS)
        stub_print(STUB_ERR "ERROR: Failed to set requested mode\n");
    fill_screen_info(si, gop);
    bs_free_pool(handles);
    return EFI_SUCCESS;
}
