// Typed wrappers of the firmware members the stub calls (see fwcall.h).
#include "boot/efistub/fwcall.h"

#include "boot/extract/diag.h"

namespace {

// Passes the stub's requests to the firmware: each wrapper names a table type and a member, and
// firmware_call makes the call with the remaining arguments. The boot and runtime tables and the
// console are looked up through firmware_systab at every use, so no copy of their addresses is
// kept here. With 32-bit firmware, pointers and UINTNs are half as wide as the callers' variables,
// so wrappers clear high halves before the firmware writes, mark arguments that need special
// widths, and narrow the event array. The firmware's status goes back to the caller unchanged.
bool mixed_mode()
{
    return !firmware_native_64;
}

} // namespace

const void* efi_boot_services()
{
    // The boot services table may be used only until ExitBootServices succeeds.
    return efi_pointer(efi_field<EFI_SYSTEM_TABLE>(firmware_systab, EFI_FIELD(BootServices)));
}

const void* efi_runtime_services()
{
    // This table, unlike the boot services one, stays valid after ExitBootServices.
    return efi_pointer(efi_field<EFI_SYSTEM_TABLE>(firmware_systab, EFI_FIELD(RuntimeServices)));
}

const void* efi_con_out()
{
    return efi_pointer(efi_field<EFI_SYSTEM_TABLE>(firmware_systab, EFI_FIELD(ConOut)));
}

// ---- boot services -----------------------------------------------------------

efi_status_t bs_allocate_pages(efi_allocate_type type, efi_memory_type memory_type,
                               uint64_t pages, uint64_t* memory)
{
    // *memory is an EFI_PHYSICAL_ADDRESS, 64 bits in both layouts.
    return firmware_call<efi_allocate_pages_t, EFI_BOOT_SERVICES>(
        efi_boot_services(), EFI_FIELD(AllocatePages), type, memory_type, pages, memory);
}

efi_status_t bs_free_pages(uint64_t memory, uint64_t pages)
{
    // A physical address is 64 bits wide even for 32-bit firmware, so it is marked with efi_arg64.
    // The page count is a UINTN and needs no mark.
    return firmware_call<efi_free_pages_t, EFI_BOOT_SERVICES>(
        efi_boot_services(), EFI_FIELD(FreePages), efi_arg64{memory}, pages);
}

efi_status_t bs_get_memory_map(uint64_t* map_size, void* map, uint64_t* map_key,
                               uint64_t* desc_size, uint32_t* desc_version)
{
    if (mixed_mode()) {
        // 32-bit firmware writes only the low four bytes of a UINTN. With a stale high half of
        // 0xFFFFFFFF, a key of 0x1234 would be read back as 0xFFFFFFFF00001234. The descriptor
        // version is 32 bits in both layouts, so it is left alone.
        efi_clear_high_half(map_size);
        efi_clear_high_half(map_key);
        efi_clear_high_half(desc_size);
    }
    return firmware_call<efi_get_memory_map_t, EFI_BOOT_SERVICES>(
        efi_boot_services(), EFI_FIELD(GetMemoryMap), map_size, map, map_key, desc_size,
        desc_version);
}

efi_status_t bs_allocate_pool(efi_memory_type pool_type, uint64_t size, void** buffer)
{
    // A request for 0x100000010 bytes, for example, would reach the firmware as 0x10.
    if (mixed_mode()) {
        // The size is a 32-bit UINTN there: a larger one would be cut to a
        // smaller pool than the caller then fills.
        if (size > UINT32_MAX)
            return EFI_OUT_OF_RESOURCES;
        efi_clear_high_half(buffer);
    }
    return firmware_call<efi_allocate_pool_t, EFI_BOOT_SERVICES>(
        efi_boot_services(), EFI_FIELD(AllocatePool), pool_type, size, buffer);
}

efi_status_t bs_free_pool(void* buffer)
{
    return firmware_call<efi_free_pool_t, EFI_BOOT_SERVICES>(efi_boot_services(),
                                                             EFI_FIELD(FreePool), buffer);
}

efi_status_t bs_create_event(uint32_t type, uint64_t notify_tpl, void* notify_function,
                             void* notify_context, efi_event_t* event)
{
    // An event is a pointer-sized handle, so 32-bit firmware fills only its low half.
    if (mixed_mode())
        efi_clear_high_half(event);
    return firmware_call<efi_create_event_t, EFI_BOOT_SERVICES>(
        efi_boot_services(), EFI_FIELD(CreateEvent), type, notify_tpl, notify_function,
        notify_context, event);
}

efi_status_t bs_set_timer(efi_event_t event, efi_timer_delay type, uint64_t trigger_time)
{
    // The time counts units of 100 ns, so 10,000,000 is one second. It is 64 bits in both layouts,
    // hence efi_arg64.
    return firmware_call<efi_set_timer_t, EFI_BOOT_SERVICES>(
        efi_boot_services(), EFI_FIELD(SetTimer), event, type, efi_arg64{trigger_time});
}

efi_status_t bs_wait_for_event(uint64_t number_of_events, const efi_event_t* events,
                               uint64_t* index)
{
    if (!mixed_mode()) {
        // Here the caller's array already has the firmware's element width and is passed as it
        // stands. The cast is needed because the UEFI prototype takes a non-const array.
        return firmware_call<efi_wait_for_event_t, EFI_BOOT_SERVICES>(
            efi_boot_services(), EFI_FIELD(WaitForEvent), number_of_events,
            const_cast<efi_event_t*>(events), index);
    }
    // 32-bit firmware reads an array of 32-bit event values.
    constexpr uint64_t max_events = 8;
    // The check must precede the copy, as it bounds the stack array: 8 events pass, 9 are refused.
    // Native firmware gets no such limit from this wrapper.
    if (number_of_events > max_events)
        return EFI_INVALID_PARAMETER;
    uint32_t events32[max_events];
    // The handles came from 32-bit firmware, so narrowing them loses no bits.
    for (uint64_t i = 0; i < number_of_events; i++)
        events32[i] = (uint32_t)(uintptr_t)events[i];
    efi_clear_high_half(index);
    return firmware_call<efi_wait_for_event_t, EFI_BOOT_SERVICES>(
        efi_boot_services(), EFI_FIELD(WaitForEvent), number_of_events, events32, index);
}

efi_status_t bs_close_event(efi_event_t event)
{
    return firmware_call<efi_close_event_t, EFI_BOOT_SERVICES>(efi_boot_services(),
                                                               EFI_FIELD(CloseEvent), event);
}

efi_status_t bs_handle_protocol(efi_handle_t handle, const efi_guid_t* protocol, void** interface)
{
    if (mixed_mode())
        efi_clear_high_half(interface);
    return firmware_call<efi_handle_protocol_t, EFI_BOOT_SERVICES>(
        efi_boot_services(), EFI_FIELD(HandleProtocol), handle, protocol, interface);
}

efi_status_t bs_locate_handle(efi_locate_search_type search_type, const efi_guid_t* protocol,
                              void* search_key, uint64_t* buffer_size, void* buffer)
{
    // The size is in and out: room on entry, bytes used or needed on return. The handles in buffer
    // are not widened, so 16 bytes hold four of them from 32-bit firmware but two from native
    // firmware, and the caller must read them at that width.
    if (mixed_mode())
        efi_clear_high_half(buffer_size);
    return firmware_call<efi_locate_handle_t, EFI_BOOT_SERVICES>(
        efi_boot_services(), EFI_FIELD(LocateHandle), search_type, protocol, search_key,
        buffer_size, buffer);
}

efi_status_t bs_locate_device_path(const efi_guid_t* protocol, const void** device_path,
                                   efi_handle_t* device)
{
    if (mixed_mode()) {
        // The path pointer is both input and output: the firmware reads its low half, then moves
        // it on to the part of the path that was not matched.
        efi_clear_high_half(device_path);
        efi_clear_high_half(device);
    }
    return firmware_call<efi_locate_device_path_t, EFI_BOOT_SERVICES>(
        efi_boot_services(), EFI_FIELD(LocateDevicePath), protocol, device_path, device);
}

efi_status_t bs_install_configuration_table(const efi_guid_t* guid, void* table)
{
    // The firmware records the pointer, not a copy, so the table must outlive this call. A null
    // table removes the entry for the GUID.
    return firmware_call<efi_install_configuration_table_t, EFI_BOOT_SERVICES>(
        efi_boot_services(), EFI_FIELD(InstallConfigurationTable), guid, table);
}

efi_status_t bs_exit(efi_handle_t image_handle, efi_status_t exit_status,
                     uint64_t exit_data_size, const char16_t* exit_data)
{
    // An error status has the top bit of a UINTN set: bit 63 natively, bit 31 on 32-bit firmware.
    // Plain truncation would turn 0x8000000000000001 into 1 and lose the error, so the value is
    // marked with efi_status_arg.
    return firmware_call<efi_exit_t, EFI_BOOT_SERVICES>(
        efi_boot_services(), EFI_FIELD(Exit), image_handle, efi_status_arg{exit_status},
        exit_data_size, exit_data);
}

efi_status_t bs_exit_boot_services(efi_handle_t image_handle, uint64_t map_key)
{
    // The key must belong to the current memory map. A stale one gives EFI_INVALID_PARAMETER, on
    // which exit_boot_with_retry refreshes the map and tries once more.
    return firmware_call<efi_exit_boot_services_t, EFI_BOOT_SERVICES>(
        efi_boot_services(), EFI_FIELD(ExitBootServices), image_handle, map_key);
}

efi_status_t bs_stall(uint64_t microseconds)
{
    return firmware_call<efi_stall_t, EFI_BOOT_SERVICES>(efi_boot_services(), EFI_FIELD(Stall),
                                                         microseconds);
}

efi_status_t bs_disconnect_controller(efi_handle_t controller, efi_handle_t driver_image,
                                      efi_handle_t child)
{
    // A null driver_image stands for all drivers managing the controller, a null child for all of
    // its children.
    return firmware_call<efi_disconnect_controller_t, EFI_BOOT_SERVICES>(
        efi_boot_services(), EFI_FIELD(DisconnectController), controller, driver_image, child);
}

efi_status_t bs_locate_protocol(const efi_guid_t* protocol, void* registration, void** interface)
{
    if (mixed_mode())
        efi_clear_high_half(interface);
    return firmware_call<efi_locate_protocol_t, EFI_BOOT_SERVICES>(
        efi_boot_services(), EFI_FIELD(LocateProtocol), protocol, registration, interface);
}

// ---- runtime services ----------------------------------------------------------

efi_status_t rt_get_variable(const char16_t* name, const efi_guid_t* vendor, uint32_t* attributes,
                             uint64_t* data_size, void* data)
{
    // data_size carries the buffer's room in and the variable's size out, also when the answer is
    // EFI_BUFFER_TOO_SMALL. attributes is 32 bits in both layouts.
    if (mixed_mode())
        efi_clear_high_half(data_size);
    return firmware_call<efi_get_variable_t, EFI_RUNTIME_SERVICES>(
        efi_runtime_services(), EFI_FIELD(GetVariable), name, vendor, attributes, data_size,
        data);
}

efi_status_t rt_set_variable(const char16_t* name, const efi_guid_t* vendor, uint32_t attributes,
                             uint64_t data_size, const void* data)
{
    return firmware_call<efi_set_variable_t, EFI_RUNTIME_SERVICES>(
        efi_runtime_services(), EFI_FIELD(SetVariable), name, vendor, attributes, data_size,
        data);
}

// ---- protocols -------------------------------------------------------------------

efi_status_t con_out_output_string(const char16_t* text)
{
    const void* con_out = efi_con_out();
    // The console pointer goes in twice: first as the structure that holds the member, then as the
    // protocol's own "This" argument, which is not const.
    return firmware_call<efi_output_string_t, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL>(
        con_out, EFI_FIELD(OutputString), const_cast<void*>(con_out), text);
}

efi_status_t rng_get_rng(void* rng, const efi_guid_t* algorithm, uint64_t length, uint8_t* value)
{
    // A null algorithm lets the firmware use its default generator.
    return firmware_call<efi_get_rng_t, EFI_RNG_PROTOCOL>(rng, EFI_FIELD(GetRNG), rng, algorithm,
                                                          length, value);
}

efi_status_t memory_acceptance_allow(void* protocol)
{
    // This tells the firmware that unaccepted memory may be left for the kernel to accept, so it
    // has to come before ExitBootServices.
    return firmware_call<efi_allow_unaccepted_memory_t, EFI_MEMORY_ACCEPTANCE_PROTOCOL>(
        protocol, EFI_FIELD(AllowUnacceptedMemory), protocol);
}

// ---- leaving -----------------------------------------------------------------------

void exit_to_firmware(efi_handle_t image_handle, efi_status_t status)
{
    // Exit does not return when it succeeds. The halt below catches a firmware that refuses it, so
    // control does not run on into the caller.
    bs_exit(image_handle, status, 0, nullptr);
    boot_halt("");
}
