// Configuration-table lookup (see config_table.h).
#include "boot/efistub/config_table.h"

#include "boot/efistub/fwcall.h"
#include "boot/extract/string.h"

namespace {

// W is as wide as the firmware's pointers and sets the row stride: a 16-byte GUID plus the pointer
// makes 24 bytes for uint64_t and 20 for uint32_t, so the wrong W would misplace every row after
// the first.
template <class W>
void* find_in(const void* rows, uint32_t count, const efi_guid_t& guid)
{
    const EFI_CONFIGURATION_TABLE<W>* row = static_cast<const EFI_CONFIGURATION_TABLE<W>*>(rows);
    for (uint32_t i = 0; i < count; i++) {
        if (boot_memcmp(&row[i].VendorGuid, &guid, sizeof(guid)) == 0)
            return efi_pointer(row[i].VendorTable);
    }
    return nullptr;
}

} // namespace

void* find_config_table(efi_guid_t guid)
{
    // The array's address and its count are read again on each call, because installing a table
    // can change both.
    const void* rows =
        efi_pointer(efi_field<EFI_SYSTEM_TABLE>(firmware_systab, EFI_FIELD(ConfigurationTable)));
    uint32_t count = (uint32_t)efi_field<EFI_SYSTEM_TABLE>(firmware_systab,
                                                           EFI_FIELD(NumberOfTableEntries));
    if (firmware_native_64)
        return find_in<uint64_t>(rows, count, guid);
    return find_in<uint32_t>(rows, count, guid);
}
