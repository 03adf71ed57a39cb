// Calls of the UEFI stub into stub routines that have not landed yet. Remove a
// declaration when its owner's header provides it (and include that header
// where it is called); remove the weak stand-in in stub_pending.cpp with it.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/efistub/efi_types.h"
#include "boot/efistub/tables.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif


// Unaccepted memory (boot/coco/unaccepted.h; the image links the real ones).
// The exit from boot services builds or takes over the table from the
// snapshot it took, before ExitBootServices (a failure fails the exit), and
// the E820 conversion marks every unaccepted descriptor of the final map.
extern "C" efi_status_t build_unaccepted_table(uint32_t nr_desc, boot_memory_map* map);
extern "C" void mark_unaccepted_range(uint64_t start, uint64_t end);

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
