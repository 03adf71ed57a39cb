// The one seam between the boot address-space code and the machine: control
// registers, the interrupt table register, CPUID, cache and fence
// instructions, physical memory and the image's own layout symbols.
//
// In the image every member is a plain instruction or cast (the image runs on
// identity mappings, so a physical address is a pointer). In host builds
// (BOOT_HOSTED) the same names are only declared here; a test links a fake
// CPU and a fake physical memory that defines them, so the logic above the
// seam runs unchanged against scripted hardware.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

// The interrupt descriptor table register image (limit, then base).
struct __attribute__((packed)) desc_ptr {
    uint16_t size;
    uint64_t address;
};
static_assert(sizeof(desc_ptr) == 10);

namespace as_hw {

#if defined(BOOT_HOSTED)

uint64_t read_cr2();
uint64_t read_cr3();
void write_cr3(uint64_t value);
uint64_t read_cr4();
void load_idt(const desc_ptr* desc);
void cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d);
void mfence();
void clflush(uint64_t addr);
// Reads the 8 bytes at a physical address and drops them; on the machine this
// is what makes the page-fault handler map an absent address.
void probe_read(uint64_t addr);
// Calls the low-memory copy of the paging trampoline with the new top table.
void call_paging_trampoline(uint64_t code, uint64_t top_table);
void* phys_ptr(uint64_t pa);
uint64_t phys_addr_of(const void* p);
uint64_t image_head();
uint64_t image_end();
uint64_t image_pgtable_area();

#else

extern "C" char _head[], image_end_marker[] __asm__("image_end"), boot_pgtable_area[];

inline uint64_t read_cr2()
{
    uint64_t v;
    asm volatile("mov %%cr2, %0" : "=r"(v));
    return v;
}

inline uint64_t read_cr3()
{
    uint64_t v;
    asm volatile("mov %%cr3, %0" : "=r"(v));
    return v;
}

// A CR3 load flushes the translation buffers, so it orders like a memory
// barrier for the table writes before it.
inline void write_cr3(uint64_t value)
{
    asm volatile("mov %0, %%cr3" : : "r"(value) : "memory");
}

inline uint64_t read_cr4()
{
    uint64_t v;
    asm volatile("mov %%cr4, %0" : "=r"(v));
    return v;
}

inline void load_idt(const desc_ptr* desc)
{
    asm volatile("lidt %0" : : "m"(*desc) : "memory");
}

inline void cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d)
{
    asm volatile("cpuid" : "=a"(*a), "=b"(*b), "=c"(*c), "=d"(*d) : "0"(leaf), "2"(subleaf));
}

inline void mfence()
{
    asm volatile("mfence" : : : "memory");
}

inline void clflush(uint64_t addr)
{
    asm volatile("clflush (%0)" : : "r"(addr) : "memory");
}

inline void probe_read(uint64_t addr)
{
    (void)*(volatile uint64_t*)addr;
}

inline void call_paging_trampoline(uint64_t code, uint64_t top_table)
{
    // The copy saves what the calling convention asks it to keep; it takes
    // its argument in RDI like any function.
    reinterpret_cast<void (*)(uint64_t)>(code)(top_table);
}

inline void* phys_ptr(uint64_t pa)
{
    // Hide constant addresses (the BIOS data area) from the compiler's
    // object-bounds reasoning: they are real memory here.
    asm("" : "+r"(pa));
    return reinterpret_cast<void*>(pa);
}

inline uint64_t phys_addr_of(const void* p)
{
    return reinterpret_cast<uint64_t>(p);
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

template <typename T>
inline T* phys(uint64_t pa)
{
    return static_cast<T*>(phys_ptr(pa));
}

} // namespace as_hw

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
