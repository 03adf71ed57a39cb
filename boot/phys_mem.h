// The one seam for physical memory: the identity map, placement, ACPI and
// firmware tables reach every physical address through it.
//
// In the image every physical address is reached through the boot identity
// map (absent pages are mapped on demand by the page-fault handler), so a
// physical address is simply a pointer and back. Host tests cannot use fixed
// low addresses (the BIOS data area, the 0xe0000 window) or the "physical"
// addresses of a fake memory map, so there the two functions are only
// declared: a test links the fake memory that defines them
// (standins/phys_fake), as it links the fake processor behind cpu_ops.h.
#pragma once

#include <stdint.h>

// The top of physical memory on any x86-64 processor: physical addresses are
// at most 52 bits wide, so nothing at or above this is memory.
constexpr uint64_t PHYS_ADDR_LIMIT = 1ull << 52;

#if defined(BOOT_HOSTED)
// Where `len` bytes of physical memory at `pa` are.
void* phys_map(uint64_t pa, uint64_t len);
// The physical address of memory reached through phys_map (or of the image's
// own data, which the identity map leaves where it is).
uint64_t phys_addr_of(const void* p);
#else
inline void* phys_map(uint64_t pa, uint64_t)
{
    // Hide the integer origin from the optimizer: a small constant address
    // (the BIOS data area) would otherwise look like an offset from null.
    void* p = reinterpret_cast<void*>(static_cast<uintptr_t>(pa));
    asm("" : "+r"(p));
    return p;
}

inline uint64_t phys_addr_of(const void* p)
{
    return reinterpret_cast<uintptr_t>(p);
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
