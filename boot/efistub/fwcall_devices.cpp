// Typed wrappers of the PCI I/O, memory-attribute and DXE services members
// (see fwcall_devices.h).
#include "boot/efistub/fwcall_devices.h"

#include "boot/efistub/fwcall.h"

// ---- PCI I/O -------------------------------------------------------------------

efi_status_t pci_io_config_read(void* pci_io, efi_pci_io_width width, uint32_t offset,
                                uint64_t count, void* buffer)
{
    // `count` is UINTN-sized, so in mixed mode it takes a single slot and only its low half
    // reaches the firmware. The call uses five of the eight slots.
    return firmware_call<efi_pci_io_config_t, EFI_PCI_IO_PROTOCOL>(
        pci_io, EFI_FIELD(Pci.Read), pci_io, width, offset, count, buffer);
}

efi_status_t pci_io_config_write(void* pci_io, efi_pci_io_width width, uint32_t offset,
                                 uint64_t count, void* buffer)
{
    // Pci.Write shares the prototype of Pci.Read, so the member selected here is all that
    // separates the two wrappers; the compiler would accept either one in place of the other.
    return firmware_call<efi_pci_io_config_t, EFI_PCI_IO_PROTOCOL>(
        pci_io, EFI_FIELD(Pci.Write), pci_io, width, offset, count, buffer);
}

efi_status_t pci_io_get_location(void* pci_io, uint64_t* segment, uint64_t* bus,
                                 uint64_t* device, uint64_t* function)
{
    // 32-bit firmware stores only the low four bytes of each result. A variable that held
    // 0xffffffff00000000 would read 0xffffffff00000002 after the firmware wrote 2; cleared first,
    // it reads 2. The clearing comes before the call, so the variables may change even when the
    // call fails.
    if (!firmware_native_64) {
        efi_clear_high_half(segment);
        efi_clear_high_half(bus);
        efi_clear_high_half(device);
        efi_clear_high_half(function);
    }
    return firmware_call<efi_pci_io_get_location_t, EFI_PCI_IO_PROTOCOL>(
        pci_io, EFI_FIELD(GetLocation), pci_io, segment, bus, device, function);
}

// ---- graphics, key input and device properties -------------------------------------

efi_status_t gop_query_mode(void* gop, uint32_t mode, uint64_t* size_of_info, void** info)
{
    // Both outputs need this: a stale high half in *info would give the caller a wrong address to
    // read and later to free.
    if (!firmware_native_64) {
        efi_clear_high_half(size_of_info);
        efi_clear_high_half(info);
    }
    return firmware_call<efi_gop_query_mode_t, EFI_GRAPHICS_OUTPUT_PROTOCOL>(
        gop, EFI_FIELD(QueryMode), gop, mode, size_of_info, info);
}

efi_status_t gop_set_mode(void* gop, uint32_t mode)
{
    return firmware_call<efi_gop_set_mode_t, EFI_GRAPHICS_OUTPUT_PROTOCOL>(
        gop, EFI_FIELD(SetMode), gop, mode);
}

// No firmware function is called: Mode is a data member, zero-extended from 32 bits in mixed mode.
// The record it points to also differs between the layouts, so its members must be read through
// efi_field as well.
const void* gop_mode_of(const void* gop)
{
    return efi_pointer(efi_field<EFI_GRAPHICS_OUTPUT_PROTOCOL>(gop, EFI_FIELD(Mode)));
}

// The four outputs are 32 bits wide in both layouts, so nothing is cleared. efi_clear_high_half
// would write bytes 4-7, past the end of each variable.
efi_status_t uga_get_mode(void* uga, uint32_t* width, uint32_t* height, uint32_t* depth,
                          uint32_t* refresh)
{
    return firmware_call<efi_uga_get_mode_t, EFI_UGA_DRAW_PROTOCOL>(
        uga, EFI_FIELD(GetMode), uga, width, height, depth, refresh);
}

// Asks for a key once and does not wait; wait_for_key_or_timeout calls it after the key event has
// fired.
efi_status_t con_in_read_key_stroke(void* con_in, EFI_INPUT_KEY* key)
{
    return firmware_call<efi_read_key_stroke_t, EFI_SIMPLE_TEXT_INPUT_PROTOCOL>(
        con_in, EFI_FIELD(ReadKeyStroke), con_in, key);
}

efi_status_t apple_properties_read_all(void* protocol, void* buffer, uint32_t* size)
{
    // `size` must not go through efi_clear_high_half: it points to four bytes, and the helper
    // would overwrite the four after them.
    return firmware_call<apple_properties_read_all_t, apple_properties_protocol>(
        protocol, EFI_FIELD(read_all), protocol, buffer, size);
}

// ---- memory attributes ---------------------------------------------------------

efi_status_t memattr_get_attributes(void* memattr, uint64_t base, uint64_t length,
                                    uint64_t* attributes)
{
    // *attributes is a UINT64 in both layouts.
    return firmware_call<efi_get_memory_attributes_t, EFI_MEMORY_ATTRIBUTE_PROTOCOL>(
        memattr, EFI_FIELD(GetMemoryAttributes), memattr, efi_arg64{base}, efi_arg64{length},
        attributes);
}

// Base, length and attributes are UINT64 by value, so each is wrapped in efi_arg64 and split in
// mixed mode: 1 + 2 + 2 + 2 = 7 slots. Passed as plain uint64_t, they would still compile but be
// cut to 32 bits each, and the later arguments would shift.
efi_status_t memattr_set_attributes(void* memattr, uint64_t base, uint64_t length,
                                    uint64_t attributes)
{
    return firmware_call<efi_update_memory_attributes_t, EFI_MEMORY_ATTRIBUTE_PROTOCOL>(
        memattr, EFI_FIELD(SetMemoryAttributes), memattr, efi_arg64{base}, efi_arg64{length},
        efi_arg64{attributes});
}

efi_status_t memattr_clear_attributes(void* memattr, uint64_t base, uint64_t length,
                                      uint64_t attributes)
{
    return firmware_call<efi_update_memory_attributes_t, EFI_MEMORY_ATTRIBUTE_PROTOCOL>(
        memattr, EFI_FIELD(ClearMemoryAttributes), memattr, efi_arg64{base}, efi_arg64{length},
        efi_arg64{attributes});
}

// ---- DXE services ------------------------------------------------------------------

efi_status_t dxe_get_memory_space_descriptor(const void* dxe, uint64_t base, void* descriptor)
{
    // Members of the DXE table, unlike protocol members, do not take the table itself as first
    // argument; `dxe` serves only to find the function address.
    return firmware_call<efi_get_memory_space_descriptor_t, EFI_DXE_SERVICES>(
        dxe, EFI_FIELD(GetMemorySpaceDescriptor), efi_arg64{base}, descriptor);
}

efi_status_t dxe_set_memory_space_attributes(const void* dxe, uint64_t base, uint64_t length,
                                             uint64_t attributes)
{
    // Three split values and no table pointer make six slots in mixed mode.
    return firmware_call<efi_set_memory_space_attributes_t, EFI_DXE_SERVICES>(
        dxe, EFI_FIELD(SetMemorySpaceAttributes), efi_arg64{base}, efi_arg64{length},
        efi_arg64{attributes});
}
