// The stub's memory through the firmware: memory-map snapshots, pages below a
// limit, page release and the random placement of the kernel's pages. Used
// only while boot services are alive.
#pragma once

#include <stdint.h>

#include "boot/efistub/efi_types.h"
#include "boot/efistub/tables.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

// A snapshot of the firmware memory map in one pool block, with room for
// eight descriptors more than the firmware first reported. With `install` the
// block is EfiACPIReclaimMemory and published under BOOT_MEMORY_MAP_TABLE_GUID
// (the final map handed to the kernel proper); otherwise EfiLoaderData, owned
// by the caller, who frees it with FreePool. EFI_LOAD_ERROR when the sizing
// probe does not answer EFI_BUFFER_TOO_SMALL; EFI_BUFFER_TOO_SMALL for a map
// claimed larger than its buffer; else the failing firmware status, with
// nothing left allocated or installed.
efi_status_t fetch_memory_map(boot_memory_map** map, bool install);

// Fills a snapshot from GetMemoryMap again, into its own buffer (buff_size
// bytes). A size written back beyond the buffer gives EFI_BUFFER_TOO_SMALL.
efi_status_t refill_memory_map(boot_memory_map* map);

// Number of descriptors in a snapshot. A stride shorter than a descriptor
// (the firmware's answers are not trusted to be sane) counts as none.
uint64_t memory_map_entries(const boot_memory_map* map);
uint64_t memory_map_entries(uint64_t map_size, uint64_t desc_size);

// Descriptor i of a snapshot, stepping by the firmware's stride.
inline EFI_MEMORY_DESCRIPTOR* memory_map_entry(boot_memory_map* map, uint64_t i)
{
    return reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map->map + i * map->desc_size);
}

// Whole EfiLoaderData pages for `size` bytes, wherever the firmware chooses
// at or below `max` (0 or all-ones: no limit; in mixed mode never above
// 4 GiB). On success the base goes to *addr; on failure *addr is untouched.
efi_status_t allocate_pages_below(uint64_t size, uint64_t* addr, uint64_t max);

// Frees the whole pages covering `size` bytes at `addr`; nothing when size is
// 0. The firmware's answer is not examined.
void release_pages(uint64_t size, uint64_t addr);

// Allocates `size` bytes of pages of `memory_type` at an `align`-aligned
// address (align a power of two, at least a page) in conventional memory
// within [alloc_min, alloc_max], chosen uniformly among every such slot by
// `random_seed`. Specific-purpose memory takes part only when soft reservation
// is off; when any mirrored (more reliable) memory offers a slot, only
// mirrored memory does. EFI_OUT_OF_RESOURCES when there is no slot; the
// firmware's status when it refuses the chosen one (no second choice).
efi_status_t alloc_random_slot(uint64_t size, uint64_t align, uint64_t* addr,
                               uint32_t random_seed, efi_memory_type memory_type,
                               uint64_t alloc_min, uint64_t alloc_max);

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
