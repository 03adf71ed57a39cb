// Typed wrappers (see fwcall.h) of the device and memory-protection members
// the stub calls: the PCI I/O protocol, graphics output, UGA draw, key input,
// device properties, the memory-attribute protocol and the
// DXE services' memory-space members. Each takes the protocol or table it
// calls, read in the layout firmware_native_64 selects.
#pragma once

#include <stdint.h>

#include "boot/efistub/efi_protocols.h"
#include "boot/efistub/efi_types.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

// ---- PCI I/O -------------------------------------------------------------------

// Pci.Read and Pci.Write of `count` units of `width` at configuration offset
// `offset`.
efi_status_t pci_io_config_read(void* pci_io, efi_pci_io_width width, uint32_t offset,
                                uint64_t count, void* buffer);
efi_status_t pci_io_config_write(void* pci_io, efi_pci_io_width width, uint32_t offset,
                                 uint64_t count, void* buffer);
// GetLocation; the four values are UINTN wide for the firmware.
efi_status_t pci_io_get_location(void* pci_io, uint64_t* segment, uint64_t* bus,
                                 uint64_t* device, uint64_t* function);

// ---- graphics, key input and device properties -------------------------------------

// QueryMode of a GOP; *info is a pool block of the firmware's the caller frees.
efi_status_t gop_query_mode(void* gop, uint32_t mode, uint64_t* size_of_info, void** info);
efi_status_t gop_set_mode(void* gop, uint32_t mode);
// The GOP's Mode record, read in the firmware's layout.
const void* gop_mode_of(const void* gop);
efi_status_t uga_get_mode(void* uga, uint32_t* width, uint32_t* height, uint32_t* depth,
                          uint32_t* refresh);
efi_status_t con_in_read_key_stroke(void* con_in, EFI_INPUT_KEY* key);
// read_all of the device-properties protocol; *size is a u32 in both layouts.
efi_status_t apple_properties_read_all(void* protocol, void* buffer, uint32_t* size);

// ---- memory attributes ---------------------------------------------------------

efi_status_t memattr_get_attributes(void* memattr, uint64_t base, uint64_t length,
                                    uint64_t* attributes);
efi_status_t memattr_set_attributes(void* memattr, uint64_t base, uint64_t length,
                                    uint64_t attributes);
efi_status_t memattr_clear_attributes(void* memattr, uint64_t base, uint64_t length,
                                      uint64_t attributes);

// ---- DXE services ------------------------------------------------------------------

// `descriptor` receives an EFI_GCD_MEMORY_SPACE_DESCRIPTOR in the firmware's
// layout.
efi_status_t dxe_get_memory_space_descriptor(const void* dxe, uint64_t base, void* descriptor);
efi_status_t dxe_set_memory_space_attributes(const void* dxe, uint64_t base, uint64_t length,
                                             uint64_t attributes);

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
