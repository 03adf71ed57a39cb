// The firmware-call layer: the one way the stub reaches a boot service, a
// runtime service, the console or a protocol member.
//
// Every call follows one rule (firmware_call):
//  - the table or protocol is read in the layout firmware_native_64 selects;
//  - 64-bit firmware is called directly, with the Microsoft x64 convention
//    and the arguments as they are;
//  - 32-bit firmware (mixed mode) is called through thunk_to_firmware32 with
//    the member's 32-bit address and every argument narrowed to one 32-bit
//    slot; a UINT64 passed by value (efi_arg64) takes two slots, low half
//    first, and a status passed to the firmware (efi_status_arg) is narrowed
//    by folding bit 63 into bit 31;
//  - a 32-bit status comes back widened: bit 31 moves to bit 63;
//  - before a mixed-mode call, the high half of every pointer-sized or
//    UINTN-sized variable the firmware writes is cleared, since 32-bit
//    firmware writes only the low half. (The wrappers below do this; an
//    in/out variable's low half, all the firmware reads, is kept.)
//
// Below the rule sit typed wrappers, one per firmware member the stub uses.
// They translate and decide nothing: statuses are returned unchanged.
#pragma once

#include <stdint.h>

#include "boot/efistub/efi_protocols.h"
#include "boot/efistub/efi_types.h"
#include "boot/efistub/globals.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

// The firmware thunk seam. Calls the 32-bit firmware function at `function`
// with eight 32-bit cdecl arguments and returns its 32-bit result. In the
// image it drops to the firmware's 32-bit environment for the call; host tests
// link a fake firmware that dispatches the call instead. Mixed mode only.
extern "C" uint32_t thunk_to_firmware32(uint32_t function, uint32_t a1, uint32_t a2,
                                        uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                                        uint32_t a7, uint32_t a8);

// A UINT64 argument passed by value (an address, a length, a mask, a time).
struct efi_arg64 {
    uint64_t value;
};

// A status passed to the firmware (Exit).
struct efi_status_arg {
    efi_status_t value;
};

// 32-bit status to 64-bit: bits 0-30 stay, bit 31 moves to bit 63.
constexpr efi_status_t efi_widen_status(uint32_t status)
{
    return (status & 0x7fffffffull) | ((uint64_t)(status & 0x80000000u) << 32);
}

// 64-bit status to 32-bit: the high half folded into the low one.
constexpr uint32_t efi_narrow_status(efi_status_t status)
{
    return (uint32_t)(status | (status >> 32));
}

// Zeroes bytes 4-7 of a pointer-sized or UINTN-sized variable.
inline void efi_clear_high_half(void* variable)
{
    unsigned char* bytes = static_cast<unsigned char*>(variable);
    bytes[4] = bytes[5] = bytes[6] = bytes[7] = 0;
}

namespace fwcall_detail {

template <class T>
inline T native_arg(T value)
{
    return value;
}
inline uint64_t native_arg(efi_arg64 arg) { return arg.value; }
inline efi_status_t native_arg(efi_status_arg arg) { return arg.value; }

template <class T>
inline constexpr unsigned slot_count = 1;
template <>
inline constexpr unsigned slot_count<efi_arg64> = 2;

struct slots {
    uint32_t value[8];
    unsigned used;
};

// One overload per argument kind: an argument of any other type does not
// compile, so nothing is narrowed by accident.
template <class T>
inline void put(slots& s, T* pointer)
{
    s.value[s.used++] = (uint32_t)(uintptr_t)pointer;
}
inline void put(slots& s, decltype(nullptr)) { s.value[s.used++] = 0; }
inline void put(slots& s, uint64_t uintn) { s.value[s.used++] = (uint32_t)uintn; }
inline void put(slots& s, uint32_t value) { s.value[s.used++] = value; }
inline void put(slots& s, uint8_t value) { s.value[s.used++] = value; }
inline void put(slots& s, efi_arg64 arg)
{
    s.value[s.used++] = (uint32_t)arg.value;
    s.value[s.used++] = (uint32_t)(arg.value >> 32);
}
inline void put(slots& s, efi_status_arg arg) { s.value[s.used++] = efi_narrow_status(arg.value); }

template <class... A>
inline uint32_t call32(uint32_t function, A... args)
{
    static_assert((slot_count<A> + ... + 0u) <= 8, "32-bit firmware calls take at most 8 slots");
    slots s = {};
    (put(s, args), ...);
    return thunk_to_firmware32(function, s.value[0], s.value[1], s.value[2], s.value[3],
                               s.value[4], s.value[5], s.value[6], s.value[7]);
}

} // namespace fwcall_detail

// A W-wide field of a firmware record (template T), zero-extended:
// efi_field<EFI_SYSTEM_TABLE>(systab, EFI_FIELD(BootServices)).
#define EFI_FIELD(name) [](const auto& record) { return record.name; }

template <template <class> class T, class Select>
inline uint64_t efi_field(const void* record, Select select)
{
    if (firmware_native_64)
        return (uint64_t)select(*static_cast<const T<uint64_t>*>(record));
    return (uint64_t)select(*static_cast<const T<uint32_t>*>(record));
}

inline void* efi_pointer(uint64_t address)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}

// Calls member `member` (EFI_FIELD(name)) of `table`, a record of template T,
// whose 64-bit prototype is Fn.
template <class Fn, template <class> class T, class Select, class... A>
inline efi_status_t firmware_call(const void* table, Select member, A... args)
{
    if (firmware_native_64) {
        uint64_t address = member(*static_cast<const T<uint64_t>*>(table));
        Fn function = reinterpret_cast<Fn>(static_cast<uintptr_t>(address));
        return function(fwcall_detail::native_arg(args)...);
    }
    uint32_t address = member(*static_cast<const T<uint32_t>*>(table));
    return efi_widen_status(fwcall_detail::call32(address, args...));
}

// Handle i of a LocateHandle buffer: 8 bytes each from 64-bit firmware, 4 in
// mixed mode.
inline uint64_t efi_handle_width()
{
    return firmware_native_64 ? 8 : 4;
}
inline efi_handle_t efi_handle_at(const void* buffer, uint64_t i)
{
    if (firmware_native_64)
        return efi_pointer(static_cast<const uint64_t*>(buffer)[i]);
    return efi_pointer(static_cast<const uint32_t*>(buffer)[i]);
}

// ---- system table --------------------------------------------------------

// firmware_systab's BootServices, RuntimeServices and ConOut.
const void* efi_boot_services();
const void* efi_runtime_services();
const void* efi_con_out();

// ---- boot services ---------------------------------------------------------

efi_status_t bs_allocate_pages(efi_allocate_type type, efi_memory_type memory_type,
                               uint64_t pages, uint64_t* memory);
efi_status_t bs_free_pages(uint64_t memory, uint64_t pages);
efi_status_t bs_get_memory_map(uint64_t* map_size, void* map, uint64_t* map_key,
                               uint64_t* desc_size, uint32_t* desc_version);
efi_status_t bs_allocate_pool(efi_memory_type pool_type, uint64_t size, void** buffer);
efi_status_t bs_free_pool(void* buffer);
efi_status_t bs_create_event(uint32_t type, uint64_t notify_tpl, void* notify_function,
                             void* notify_context, efi_event_t* event);
efi_status_t bs_set_timer(efi_event_t event, efi_timer_delay type, uint64_t trigger_time);
// At most 8 events in mixed mode (their 32-bit array is built on the stack);
// more answer EFI_INVALID_PARAMETER without a call.
efi_status_t bs_wait_for_event(uint64_t number_of_events, const efi_event_t* events,
                               uint64_t* index);
efi_status_t bs_close_event(efi_event_t event);
efi_status_t bs_handle_protocol(efi_handle_t handle, const efi_guid_t* protocol, void** interface);
// The buffer receives handles of the firmware's width: 8 bytes each natively,
// 4 bytes in mixed mode.
efi_status_t bs_locate_handle(efi_locate_search_type search_type, const efi_guid_t* protocol,
                              void* search_key, uint64_t* buffer_size, void* buffer);
efi_status_t bs_locate_device_path(const efi_guid_t* protocol, const void** device_path,
                                   efi_handle_t* device);
efi_status_t bs_install_configuration_table(const efi_guid_t* guid, void* table);
efi_status_t bs_exit(efi_handle_t image_handle, efi_status_t exit_status,
                     uint64_t exit_data_size, const char16_t* exit_data);
efi_status_t bs_exit_boot_services(efi_handle_t image_handle, uint64_t map_key);
efi_status_t bs_stall(uint64_t microseconds);
efi_status_t bs_disconnect_controller(efi_handle_t controller, efi_handle_t driver_image,
                                      efi_handle_t child);
efi_status_t bs_locate_protocol(const efi_guid_t* protocol, void* registration, void** interface);

// ---- runtime services ------------------------------------------------------

efi_status_t rt_get_variable(const char16_t* name, const efi_guid_t* vendor, uint32_t* attributes,
                             uint64_t* data_size, void* data);
efi_status_t rt_set_variable(const char16_t* name, const efi_guid_t* vendor, uint32_t attributes,
                             uint64_t data_size, const void* data);

// ---- protocols ---------------------------------------------------------------

// OutputString of the system table's ConOut.
efi_status_t con_out_output_string(const char16_t* text);
// GetRNG of an EFI_RNG_PROTOCOL; algorithm null is the firmware's default.
efi_status_t rng_get_rng(void* rng, const efi_guid_t* algorithm, uint64_t length, uint8_t* value);

// AllowUnacceptedMemory of an EFI_MEMORY_ACCEPTANCE_PROTOCOL.
efi_status_t memory_acceptance_allow(void* protocol);

// ---- leaving -----------------------------------------------------------------

// Ends the stub: Exit with the image handle, the status, no exit data; halts
// for ever should Exit return.
[[noreturn]] void exit_to_firmware(efi_handle_t image_handle, efi_status_t status);

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
