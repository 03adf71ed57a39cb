// Display, key input and device-properties protocols of the fake firmware:
// GOP devices with a mode table, UGA draw devices, a ConIn with a scripted
// key, and the vendor device-properties protocol. Each keeps its behaviour
// and what it was asked in a state record the test reads back.
#pragma once

#include <stdint.h>

#include <optional>
#include <vector>

#include "boot/efistub/efi_protocols.h"
#include "standins/fakefw/fakefw.h"

namespace fakefw {

// ---- graphics output ---------------------------------------------------------------

struct gop_behaviour {
    std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes;
    uint32_t current = 0;
    uint64_t frame_buffer_base = 0x80000000;
    // QueryMode of these modes answers EFI_DEVICE_ERROR.
    std::vector<uint32_t> failing_queries;
    uint64_t set_mode_status = EFI_SUCCESS;
    std::vector<uint32_t> set_modes; // every SetMode asked for
    uint64_t mode_record = 0;        // the protocol's Mode record
};

// A mode of the given size and format (masks for PixelBitMask), with as many
// pixels per scan line as `stride` (the width when 0).
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_mode(uint32_t width, uint32_t height,
                                              uint32_t format = PixelBlueGreenRedReserved8BitPerColor,
                                              EFI_PIXEL_BITMASK masks = {}, uint32_t stride = 0);

// A GOP on `handle` (a new handle when 0); answers the handle. With
// `console` the handle also carries the console-output GUID.
uint64_t add_gop(firmware& fw, const gop_behaviour& behaviour, bool console = false,
                 uint64_t handle = 0);
gop_behaviour* gop_of(firmware& fw, uint64_t handle);

// ---- UGA draw --------------------------------------------------------------------------

struct uga_behaviour {
    uint32_t width = 0, height = 0;
    uint64_t status = EFI_SUCCESS; // of GetMode
};
uint64_t add_uga(firmware& fw, const uga_behaviour& behaviour, uint64_t handle = 0);

// ---- key input ----------------------------------------------------------------------------

struct con_in_behaviour {
    uint64_t read_status = EFI_SUCCESS;
    EFI_INPUT_KEY key = {0, u'k'};
};
// Puts a ConIn in the system table; answers the interface.
uint64_t add_con_in(firmware& fw, const con_in_behaviour& behaviour = {});

// ---- device properties ----------------------------------------------------------------------

struct properties_behaviour {
    uint64_t version = APPLE_PROPERTIES_PROTOCOL_VERSION;
    std::vector<uint8_t> blob;
    // Each read_all call first adds this many bytes to the blob, for the
    // first `grow_calls` calls.
    uint32_t grow_by = 0;
    unsigned grow_calls = 0;
    // A size reported with EFI_BUFFER_TOO_SMALL instead of the blob's.
    std::optional<uint32_t> claimed_size;
    // A status every read into a buffer answers instead.
    uint64_t read_status = EFI_SUCCESS;
    // A size a successful read writes back instead of the blob's.
    std::optional<uint32_t> read_size;
    std::vector<uint32_t> sizes_asked; // *size at each call
};
uint64_t add_properties(firmware& fw, const properties_behaviour& behaviour);
properties_behaviour* properties_of(firmware& fw, uint64_t interface);

} // namespace fakefw
