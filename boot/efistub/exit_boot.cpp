// Leaving boot services and the E820 conversion (see exit_boot.h).
#include "boot/efistub/exit_boot.h"

#include "boot/coco/unaccepted.h"
#include "boot/coco/unaccepted_efi.h"
#include "boot/efistub/fwcall.h"
#include "boot/efistub/globals.h"
#include "boot/efistub/memory.h"
#include "boot/efistub/pci_dma.h"
#include "boot/efistub/settings.h"
#include "boot/extract/diag.h"
#include "boot/setup_data_walk.h"

namespace {

constexpr uint32_t E820_ROW_SIZE = sizeof(boot_e820_entry);
constexpr uint32_t SETUP_DATA_HEADER_SIZE = sizeof(setup_data);
// A type no UEFI descriptor maps to: such descriptors produce no row.
constexpr uint32_t E820_NO_ROW = 0;

uint32_t e820_type_of(const EFI_MEMORY_DESCRIPTOR* d)
{
    switch (d->Type) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
        if (soft_reserve_enabled() && (d->Attribute & EFI_MEMORY_SP))
            return E820_TYPE_SOFT_RESERVED;
        return E820_TYPE_RAM;
    case EfiUnacceptedMemoryType:
        return E820_TYPE_RAM;
    case EfiACPIReclaimMemory:
        return E820_TYPE_ACPI;
    case EfiACPIMemoryNVS:
        return E820_TYPE_NVS;
    case EfiUnusableMemory:
        return E820_TYPE_UNUSABLE;
    case EfiPersistentMemory:
        return E820_TYPE_PMEM;
    case EfiReservedMemoryType:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiMemoryMappedIO:
    case EfiMemoryMappedIOPortSpace:
    case EfiPalCode:
        return E820_TYPE_RESERVED;
    default:
        return E820_NO_ROW;
    }
}

uint64_t join(uint32_t low, uint32_t high)
{
    return (uint64_t)high << 32 | low;
}

} // namespace

// Appends a node at the end of the setup_data chain (after the nodes of
// option ROMs and device properties added before). A chain that loops has no
// end to append at: the node stays out and the chain as it was. The main
// sequence refuses such a chain before it appends anything, so this is only
// the walk's own way out.
void append_setup_data(boot_params* bp, setup_data* node)
{
    uint64_t address = (uint64_t)(uintptr_t)node;
    if (bp->hdr.setup_data == 0) {
        bp->hdr.setup_data = address;
        return;
    }
    setup_data_walk walk = setup_data_walk_from(bp->hdr.setup_data);
    uint64_t last;
    do {
        last = walk.node;
        setup_data_walk_next(walk);
    } while (walk.node);
    if (!walk.looped)
        static_cast<setup_data*>(efi_pointer(last))->next = address;
}

efi_status_t fill_efi_info(boot_memory_map* map, exit_boot_context* context)
{
    efi_info* efi = context->efi;
    uint64_t systab = (uint64_t)(uintptr_t)firmware_systab;
    uint64_t descriptors = (uint64_t)(uintptr_t)map->map;
    efi->efi_loader_signature =
        firmware_native_64 ? EFI64_LOADER_SIGNATURE : EFI32_LOADER_SIGNATURE;
    efi->efi_systab = (uint32_t)systab;
    efi->efi_systab_hi = (uint32_t)(systab >> 32);
    efi->efi_memdesc_size = (uint32_t)map->desc_size;
    efi->efi_memdesc_version = map->desc_ver;
    efi->efi_memmap = (uint32_t)descriptors;
    efi->efi_memmap_hi = (uint32_t)(descriptors >> 32);
    efi->efi_memmap_size = (uint32_t)map->map_size;
    return EFI_SUCCESS;
}

efi_status_t exit_boot_with_retry(efi_handle_t image_handle, exit_boot_context* context,
                                  exit_boot_callback callback)
{
    if (stub_disable_pci_dma)
        disable_pci_bus_masters();

    boot_memory_map* map = nullptr;
    efi_status_t status = fetch_memory_map(&map, true);
    if (status != EFI_SUCCESS)
        return status;
    status = callback(map, context);
    if (status != EFI_SUCCESS)
        return status;

    status = bs_exit_boot_services(image_handle, map->map_key);
    if (status != EFI_INVALID_PARAMETER)
        return status;

    // The map changed since it was fetched (the firmware may still allocate
    // until boot services are gone). Only memory-map calls may come between
    // the two ExitBootServices calls, so the same record is refilled.
    status = refill_memory_map(map);
    if (status != EFI_SUCCESS)
        return status;
    status = callback(map, context);
    if (status != EFI_SUCCESS)
        return status;
    return bs_exit_boot_services(image_handle, map->map_key);
}

efi_status_t exit_boot(boot_params* bp, efi_handle_t image_handle, e820_extension* extension)
{
    exit_boot_context context = {bp, &bp->efi_info};
    extension->node = nullptr;
    extension->size = 0;

    boot_memory_map* map = nullptr;
    efi_status_t status = fetch_memory_map(&map, false);
    if (status != EFI_SUCCESS)
        return status;

    // The page holds 128 rows; the final map may have up to 8 descriptors
    // more than this one (the slack of every fetch), which the extension
    // covers.
    uint64_t n = memory_map_entries(map);
    if (n > E820_EXTENSION_THRESHOLD) {
        uint32_t size = (uint32_t)((n - E820_EXTENSION_THRESHOLD) * E820_ROW_SIZE +
                                   SETUP_DATA_HEADER_SIZE);
        void* node = nullptr;
        status = bs_allocate_pool(EfiLoaderData, size, &node);
        if (status != EFI_SUCCESS) {
            bs_free_pool(map);
            return status;
        }
        extension->node = static_cast<setup_data*>(node);
        extension->size = size;
    }

    status = build_unaccepted_table(n, map);
    bs_free_pool(map);
    if (status != EFI_SUCCESS)
        return status;

    return exit_boot_with_retry(image_handle, &context, fill_efi_info);
}

efi_status_t convert_memory_map_to_e820(boot_params* bp, setup_data* extension,
                                        uint32_t extension_size)
{
    const efi_info& efi = bp->efi_info;
    uint64_t n = memory_map_entries(efi.efi_memmap_size, efi.efi_memdesc_size);
    uint64_t descriptors = join(efi.efi_memmap, efi.efi_memmap_hi);
    uint64_t extension_rows =
        extension && extension_size > SETUP_DATA_HEADER_SIZE
            ? (extension_size - SETUP_DATA_HEADER_SIZE) / E820_ROW_SIZE
            : 0;

    efi_status_t status = EFI_SUCCESS;
    uint64_t count = 0;
    boot_e820_entry* out = bp->e820_table;
    boot_e820_entry* previous = nullptr;
    for (uint64_t i = 0; i < n; i++) {
        const EFI_MEMORY_DESCRIPTOR* d = static_cast<const EFI_MEMORY_DESCRIPTOR*>(
            efi_pointer(descriptors + i * efi.efi_memdesc_size));
        uint32_t type = e820_type_of(d);
        if (type == E820_NO_ROW)
            continue;
        uint64_t start = d->PhysicalStart;
        uint64_t size = d->NumberOfPages * EFI_PAGE_SIZE;
        if (d->Type == EfiUnacceptedMemoryType) {
            // Nobody can accept memory that runs past the top of memory, and
            // the kernel proper must not be told to use it. The snapshot had
            // no such descriptor (build_unaccepted_table refused it), but the
            // final map may differ; with boot services gone the boot stops,
            // before any row for it is written or merged.
            uint64_t end;
            if (!efi_descriptor_end(*d, &end))
                boot_fatal_fmt(UNACCEPTED_PAST_TOP_FMT, (unsigned long)start,
                               (unsigned long)d->NumberOfPages);
            mark_unaccepted_range(start, end);
        }

        if (previous && previous->type == type && previous->addr + previous->size == start) {
            previous->size += size;
            continue;
        }
        if (count == E820_MAX_ENTRIES_PAGE && extension_rows)
            out = reinterpret_cast<boot_e820_entry*>(extension->data);
        // Out of rows with boot services gone: nothing can be reported and
        // nothing undone. What is written stays and the rest is dropped, which
        // loses only memory the kernel would have used; a row left out is never
        // taken for RAM.
        if (count == E820_MAX_ENTRIES_PAGE + extension_rows) {
            status = EFI_BUFFER_TOO_SMALL;
            break;
        }
        out->addr = start;
        out->size = size;
        out->type = type;
        previous = out;
        out++;
        count++;
    }

    if (count > E820_MAX_ENTRIES_PAGE) {
        extension->next = 0;
        extension->type = SETUP_DATA_E820_EXTENSION;
        extension->len = (uint32_t)((count - E820_MAX_ENTRIES_PAGE) * E820_ROW_SIZE);
        append_setup_data(bp, extension);
        count = E820_MAX_ENTRIES_PAGE;
    }
    bp->e820_entries = (uint8_t)count;
    return status;
}
