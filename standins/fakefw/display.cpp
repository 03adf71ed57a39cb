// Display, key input and device-properties protocols of the fake firmware
// (see display.h).
#include "standins/fakefw/display.h"

#include <string.h>

#include <algorithm>
#include <memory>

#include "standins/fakefw/service.h"

namespace fakefw {

namespace {

// Each add_ function builds a protocol instance in firmware memory and ties a heap copy of the
// caller's behaviour struct to the interface address. The service bodies take their arguments in
// prototype order, find that copy again through the interface pointer passed first, and answer
// from it. Tests share the same copy, so a change made through gop_of or properties_of shows in
// the next call. GOP also keeps a Mode record in firmware memory, which follows the state only
// when publish_mode runs: once while the GOP is built, then after each successful SetMode.
template <class W>
void write_gop_mode(firmware& fw, const gop_behaviour& b, uint64_t info)
{
    auto* mode = fw.at<EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE<W>>(b.mode_record);
    mode->MaxMode = (uint32_t)b.modes.size();
    mode->Mode = b.current;
    mode->Info = (W)info;
    mode->SizeOfInfo = (W)sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
    mode->FrameBufferBase = b.frame_buffer_base;
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& m = b.modes[b.current];
    // Counts four bytes per pixel whatever the format, and the whole scan line, not just its
    // visible part: 1024 pixels per line by 768 lines gives 3145728. Widening first keeps the
    // product from wrapping at 32 bits before it is cast to W.
    mode->FrameBufferSize = (W)((uint64_t)m.PixelsPerScanLine * m.VerticalResolution * 4);
}

// The Mode record and its Info as they stand for the current mode.
void publish_mode(firmware& fw, const gop_behaviour& b)
{
    // Info follows two 32-bit fields, so it sits at offset 8 in both layouts. Its block is reused
    // for every mode, so the pointer must already be in the record before the first call.
    // b.current must index an existing mode.
    uint64_t info = fw.load_word(b.mode_record + 8);
    fw.put_bytes(info, &b.modes[b.current], sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION));
    if (fw.native())
        write_gop_mode<uint64_t>(fw, b, info);
    else
        write_gop_mode<uint32_t>(fw, b, info);
}

gop_behaviour* gop_state(firmware& fw, uint64_t self)
{
    gop_behaviour* b = fw.state<gop_behaviour>(self);
    if (!b)
        fw.violation("a GOP member called on something that is no GOP");
    return b;
}

uint64_t gop_query_mode(call& c)
{
    firmware& fw = active();
    uint64_t self = c.ptr();
    uint32_t mode = c.u32();
    uint64_t size = c.ptr();
    uint64_t info = c.ptr();
    gop_behaviour* b = gop_state(fw, self);
    // The range check also guards the indexing below. A bad mode number is only refused, whereas
    // an interface without state has already been recorded as a violation by gop_state.
    if (!b || !size || !info || mode >= b->modes.size())
        return EFI_INVALID_PARAMETER;
    if (std::count(b->failing_queries.begin(), b->failing_queries.end(), mode))
        return EFI_DEVICE_ERROR;
    // A fresh block for each query, marked as not allocated by the stub, so check() does not count
    // it as a leak if the caller keeps it.
    uint64_t block = fw.allocate_pool(EfiBootServicesData, sizeof(b->modes[mode]), false);
    fw.put_bytes(block, &b->modes[mode], sizeof(b->modes[mode]));
    // The size is a UINTN: store_word writes 4 bytes in mixed32, where 8 would overrun the
    // caller's variable.
    fw.store_word(size, sizeof(b->modes[mode]));
    fw.store_word(info, block);
    return EFI_SUCCESS;
}

uint64_t gop_set_mode(call& c)
{
    firmware& fw = active();
    uint64_t self = c.ptr();
    uint32_t mode = c.u32();
    gop_behaviour* b = gop_state(fw, self);
    if (!b)
        return EFI_INVALID_PARAMETER;
    // Recorded before any check, so refused and out-of-range requests show up in set_modes too.
    b->set_modes.push_back(mode);
    if (b->set_mode_status != EFI_SUCCESS)
        return b->set_mode_status;
    if (mode >= b->modes.size())
        return EFI_UNSUPPORTED;
    b->current = mode;
    publish_mode(fw, *b);
    return EFI_SUCCESS;
}

uint64_t uga_get_mode(call& c)
{
    firmware& fw = active();
    uint64_t self = c.ptr();
    uint64_t out[4];
    for (uint64_t& o : out)
        o = c.ptr();
    const uga_behaviour* b = fw.state<uga_behaviour>(self);
    if (!b) {
        fw.violation("GetMode on something that is no UGA protocol");
        return EFI_INVALID_PARAMETER;
    }
    if (b->status != EFI_SUCCESS)
        return b->status;
    const uint32_t values[4] = {b->width, b->height, 32, 60};
    for (int i = 0; i < 4; i++) {
        // Checked one at a time: with a null third pointer, width and height have already been
        // written when the call fails.
        if (!out[i])
            return EFI_INVALID_PARAMETER;
        fw.put_bytes(out[i], &values[i], 4);
    }
    return EFI_SUCCESS;
}

uint64_t read_key_stroke(call& c)
{
    firmware& fw = active();
    uint64_t self = c.ptr();
    uint64_t key = c.ptr();
    const con_in_behaviour* b = fw.state<con_in_behaviour>(self);
    if (!b || !key)
        return EFI_INVALID_PARAMETER;
    if (b->read_status != EFI_SUCCESS)
        return b->read_status;
    fw.put_bytes(key, &b->key, sizeof(b->key));
    return EFI_SUCCESS;
}

uint64_t properties_read_all(call& c)
{
    firmware& fw = active();
    uint64_t self = c.ptr();
    uint64_t buffer = c.ptr();
    uint64_t size_addr = c.ptr();
    properties_behaviour* b = fw.state<properties_behaviour>(self);
    // The size is 32 bits wide in both layouts, so it is accessed directly and serves as both
    // input and output.
    uint32_t* size = size_addr ? fw.at<uint32_t>(size_addr) : nullptr;
    if (!b || !size)
        return EFI_INVALID_PARAMETER;
    b->sizes_asked.push_back(*size);
    // Growing before the size check lets a blob outgrow a size just reported. With 100 bytes,
    // grow_by 16 and grow_calls 2, a first call reports 116; a second offering 116 finds 132 and
    // is again too small.
    if (b->grow_calls) {
        b->grow_calls--;
        b->blob.resize(b->blob.size() + b->grow_by, 0xa5);
    }
    uint32_t needed = (uint32_t)b->blob.size();
    if (!buffer || *size < needed) {
        *size = b->claimed_size ? *b->claimed_size : needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    // Comes after the size check, so a sizing call still gets EFI_BUFFER_TOO_SMALL even when reads
    // are set to fail.
    if (b->read_status != EFI_SUCCESS)
        return b->read_status;
    // Copies the real blob size, which the buffer was just checked to hold; read_size alters only
    // the number reported.
    fw.put_bytes(buffer, b->blob.data(), needed);
    *size = b->read_size.value_or(needed);
    return EFI_SUCCESS;
}

} // namespace

FAKEFW_SERVICE(svc_gop_query_mode, "Gop.QueryMode", efi_gop_query_mode_t, gop_query_mode);
FAKEFW_SERVICE(svc_gop_set_mode, "Gop.SetMode", efi_gop_set_mode_t, gop_set_mode);
FAKEFW_SERVICE(svc_uga_get_mode, "Uga.GetMode", efi_uga_get_mode_t, uga_get_mode);
FAKEFW_SERVICE(svc_read_key_stroke, "ReadKeyStroke", efi_read_key_stroke_t, read_key_stroke);
FAKEFW_SERVICE(svc_properties_read_all, "Properties.ReadAll", apple_properties_read_all_t,
               properties_read_all);

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_mode(uint32_t width, uint32_t height, uint32_t format,
                                              EFI_PIXEL_BITMASK masks, uint32_t stride)
{
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION m = {};
    m.HorizontalResolution = width;
    m.VerticalResolution = height;
    m.PixelFormat = format;
    m.PixelInformation = masks;
    m.PixelsPerScanLine = stride ? stride : width;
    return m;
}

uint64_t add_gop(firmware& fw, const gop_behaviour& behaviour, bool console, uint64_t handle)
{
    if (!handle)
        handle = fw.new_handle();
    uint64_t interface = fw.make_protocol<EFI_GRAPHICS_OUTPUT_PROTOCOL>([&](auto& gop, auto entry) {
        gop.QueryMode = entry(svc_gop_query_mode);
        gop.SetMode = entry(svc_gop_set_mode);
        gop.Blt = entry(svc_unimplemented);
    });
    // A copy, so mode_record and later calls never alter the caller's struct.
    auto state = std::make_shared<gop_behaviour>(behaviour);
    uint64_t mode_size = fw.native() ? sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE<uint64_t>)
                                     : sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE<uint32_t>);
    state->mode_record = fw.alloc_firmware(mode_size);
    uint64_t info = fw.alloc_firmware(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION));
    // Must precede publish_mode, which reads this pointer back to find where the mode information
    // goes.
    fw.store_word(state->mode_record + 8, info);
    publish_mode(fw, *state);
    // Mode is the fourth member, after three function pointers: offset 24 natively, 12 in mixed32.
    fw.store_word(interface + 3 * fw.word(), state->mode_record);
    fw.set_state(interface, state);
    fw.install_protocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, interface);
    if (console)
        fw.install_protocol(handle, EFI_CONSOLE_OUT_DEVICE_GUID, fw.alloc_firmware(8));
    return handle;
}

gop_behaviour* gop_of(firmware& fw, uint64_t handle)
{
    uint64_t interface = fw.protocol_of(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
    return interface ? fw.state<gop_behaviour>(interface) : nullptr;
}

uint64_t add_uga(firmware& fw, const uga_behaviour& behaviour, uint64_t handle)
{
    if (!handle)
        handle = fw.new_handle();
    uint64_t interface = fw.make_protocol<EFI_UGA_DRAW_PROTOCOL>([&](auto& uga, auto entry) {
        uga.GetMode = entry(svc_uga_get_mode);
        uga.SetMode = entry(svc_unimplemented);
        uga.Blt = entry(svc_unimplemented);
    });
    fw.set_state(interface, std::make_shared<uga_behaviour>(behaviour));
    fw.install_protocol(handle, EFI_UGA_DRAW_PROTOCOL_GUID, interface);
    return handle;
}

uint64_t add_con_in(firmware& fw, const con_in_behaviour& behaviour)
{
    // WaitForKey is an event: any value the fake's WaitForEvent accepts.
    uint64_t wait_for_key = fw.alloc_firmware(8);
    uint64_t interface =
        fw.make_protocol<EFI_SIMPLE_TEXT_INPUT_PROTOCOL>([&](auto& in, auto entry) {
            using W = decltype(in.Reset);
            in.Reset = entry(svc_unimplemented);
            in.ReadKeyStroke = entry(svc_read_key_stroke);
            in.WaitForKey = (W)wait_for_key;
        });
    fw.set_state(interface, std::make_shared<con_in_behaviour>(behaviour));
    // ConIn is reached through the system table, so no handle is involved; adding another one
    // replaces the pointer.
    if (fw.native())
        fw.at<EFI_SYSTEM_TABLE<uint64_t>>(fw.system_table())->ConIn = interface;
    else
        fw.at<EFI_SYSTEM_TABLE<uint32_t>>(fw.system_table())->ConIn = (uint32_t)interface;
    return interface;
}

uint64_t add_properties(firmware& fw, const properties_behaviour& behaviour)
{
    uint64_t interface = fw.make_protocol<apple_properties_protocol>([&](auto& p, auto entry) {
        using W = decltype(p.version);
        // Copied into the record once; changing version in the state afterwards does not change
        // what the caller reads.
        p.version = (W)behaviour.version;
        p.get = entry(svc_unimplemented);
        p.set = entry(svc_unimplemented);
        p.del = entry(svc_unimplemented);
        p.read_all = entry(svc_properties_read_all);
    });
    fw.set_state(interface, std::make_shared<properties_behaviour>(behaviour));
    fw.install_protocol(fw.new_handle(), APPLE_DEVICE_PROPERTIES_PROTOCOL_GUID, interface);
    return interface;
}

properties_behaviour* properties_of(firmware& fw, uint64_t interface)
{
    return fw.state<properties_behaviour>(interface);
}

} // namespace fakefw
