// Graphics set-up: the mode asked for with "video=efifb:..." on a Graphics
// Output Protocol device, the frame buffer described in screen_info, and the
// key wait of the mode list.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/efistub/efi_protocols.h"
#include "boot/efistub/efi_types.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

// What "video=efifb:..." asked for; one record in the stub's bss.
enum efifb_kind : uint32_t {
    EFIFB_NONE = 0, // keep the current mode
    EFIFB_MODE = 1,
    EFIFB_RESOLUTION = 2,
    EFIFB_AUTO = 3, // the largest mode
    EFIFB_LIST = 4,
};

struct efifb_request_t {
    uint32_t kind;
    uint32_t mode; // the mode number, or the width of a resolution
    uint32_t height;
    int32_t format; // -1 any, else the PixelFormat required
    uint8_t depth;  // bits per pixel required, 0 any
};
extern efifb_request_t efifb_request;

// The text after "efifb:" (comma-separated items, a later valid one wins);
// nothing of the text is kept.
void parse_efifb_options(const char* option);

// Chooses a GOP among the handles of `proto` (the console-output one, else the
// first usable), sets the requested mode and fills `si`. `size` is the handle
// list's byte size LocateHandle asked for. EFI_NOT_FOUND when no GOP is
// usable, or the failing status of the handle list.
efi_status_t select_graphics_mode(screen_info* si, const efi_guid_t* proto, uint64_t size);

// Waits for a key stroke or `usec` microseconds: EFI_SUCCESS with the key,
// EFI_TIMEOUT, EFI_UNSUPPORTED without ConIn, or a failing service's status.
efi_status_t wait_for_key_or_timeout(uint64_t usec, EFI_INPUT_KEY* key);

bool prefix_matches(const char* s, const char* prefix);
// Bits per pixel of a mode: 32 unless the format is PixelBitMask, then the
// span of the masks' bits together.
uint8_t pixel_bits_per_pixel(uint32_t pixel_format, EFI_PIXEL_BITMASK mask);
// Lowest set bit and span of a colour mask (0 and 0 for no bits).
void mask_position_and_size(uint32_t mask, uint8_t* pos, uint8_t* size);

// screen_info capabilities bits.
constexpr uint32_t VIDEO_CAPABILITY_SKIP_QUIRKS = 0x1;
constexpr uint32_t VIDEO_CAPABILITY_64BIT_BASE = 0x2;

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
