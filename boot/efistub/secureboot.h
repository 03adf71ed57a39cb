// Secure Boot state for the boot-parameter page's `secure_boot` byte, from
// the firmware variables "SecureBoot", "SetupMode" and "MokSBStateRT".
#pragma once

#include <stdint.h>

#include "boot/efistub/efi_types.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

enum efi_secureboot_mode : uint8_t {
    efi_secureboot_mode_unset = 0, // nobody asked yet
    efi_secureboot_mode_unknown = 1,
    efi_secureboot_mode_disabled = 2,
    efi_secureboot_mode_enabled = 3,
};

// GetVariable of the runtime services. *data_size: in, the buffer's size;
// out, the value's size. attributes may be null.
efi_status_t get_firmware_variable(const char16_t* name, const efi_guid_t* vendor,
                                   uint32_t* attributes, uint64_t* data_size, void* data);

// Never efi_secureboot_mode_unset. Prints "UEFI Secure Boot is enabled." when
// it is, and an error when "SecureBoot" cannot be read for another reason
// than its absence.
efi_secureboot_mode query_secure_boot();

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
