// UEFI configuration tables reached through the boot parameters.
//
// On the boot-protocol roads boot services are gone, but a UEFI-aware loader
// (or the image's own stub) leaves the firmware's system-table address in
// efi_info. Readers of configuration tables (the ACPI root pointer, the
// confidential-computing blob, the unaccepted-memory table) find them here.
// Every address is physical.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/errors.h"

enum efi_firmware_kind : int {
    EFI_FIRMWARE_64BIT = 0,
    EFI_FIRMWARE_32BIT = 1,
    EFI_FIRMWARE_NONE = 2,
};

// EFI_SYSTEM_TABLE fields read: NumberOfTableEntries and ConfigurationTable.
constexpr uint32_t EFI_SYSTAB64_NR_TABLES = 0x68;
constexpr uint32_t EFI_SYSTAB64_TABLES = 0x70;
constexpr uint32_t EFI_SYSTAB32_NR_TABLES = 0x40;
constexpr uint32_t EFI_SYSTAB32_TABLES = 0x44;

// EFI_CONFIGURATION_TABLE rows: a 16-byte vendor GUID, then the table address.
constexpr uint32_t EFI_CONFIG_ROW64_SIZE = 24;
constexpr uint32_t EFI_CONFIG_ROW32_SIZE = 20;
constexpr uint32_t EFI_GUID_SIZE = 16;

constexpr int EFI_TABLES_EINVAL = -BOOT_EINVAL;

// "EL64", then "EL32" (case-sensitive), else none.
efi_firmware_kind boot_efi_kind(const boot_params* bp);

// The system table's physical address as the loader recorded it, 0 for none.
uint64_t boot_efi_systab(const boot_params* bp);

// The configuration-table array and its length. 0 with both written, or -22
// (nothing written) for a null out pointer, no system table or no UEFI
// firmware. On 64-bit firmware the first SETUP_DATA_EFI node's `tables`
// replaces the system table's array when it is not 0.
int boot_params_config_tables(const boot_params* bp, uint64_t* out_address, uint32_t* out_count);

// The table address of the first row whose GUID matches, else 0.
uint64_t find_vendor_table_in(const boot_params* bp, uint64_t table_address, uint32_t count,
                              const uint8_t guid[EFI_GUID_SIZE]);
