// Memory-map snapshots, page allocation and the random slot (see memory.h).
#include "boot/efistub/memory.h"

#include "boot/efistub/fwcall.h"
#include "boot/efistub/settings.h"

namespace {

constexpr uint64_t PAGE_MASK = EFI_PAGE_SIZE - 1;
constexpr uint64_t FOUR_GIB_LIMIT = 0xffffffffull;
// Room for descriptors the firmware adds between the sizing probe and the
// real call (the pool allocation itself may split one).
constexpr uint64_t MAP_SLACK_DESCRIPTORS = 8;

// Pages covering `size` bytes, without wrapping for sizes near 2^64.
uint64_t pages_for(uint64_t size)
{
    return (size >> 12) + ((size & PAGE_MASK) != 0);
}

// Aligned slots of `size` bytes the descriptor offers within
// [alloc_min, alloc_max], and the first of them in *first. Only conventional
// memory counts, and specific-purpose memory only when soft reservation is
// off. A descriptor with no pages, or one that runs past the end of the
// address space, offers none: its end cannot be trusted.
uint64_t slots_in(const EFI_MEMORY_DESCRIPTOR* d, uint64_t size, uint64_t align, unsigned shift,
                  uint64_t alloc_min, uint64_t alloc_max, uint64_t* first)
{
    if (d->Type != EfiConventionalMemory)
        return 0;
    if (soft_reserve_enabled() && (d->Attribute & EFI_MEMORY_SP))
        return 0;
    uint64_t bytes, end;
    if (d->NumberOfPages == 0 || __builtin_mul_overflow(d->NumberOfPages, EFI_PAGE_SIZE, &bytes) ||
        __builtin_add_overflow(d->PhysicalStart, bytes - 1, &end))
        return 0;

    uint64_t region_end = end < alloc_max ? end : alloc_max;
    if (size > region_end)
        return 0;
    uint64_t low = d->PhysicalStart > alloc_min ? d->PhysicalStart : alloc_min;
    uint64_t rounded;
    if (__builtin_add_overflow(low, align - 1, &rounded))
        return 0;
    uint64_t lowest = rounded & ~(align - 1);
    uint64_t highest = (region_end - size + 1) & ~(align - 1);
    if (lowest > highest)
        return 0;
    *first = lowest;
    return ((highest - lowest) >> shift) + 1;
}

} // namespace

uint64_t memory_map_entries(uint64_t map_size, uint64_t desc_size)
{
    if (desc_size < sizeof(EFI_MEMORY_DESCRIPTOR))
        return 0;
    return map_size / desc_size;
}

uint64_t memory_map_entries(const boot_memory_map* map)
{
    return memory_map_entries(map->map_size, map->desc_size);
}

efi_status_t fetch_memory_map(boot_memory_map** map, bool install)
{
    efi_memory_type pool_type = install ? EfiACPIReclaimMemory : EfiLoaderData;

    uint64_t size = 0, key = 0, desc_size = 0;
    uint32_t desc_ver = 0;
    efi_status_t status = bs_get_memory_map(&size, nullptr, &key, &desc_size, &desc_ver);
    if (status != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;

    uint64_t capacity = size + MAP_SLACK_DESCRIPTORS * desc_size;
    void* block = nullptr;
    status = bs_allocate_pool(pool_type, sizeof(boot_memory_map) + capacity, &block);
    if (status != EFI_SUCCESS)
        return status;
    boot_memory_map* m = static_cast<boot_memory_map*>(block);

    if (install) {
        status = bs_install_configuration_table(&BOOT_MEMORY_MAP_TABLE_GUID, m);
        if (status != EFI_SUCCESS) {
            bs_free_pool(m);
            return status;
        }
    }

    m->buff_size = capacity;
    status = refill_memory_map(m);
    if (status != EFI_SUCCESS) {
        if (install)
            bs_install_configuration_table(&BOOT_MEMORY_MAP_TABLE_GUID, nullptr);
        bs_free_pool(m);
        return status;
    }
    *map = m;
    return EFI_SUCCESS;
}

efi_status_t refill_memory_map(boot_memory_map* map)
{
    map->map_size = map->buff_size;
    map->map_key = 0;
    map->desc_size = 0;
    map->desc_ver = 0;
    efi_status_t status = bs_get_memory_map(&map->map_size, map->map, &map->map_key,
                                            &map->desc_size, &map->desc_ver);
    // The firmware cannot have written more than the buffer holds: a larger
    // size would have every reader of the map walk past the snapshot.
    if (status == EFI_SUCCESS && map->map_size > map->buff_size)
        return EFI_BUFFER_TOO_SMALL;
    return status;
}

efi_status_t allocate_pages_below(uint64_t size, uint64_t* addr, uint64_t max)
{
    uint64_t limit = max;
    if (!firmware_native_64 && limit > FOUR_GIB_LIMIT)
        limit = FOUR_GIB_LIMIT;
    // Wraps on purpose: all-ones stays all-ones, and 0 becomes all-ones too.
    uint64_t top = ((limit + 1) & ~PAGE_MASK) - 1;
    efi_status_t status =
        bs_allocate_pages(AllocateMaxAddress, EfiLoaderData, pages_for(size), &top);
    if (status == EFI_SUCCESS)
        *addr = top;
    return status;
}

void release_pages(uint64_t size, uint64_t addr)
{
    if (size == 0)
        return;
    bs_free_pages(addr, pages_for(size));
}

efi_status_t alloc_random_slot(uint64_t size, uint64_t align, uint64_t* addr,
                               uint32_t random_seed, efi_memory_type memory_type,
                               uint64_t alloc_min, uint64_t alloc_max)
{
    // A size that does not round up to whole pages fits nowhere.
    if (size > ~PAGE_MASK)
        return EFI_OUT_OF_RESOURCES;

    boot_memory_map* map = nullptr;
    efi_status_t status = fetch_memory_map(&map, false);
    if (status != EFI_SUCCESS)
        return status;

    if (align < EFI_PAGE_SIZE)
        align = EFI_PAGE_SIZE;
    unsigned shift = (unsigned)__builtin_ctzll(align);
    size = (size + PAGE_MASK) & ~PAGE_MASK;

    // First pass: the slot count of every descriptor, kept in its
    // VirtualStart (the snapshot is private).
    uint64_t n = memory_map_entries(map);
    uint64_t total = 0, total_mirrored = 0;
    for (uint64_t i = 0; i < n; i++) {
        EFI_MEMORY_DESCRIPTOR* d = memory_map_entry(map, i);
        uint64_t first = 0;
        uint64_t count = slots_in(d, size, align, shift, alloc_min, alloc_max, &first);
        d->VirtualStart = count;
        total += count;
        if (d->Attribute & EFI_MEMORY_MORE_RELIABLE)
            total_mirrored += count;
    }
    bool mirrored_only = total_mirrored != 0;
    if (mirrored_only)
        total = total_mirrored;

    // The full product: with page alignment over more than 16 TiB the slot
    // count no longer fits 32 bits, and every slot must stay reachable.
    uint64_t target = (uint64_t)(((unsigned __int128)total * random_seed) >> 32);

    status = EFI_OUT_OF_RESOURCES;
    for (uint64_t i = 0; i < n; i++) {
        EFI_MEMORY_DESCRIPTOR* d = memory_map_entry(map, i);
        if (mirrored_only && !(d->Attribute & EFI_MEMORY_MORE_RELIABLE))
            continue;
        uint64_t count = d->VirtualStart;
        if (target >= count) {
            target -= count;
            continue;
        }
        uint64_t first = 0;
        slots_in(d, size, align, shift, alloc_min, alloc_max, &first);
        uint64_t chosen = first + (target << shift);
        status = bs_allocate_pages(AllocateAddress, memory_type, size / EFI_PAGE_SIZE, &chosen);
        if (status == EFI_SUCCESS)
            *addr = chosen;
        break;
    }

    bs_free_pool(map);
    return status;
}
