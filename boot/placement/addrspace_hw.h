// What the boot address-space code needs from the machine beyond the
// processor instructions (boot/cpu_ops.h) and physical memory
// (boot/phys_mem.h): the probing read that makes the page-fault handler map an
// address, and the image's own layout symbols.
//
// In the image every member is a plain read or cast (the image runs on
// identity mappings, so a physical address is a pointer). In host builds
// (BOOT_HOSTED) the same names are only declared here; a test links a fake
// machine that defines them, so the logic above the seam runs unchanged.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/cpu_ops.h"
#include "boot/phys_mem.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

namespace as_hw {

#if defined(BOOT_HOSTED)

// Reads the 8 bytes at a physical address and drops them; on the machine this
// is what makes the page-fault handler map an absent address.
void probe_read(uint64_t addr);
uint64_t image_head();
uint64_t image_end();
uint64_t image_pgtable_area();

#else

extern "C" char _head[], image_end_marker[] __asm__("image_end"), boot_pgtable_area[];

inline void probe_read(uint64_t addr)
{
    (void)*(volatile uint64_t*)addr;
}

// Run-time addresses: the image is linked at 0 and these resolve
// RIP-relative, so they name wherever the running copy is.
inline uint64_t image_head()
{
    return reinterpret_cast<uint64_t>(_head);
}

inline uint64_t image_end()
{
    return reinterpret_cast<uint64_t>(image_end_marker);
}

inline uint64_t image_pgtable_area()
{
    return reinterpret_cast<uint64_t>(boot_pgtable_area);
}

#endif

} // namespace as_hw

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
