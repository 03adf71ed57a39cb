// Stand-ins for stub routines that have not landed yet (see stub_pending.h).
// Each is weak: the real definition replaces it, and the change that lands it
// deletes the stand-in here.
#include "boot/pending/stub_pending.h"

#include "boot/efistub/fwcall.h"

#define PENDING __attribute__((weak))

// No graphics mode is requested.
PENDING void parse_efifb_options(const char*) {}

// As without a TCG2 protocol: nothing measured.
PENDING efi_status_t tpm_log_tagged_event(uint64_t, uint64_t, uint32_t)
{
    return EFI_UNSUPPORTED;
}

// Not an SEV guest as far as this build knows.
extern "C" PENDING uint64_t read_sev_status() { return 0; }
extern "C" PENDING uint64_t snp_unsupported_features(uint64_t) { return 0; }

// As when no TCG2 protocol exists.
PENDING void save_tpm_event_log() {}

// ---- memory routines ----------------------------------------------------------

// The firmware's paging depth stays.
PENDING efi_status_t efi_setup_5level_paging() { return EFI_SUCCESS; }
PENDING void efi_switch_paging_depth() {}

// Not random: an aligned place inside the highest free range below
// alloc_max the firmware gives, found by over-allocating once.
PENDING efi_status_t alloc_random_slot(uint64_t size, uint64_t align, uint64_t* addr, uint32_t,
                                       efi_memory_type memory_type, uint64_t alloc_min,
                                       uint64_t alloc_max)
{
    const uint64_t pages = (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
    uint64_t base = alloc_max;
    efi_status_t status =
        bs_allocate_pages(AllocateMaxAddress, memory_type, pages + align / EFI_PAGE_SIZE, &base);
    if (status != EFI_SUCCESS)
        return status;
    bs_free_pages(base, pages + align / EFI_PAGE_SIZE);
    uint64_t aligned = (base + align - 1) & ~(align - 1);
    if (aligned < alloc_min)
        return EFI_OUT_OF_RESOURCES;
    status = bs_allocate_pages(AllocateAddress, memory_type, pages, &aligned);
    if (status == EFI_SUCCESS)
        *addr = aligned;
    return status;
}

PENDING void release_pages(uint64_t size, uint64_t addr)
{
    bs_free_pages(addr, (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE);
}

// Firmware without the memory-attribute protocol leaves pages executable.
PENDING efi_status_t make_range_executable(uint64_t, uint64_t) { return EFI_SUCCESS; }

PENDING setup_data* e820_extension;
PENDING uint64_t e820_extension_size;

// The final map, fetched once, handed over through efi_info.
PENDING efi_status_t exit_boot(boot_params* bp, efi_handle_t image_handle)
{
    uint64_t size = 0, key = 0, desc_size = 0;
    uint32_t version = 0;
    bs_get_memory_map(&size, nullptr, &key, &desc_size, &version);
    size += 8 * desc_size;
    void* map = nullptr;
    efi_status_t status = bs_allocate_pool(EfiLoaderData, size, &map);
    if (status != EFI_SUCCESS)
        return status;
    status = bs_get_memory_map(&size, map, &key, &desc_size, &version);
    if (status != EFI_SUCCESS)
        return status;
    efi_info& info = bp->efi_info;
    info.efi_loader_signature = firmware_native_64 ? EFI64_LOADER_SIGNATURE : EFI32_LOADER_SIGNATURE;
    info.efi_systab = (uint32_t)(uintptr_t)firmware_systab;
    info.efi_systab_hi = (uint32_t)((uint64_t)(uintptr_t)firmware_systab >> 32);
    info.efi_memdesc_size = (uint32_t)desc_size;
    info.efi_memdesc_version = version;
    info.efi_memmap = (uint32_t)(uintptr_t)map;
    info.efi_memmap_hi = (uint32_t)((uint64_t)(uintptr_t)map >> 32);
    info.efi_memmap_size = (uint32_t)size;
    return bs_exit_boot_services(image_handle, key);
}

PENDING efi_status_t convert_memory_map_to_e820(boot_params*, setup_data*, uint64_t)
{
    return EFI_SUCCESS;
}

// ---- later stub routines ------------------------------------------------------------

// Nothing loaded.
PENDING efi_status_t load_initrd_image(const void*, uint64_t, uint64_t, kavro_efi_initrd**)
{
    return EFI_SUCCESS;
}

PENDING efi_status_t select_graphics_mode(screen_info*, const efi_guid_t*, uint64_t)
{
    return EFI_NOT_FOUND;
}
PENDING void uga_fallback(screen_info*) {}
PENDING void attach_pci_option_roms(boot_params*) {}
PENDING void attach_apple_properties(boot_params*) {}
