// Memory protection of code the stub places: making a physical range
// executable (the kernel proper, the paging trampoline copy), and giving an
// image region read-only code and no-execute data.
#pragma once

#include <stdint.h>

#include "boot/efistub/efi_types.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

// Removes execute protection from the pages covering [start, start + size):
// through the memory-attribute protocol when the firmware has one (its
// status is the result), else through the DXE services' memory-space
// descriptors, changing only system memory marked read-only or no-execute
// (always EFI_SUCCESS: a refusal there is warned about and ends the walk).
// Without either, nothing changes.
efi_status_t make_range_executable(uint64_t start, uint64_t size);

// Makes the first code_size bytes of [image_base, image_base + alloc_size)
// read-only and executable and the rest no-execute, through the
// memory-attribute protocol. A failing step is warned about and ends it.
void remap_image_protection(uint64_t image_base, uint32_t alloc_size, uint64_t code_size);

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
