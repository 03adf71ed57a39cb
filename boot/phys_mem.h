// The one seam for reading physical memory: placement, ACPI and firmware tables.
//
// In the image every physical address is reached through the boot identity
// map (absent pages are mapped on demand by the page-fault handler), so a
// physical address is simply a pointer. Host tests cannot use fixed low
// addresses (the BIOS data area, the 0xe0000 window) or arbitrary "physical"
// addresses of a fake memory map, so there a test may install a translation
// hook; without one the address is taken as a host pointer.
#pragma once

#include <stdint.h>

#if defined(BOOT_HOSTED)
// Returns where `len` bytes of fake physical memory at `pa` live on the host.
using placement_phys_hook_fn = void* (*)(uint64_t pa, uint64_t len);
extern placement_phys_hook_fn placement_phys_hook;

inline void* phys_map(uint64_t pa, uint64_t len)
{
    if (placement_phys_hook)
        return placement_phys_hook(pa, len);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(pa));
}
#else
inline void* phys_map(uint64_t pa, uint64_t)
{
    // Hide the integer origin from the optimizer: a small constant address
    // (the BIOS data area) would otherwise look like an offset from null.
    void* p = reinterpret_cast<void*>(static_cast<uintptr_t>(pa));
    asm("" : "+r"(p));
    return p;
}
#endif

template <class T>
inline T* phys_ptr(uint64_t pa, uint64_t len = sizeof(T))
{
    return static_cast<T*>(phys_map(pa, len));
}

// Unaligned little-endian reads: firmware tables pack their fields freely.
inline uint8_t phys_read8(uint64_t pa)
{
    return *phys_ptr<const volatile uint8_t>(pa, 1);
}

inline uint16_t phys_read16(uint64_t pa)
{
    const uint8_t* p = phys_ptr<const uint8_t>(pa, 2);
    return (uint16_t)(p[0] | (uint16_t)p[1] << 8);
}

inline uint32_t phys_read32(uint64_t pa)
{
    const uint8_t* p = phys_ptr<const uint8_t>(pa, 4);
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

inline uint64_t phys_read64(uint64_t pa)
{
    const uint8_t* p = phys_ptr<const uint8_t>(pa, 8);
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}
