// Secure Boot state (see secureboot.h).
#include "boot/efistub/secureboot.h"

#include "boot/efistub/console.h"
#include "boot/efistub/efi_protocols.h"
#include "boot/efistub/fwcall.h"

efi_status_t get_firmware_variable(const char16_t* name, const efi_guid_t* vendor,
                                   uint32_t* attributes, uint64_t* data_size, void* data)
{
    return rt_get_variable(name, vendor, attributes, data_size, data);
}

efi_secureboot_mode query_secure_boot()
{
    uint8_t secure_boot = 0;
    uint64_t size = sizeof(secure_boot);
    efi_status_t status =
        get_firmware_variable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &size, &secure_boot);
    if (status == EFI_NOT_FOUND)
        return efi_secureboot_mode_disabled;
    if (status != EFI_SUCCESS) {
        stub_print(STUB_ERR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return efi_secureboot_mode_unknown;
    }

    // A missing or unreadable "SetupMode" counts as 0.
    uint8_t setup_mode = 0;
    size = sizeof(setup_mode);
    get_firmware_variable(u"SetupMode", &EFI_GLOBAL_VARIABLE, nullptr, &size, &setup_mode);
    if (secure_boot == 0 || setup_mode == 1)
        return efi_secureboot_mode_disabled;

    // An earlier boot stage that switched its own verification off says so
    // in a volatile "MokSBStateRT" of 1; a stored one does not count.
    uint8_t moksb_state = 0;
    uint32_t attributes = 0;
    size = sizeof(moksb_state);
    status = get_firmware_variable(u"MokSBStateRT", &MOK_SB_STATE_VENDOR_GUID, &attributes, &size,
                                   &moksb_state);
    if (status == EFI_SUCCESS && !(attributes & EFI_VARIABLE_NON_VOLATILE) && moksb_state == 1)
        return efi_secureboot_mode_disabled;

    stub_print(STUB_INFO "UEFI Secure Boot is enabled.\n");
    return efi_secureboot_mode_enabled;
}
