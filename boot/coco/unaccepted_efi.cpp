// The unaccepted-memory table on the UEFI road: taken over from the firmware
// or built from the memory map while boot services are alive, so the marking
// after leaving them has a bitmap to write.
#include "boot/coco/unaccepted_efi.h"

#include "boot/efistub/config_table.h"
#include "boot/efistub/console.h"
#include "boot/efistub/fwcall.h"
#include "boot/extract/string.h"

namespace {

constexpr uint64_t UNIT = UNACCEPTED_UNIT_SIZE;

} // namespace

extern "C" efi_status_t build_unaccepted_table(uint64_t nr_desc, boot_memory_map* map)
{
    auto* fw_table = static_cast<efi_unaccepted_memory*>(find_config_table(UNACCEPTED_TABLE_EFI_GUID));
    if (fw_table != nullptr && !unaccepted_table_usable(fw_table)) {
        stub_print(STUB_ERR "%s", UNACCEPTED_EFI_BAD_VERSION_MSG);
        return EFI_UNSUPPORTED;
    }

    // The descriptors are scanned also when the firmware's table is used: a
    // range that runs past the top of memory is refused here, while the
    // firmware can still be told, whichever table would record it.
    uint64_t lowest = ~0ull, highest = 0;
    bool any = false;
    for (uint64_t i = 0; i < nr_desc; i++) {
        EFI_MEMORY_DESCRIPTOR d;
        memcpy(&d, map->map + i * map->desc_size, sizeof d);
        if (d.Type != EfiUnacceptedMemoryType)
            continue;
        uint64_t end;
        if (!efi_descriptor_end(d, &end)) {
            stub_print(STUB_ERR "ERROR: " UNACCEPTED_PAST_TOP_FMT, (unsigned long)d.PhysicalStart,
                       (unsigned long)d.NumberOfPages);
            return EFI_INVALID_PARAMETER;
        }
        any = true;
        lowest = d.PhysicalStart < lowest ? d.PhysicalStart : lowest;
        highest = end > highest ? end : highest;
    }
    if (fw_table != nullptr) {
        unaccepted_table = fw_table;
        return EFI_SUCCESS;
    }
    if (!any)
        return EFI_SUCCESS;

    // Units from base up to highest rounded up, counted without forming that
    // rounded top: from 0 into the last unit below 2^64 it would be 2^64.
    uint64_t base = lowest & ~(UNIT - 1);
    uint64_t units = (highest - base) / UNIT + ((highest - base) % UNIT != 0);
    uint64_t bitmap_bytes = (units + 7) / 8;
    // The bit routines write whole 64-bit words: the pool holds the bitmap
    // rounded up to a word, though `size` tells the bytes it needs.
    uint64_t words = (bitmap_bytes + 7) / 8;
    uint64_t pool_size = sizeof(efi_unaccepted_memory) + words * 8;

    efi_unaccepted_memory* table = nullptr;
    efi_status_t status =
        bs_allocate_pool(EfiACPIReclaimMemory, pool_size, reinterpret_cast<void**>(&table));
    if (status != EFI_SUCCESS) {
        stub_print(STUB_ERR "%s", UNACCEPTED_EFI_ALLOC_MSG);
        return status;
    }
    table->version = UNACCEPTED_TABLE_VERSION;
    table->unit_size = UNACCEPTED_UNIT_SIZE;
    table->phys_base = base;
    table->size = bitmap_bytes;
    memset(table->bitmap, 0, words * 8);

    status = bs_install_configuration_table(&UNACCEPTED_TABLE_EFI_GUID, table);
    if (status != EFI_SUCCESS) {
        bs_free_pool(table);
        stub_print(STUB_ERR "%s", UNACCEPTED_EFI_INSTALL_MSG);
        return status;
    }
    unaccepted_table = table;
    return EFI_SUCCESS;
}
