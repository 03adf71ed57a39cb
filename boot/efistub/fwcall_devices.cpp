// Typed wrappers of the PCI I/O, memory-attribute and DXE services members
// (see fwcall_devices.h).
#include "boot/efistub/fwcall_devices.h"

#include "boot/efistub/fwcall.h"

// ---- PCI I/O -------------------------------------------------------------------

efi_status_t pci_io_config_read(void* pci_io, efi_pci_io_width width, uint32_t offset,
                                uint64_t count, void* buffer)
{
    return firmware_call<efi_pci_io_config_t, EFI_PCI_IO_PROTOCOL>(
        pci_io, EFI_FIELD(Pci.Read), pci_io, width, offset, count, buffer);
}

efi_status_t pci_io_config_write(void* pci_io, efi_pci_io_width width, uint32_t offset,
                                 uint64_t count, void* buffer)
{
    return firmware_call<efi_pci_io_config_t, EFI_PCI_IO_PROTOCOL>(
        pci_io, EFI_FIELD(Pci.Write), pci_io, width, offset, count, buffer);
}

efi_status_t pci_io_get_location(void* pci_io, uint64_t* segment, uint64_t* bus,
                                 uint64_t* device, uint64_t* function)
{
    if (!firmware_native_64) {
        efi_clear_high_half(segment);
        efi_clear_high_half(bus);
        efi_clear_high_half(device);
        efi_clear_high_half(function);
    }
    return firmware_call<efi_pci_io_get_location_t, EFI_PCI_IO_PROTOCOL>(
        pci_io, EFI_FIELD(GetLocation), pci_io, segment, bus, device, function);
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
    return firmware_call<efi_get_memory_space_descriptor_t, EFI_DXE_SERVICES>(
        dxe, EFI_FIELD(GetMemorySpaceDescriptor), efi_arg64{base}, descriptor);
}

efi_status_t dxe_set_memory_space_attributes(const void* dxe, uint64_t base, uint64_t length,
                                             uint64_t attributes)
{
    return firmware_call<efi_set_memory_space_attributes_t, EFI_DXE_SERVICES>(
        dxe, EFI_FIELD(SetMemorySpaceAttributes), efi_arg64{base}, efi_arg64{length},
        efi_arg64{attributes});
}
