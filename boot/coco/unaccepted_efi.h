// The unaccepted-memory table on the UEFI road: built or taken over while
// boot services are alive (the marking after leaving them is in
// unaccepted.h). Kept apart so the boot-protocol road needs no stub header.
#pragma once

#include <stdint.h>

#include "boot/coco/unaccepted.h"
#include "boot/efistub/efi_types.h"
#include "boot/efistub/tables.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

inline constexpr efi_guid_t UNACCEPTED_TABLE_EFI_GUID =
    __builtin_bit_cast(efi_guid_t, UNACCEPTED_TABLE_GUID);
static_assert(UNACCEPTED_TABLE_EFI_GUID.Data1 == 0xd5d1de3c);

// At error level on the stub's console.
constexpr const char UNACCEPTED_EFI_BAD_VERSION_MSG[] =
    "ERROR: Unknown version of unaccepted memory table\n";
constexpr const char UNACCEPTED_EFI_ALLOC_MSG[] =
    "ERROR: Failed to allocate unaccepted memory config table\n";
constexpr const char UNACCEPTED_EFI_INSTALL_MSG[] =
    "ERROR: Failed to install unaccepted memory config table!\n";

// The end of the memory a descriptor describes, PhysicalStart + NumberOfPages
// x 4096, into *end; false when that does not fit in 64 bits (the product or
// the sum overflows, an end of exactly 2^64 included): the range runs past
// the top of memory. The one wrap test for unaccepted descriptors, which are
// refused then: nobody could accept such memory, and the kernel proper must
// never be told to use it.
inline bool efi_descriptor_end(const EFI_MEMORY_DESCRIPTOR& d, uint64_t* end)
{
    uint64_t bytes;
    return !__builtin_mul_overflow(d.NumberOfPages, EFI_PAGE_SIZE, &bytes)
        && !__builtin_add_overflow(d.PhysicalStart, bytes, end);
}

// The refusal of such a descriptor, naming its start and its page count (two
// unsigned longs). While boot services are alive build_unaccepted_table prints
// it at error level after "ERROR: " and fails with EFI_INVALID_PARAMETER; after
// ExitBootServices the E820 conversion stops the boot with it (boot_fatal_fmt).
// A literal, so that the level marker and the prefix can be joined to it.
#define UNACCEPTED_PAST_TOP_FMT "Unaccepted memory range 0x%lx+0x%lx pages runs past the top of memory\n"

extern "C" {
// Before leaving boot services: takes over the firmware's table, or builds
// and installs one spanning every unaccepted descriptor among the first
// nr_desc of `map` (none: no table, success); nr_desc is as wide as the
// map's size over its stride, so none is left unscanned. An unaccepted
// descriptor among them whose end wraps (efi_descriptor_end) is refused on
// both paths, with EFI_INVALID_PARAMETER and no table. A failure fails the
// exit.
efi_status_t build_unaccepted_table(uint64_t nr_desc, boot_memory_map* map);
}

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
