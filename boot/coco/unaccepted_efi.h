// The unaccepted-memory table on the UEFI road: built or taken over while
// boot services are alive (the marking after leaving them is in
// unaccepted.h). Kept apart so the boot-protocol road needs no stub header.
#pragma once

#include <stdint.h>

#include "boot/coco/unaccepted.h"
#include "boot/efistub/efi_types.h"
#include "boot/efistub/tables.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

inline constexpr efi_guid_t UNACCEPTED_TABLE_EFI_GUID =
    __builtin_bit_cast(efi_guid_t, UNACCEPTED_TABLE_GUID);
static_assert(UNACCEPTED_TABLE_EFI_GUID.Data1 == 0xd5d1de3c);

// At error level on the stub's console.
constexpr const char UNACCEPTED_EFI_BAD_VERSION_MSG[] =
    "ERROR: Unknown version of unaccepted memory table\n";
constexpr const char UNACCEPTED_EFI_ALLOC_MSG[] =
    "ERROR: Failed to allocate unaccepted memory config table\n";
constexpr const char UNACCEPTED_EFI_INSTALL_MSG[] =
    "ERROR: Failed to install unaccepted memory config table!\n";

extern "C" {
// Before leaving boot services: takes over the firmware's table, or builds
// and installs one spanning every unaccepted descriptor among the first
// nr_desc of `map` (none: no table, success). A failure fails the exit.
efi_status_t build_unaccepted_table(uint32_t nr_desc, boot_memory_map* map);
}

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
