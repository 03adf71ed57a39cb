// Device information only the firmware holds, copied where the kernel reads
// it after boot services are gone: the UGA display size in screen_info, PCI
// option ROMs and the vendor device-properties blob as setup_data nodes.
// None of them can fail the boot.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/efistub/efi_types.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

// screen_info from the first UGA draw protocol that answers GetMode, unless a
// later one sits on a PCI device (that one wins).
void uga_fallback(screen_info* si);

// The handles of `protocol` in a pool buffer the caller frees, *count of
// them; null when there are none or they could not be listed (with `report`,
// a failing allocation prints the PCI handle-buffer message).
void* locate_protocol_handles(const efi_guid_t* protocol, uint64_t* count, bool report);

// One SETUP_DATA_PCI_ROM node per PCI device with an option ROM, in handle
// order, after the nodes already on the chain.
void attach_pci_option_roms(boot_params* bp);

// The firmware's device-properties blob as a SETUP_DATA_APPLE_PROPERTIES node.
void attach_apple_properties(boot_params* bp);

// A ROM node: the setup_data header, the device and a copy of the ROM.
struct __attribute__((packed)) pci_setup_rom {
    struct __attribute__((packed)) {
        uint64_t next;
        uint32_t type;
        uint32_t len;
    } data; // the setup_data header

    uint16_t vendor;
    uint16_t devid;
    uint8_t gap[4];
    uint64_t pcilen;
    uint64_t segment;
    uint64_t bus;
    uint64_t device;
    uint64_t function;
    uint8_t romdata[];
};
static_assert(__builtin_offsetof(pci_setup_rom, vendor) == 16);
static_assert(__builtin_offsetof(pci_setup_rom, pcilen) == 24);
static_assert(__builtin_offsetof(pci_setup_rom, function) == 56);
static_assert(__builtin_offsetof(pci_setup_rom, romdata) == 64);

constexpr uint64_t PCI_ROM_MAX_SIZE = 0x1000000;
// Reads of the properties blob before giving up on firmware whose blob keeps
// growing.
constexpr unsigned APPLE_PROPERTIES_MAX_READS = 4;

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
