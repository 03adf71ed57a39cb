// UEFI configuration tables reached through the boot parameters.
#include "boot/placement/fwtables.h"

#include <stddef.h>

#include "boot/extract/canonical.h"
#include "boot/extract/string.h"
#include "boot/phys_mem.h"
#include "boot/setup_data_walk.h"

efi_firmware_kind boot_efi_kind(const boot_params* bp)
{
    // The signature is four ASCII bytes, compared as text.
    const char* sig = reinterpret_cast<const char*>(bp) + offsetof(boot_params, efi_info) +
                      offsetof(efi_info, efi_loader_signature);
    if (strncmp(sig, "EL64", 4) == 0)
        return EFI_FIRMWARE_64BIT;
    if (strncmp(sig, "EL32", 4) == 0)
        return EFI_FIRMWARE_32BIT;
    return EFI_FIRMWARE_NONE;
}

uint64_t boot_efi_systab(const boot_params* bp)
{
    return (uint64_t)bp->efi_info.efi_systab_hi << 32 | bp->efi_info.efi_systab;
}

// The `tables` field of the first SETUP_DATA_EFI node, 0 without one. A
// chain that loops has been walked whole when the loop shows, so it holds no
// such node either; the walk ends there without a stop, because the SEV blob
// lookup reads these tables before anything can print (the extraction stops
// over the loop once its console is up; the stub refuses it before leaving
// boot services).
static uint64_t setup_data_efi_tables(const boot_params* bp)
{
    for (setup_data_walk walk = setup_data_walk_from(bp->hdr.setup_data); walk.node;
         setup_data_walk_next(walk)) {
        const uint64_t pa = walk.node;
        require_canonical(pa, sizeof(setup_data), "setup_data");
        if (phys_read32(pa + offsetof(setup_data, type)) == SETUP_DATA_EFI) {
            require_canonical(pa, sizeof(setup_data) + sizeof(efi_setup_data), "setup_data");
            return phys_read64(pa + offsetof(setup_data, data) + offsetof(efi_setup_data, tables));
        }
    }
    return 0;
}

int boot_params_config_tables(const boot_params* bp, uint64_t* out_address, uint32_t* out_count)
{
    if (!out_address || !out_count)
        return EFI_TABLES_EINVAL;
    uint64_t systab = boot_efi_systab(bp);
    if (systab == 0)
        return EFI_TABLES_EINVAL;

    switch (boot_efi_kind(bp)) {
    case EFI_FIRMWARE_64BIT: {
        require_canonical(systab, EFI_SYSTAB64_TABLES + 8, "the EFI system table");
        uint64_t tables = setup_data_efi_tables(bp);
        if (tables == 0)
            tables = phys_read64(systab + EFI_SYSTAB64_TABLES);
        *out_address = tables;
        *out_count = (uint32_t)phys_read64(systab + EFI_SYSTAB64_NR_TABLES);
        return 0;
    }
    case EFI_FIRMWARE_32BIT:
        *out_address = phys_read32(systab + EFI_SYSTAB32_TABLES);
        *out_count = phys_read32(systab + EFI_SYSTAB32_NR_TABLES);
        return 0;
    default:
        return EFI_TABLES_EINVAL;
    }
}

uint64_t find_vendor_table_in(const boot_params* bp, uint64_t table_address, uint32_t count,
                              const uint8_t guid[EFI_GUID_SIZE])
{
    efi_firmware_kind kind = boot_efi_kind(bp);
    if (kind == EFI_FIRMWARE_NONE || count == 0)
        return 0;

    uint32_t row_size = kind == EFI_FIRMWARE_64BIT ? EFI_CONFIG_ROW64_SIZE : EFI_CONFIG_ROW32_SIZE;
    require_canonical(table_address, (uint64_t)count * row_size, "the EFI configuration tables");
    for (uint32_t i = 0; i < count; i++) {
        uint64_t row = table_address + (uint64_t)i * row_size;
        if (memcmp(phys_ptr<const uint8_t>(row, EFI_GUID_SIZE), guid, EFI_GUID_SIZE) != 0)
            continue;
        if (kind == EFI_FIRMWARE_64BIT)
            return phys_read64(row + EFI_GUID_SIZE);
        return phys_read32(row + EFI_GUID_SIZE);
    }
    return 0;
}
