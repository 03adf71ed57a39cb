// Protocols of the fake firmware for the stub's first steps: the text
// console, the loaded image and the random-number generator.
#include <string.h>

#include <memory>

#include "boot/efistub/efi_protocols.h"
#include "standins/fakefw/service.h"

namespace fakefw {

namespace {

// The handler has to consume its arguments in prototype order, so the protocol pointer is read and
// dropped before the string. A null string is refused and nothing is noted.
uint64_t output_string(call& c)
{
    firmware& fw = active();
    c.ptr(); // this
    uint64_t text = c.ptr();
    if (!text)
        return EFI_INVALID_PARAMETER;
    fw.note_console(fw.read_string16(text));
    return EFI_SUCCESS;
}

// The algorithm pointer picks the status: null gives default_status, the raw GUID gives
// raw_status, and any other GUID is EFI_UNSUPPORTED whatever the behaviour holds.
uint64_t get_rng(call& c)
{
    firmware& fw = active();
    uint64_t self = c.ptr();
    uint64_t algorithm = c.ptr();
    uint64_t length = c.uintn();
    uint64_t value = c.ptr();
    // The state is looked up by interface address, the key add_rng stored it under.
    const rng_behaviour* behaviour = fw.state<rng_behaviour>(self);
    if (!behaviour) {
        fw.violation("GetRNG on something that is no RNG protocol");
        return EFI_INVALID_PARAMETER;
    }
    rng_request request = {rng_request::DEFAULT, length};
    if (algorithm) {
        const efi_guid_t* guid = fw.at<efi_guid_t>(algorithm);
        // An address that at() turns into null counts as OTHER, so it ends as unsupported and does
        // not fall back to the default algorithm.
        bool raw = guid && !memcmp(guid, &EFI_RNG_ALGORITHM_RAW, sizeof(*guid));
        request.algorithm = raw ? rng_request::RAW : rng_request::OTHER;
    }
    uint64_t status = request.algorithm == rng_request::RAW       ? behaviour->raw_status
                      : request.algorithm == rng_request::DEFAULT ? behaviour->default_status
                                                                  : EFI_UNSUPPORTED;
    if (status != EFI_SUCCESS || !value || !length) {
        // A failing call is still recorded with the length it asked for. Passing 0 here makes no
        // bytes, so the counter does not advance.
        fw.rng_bytes(request, 0);
        return status != EFI_SUCCESS ? status : EFI_INVALID_PARAMETER;
    }
    std::vector<uint8_t> out = fw.rng_bytes(request, length);
    fw.put_bytes(value, out.data(), out.size());
    return EFI_SUCCESS;
}

} // namespace

FAKEFW_SERVICE(svc_output_string, "OutputString", efi_output_string_t, output_string);
FAKEFW_SERVICE(svc_get_rng, "GetRNG", efi_get_rng_t, get_rng);

uint64_t make_con_out(firmware& fw)
{
    return fw.make_protocol<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL>([&](auto& out, auto entry) {
        using W = decltype(out.OutputString);
        W unimplemented = entry(svc_unimplemented);
        // The walk treats Reset through EnableCursor as one run of equally sized members.
        // OutputString lies inside it, so it has to be set after the loop.
        for (W* member = &out.Reset; member != &out.EnableCursor + 1; member++)
            *member = unimplemented;
        out.OutputString = entry(svc_output_string);
    });
}

// With null_options the image has a null LoadOptions while LoadOptionsSize still gives
// options.size().
uint64_t firmware::add_loaded_image(const std::vector<uint8_t>& options, bool null_options)
{
    uint64_t handle = new_handle();
    uint64_t copy = 0;
    if (!null_options) {
        copy = alloc_firmware(options.size(), EfiLoaderData);
        put_bytes(copy, options.data(), options.size());
    }
    auto fill = [&](auto& li) {
        using W = decltype(li.LoadOptions);
        li.Revision = 0x1000;
        li.SystemTable = (W)systab_;
        li.LoadOptionsSize = (uint32_t)options.size();
        li.LoadOptions = (W)copy;
        li.ImageCodeType = EfiLoaderCode;
        li.ImageDataType = EfiLoaderData;
    };
    uint64_t interface;
    if (native()) {
        interface = alloc_firmware(sizeof(EFI_LOADED_IMAGE_PROTOCOL<uint64_t>));
        fill(*at<EFI_LOADED_IMAGE_PROTOCOL<uint64_t>>(interface));
    } else {
        interface = alloc_firmware(sizeof(EFI_LOADED_IMAGE_PROTOCOL<uint32_t>));
        fill(*at<EFI_LOADED_IMAGE_PROTOCOL<uint32_t>>(interface));
    }
    install_protocol(handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, interface);
    return handle;
}

// The behaviour is copied, so later changes to the caller's object have no effect. It is attached
// to the interface, not the handle, because GetRNG gets only the interface as its first argument.
uint64_t firmware::add_rng(const rng_behaviour& behaviour)
{
    uint64_t handle = new_handle();
    uint64_t interface = make_protocol<EFI_RNG_PROTOCOL>([&](auto& rng, auto entry) {
        rng.GetInfo = entry(svc_unimplemented);
        rng.GetRNG = entry(svc_get_rng);
    });
    set_state(interface, std::make_shared<rng_behaviour>(behaviour));
    install_protocol(handle, EFI_RNG_PROTOCOL_GUID, interface);
    return handle;
}

// The bytes handed out follow a counter that never yields 0, so wiped memory
// stands out from random bytes.
std::vector<uint8_t> firmware::rng_bytes(rng_request request, uint64_t length)
{
    rng_requests_.push_back(request);
    std::vector<uint8_t> bytes(length);
    for (uint8_t& b : bytes) {
        // The step is odd, so the 8-bit counter passes through all 256 values before repeating.
        // From 219 it wraps to 0, 0x5a is handed out in its place, and the next byte is 37.
        rng_counter_ = (uint8_t)(rng_counter_ + 37);
        b = rng_counter_ ? rng_counter_ : 0x5a;
        rng_output_.push_back(b);
    }
    return bytes;
}

} // namespace fakefw
