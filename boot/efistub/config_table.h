// Firmware configuration tables by GUID.
#pragma once

#include "boot/efistub/efi_types.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

// The VendorTable of the first row of firmware_systab's configuration table
// whose VendorGuid equals `guid` (a 32-bit pointer zero-extended), else null.
void* find_config_table(efi_guid_t guid);

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
