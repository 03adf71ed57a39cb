// Per-processor data. A per-CPU pointer names the running processor's copy
// once the processor's offset `this_cpu_off` (a per-CPU value, read through
// %gs) is added to it.
#pragma once

#include <kavro/types.h>

extern "C" unsigned long this_cpu_off;

static inline __attribute__((always_inline)) unsigned long __this_cpu_offset(void)
{
    unsigned long off;
    asm("movq %%gs:%c1, %0" : "=r"(off) : "i"(&this_cpu_off));
    return off;
}

#define this_cpu_ptr(ptr) ((__typeof__(ptr))((unsigned long)(ptr) + __this_cpu_offset()))

// A zeroed copy of `size` bytes for every possible processor; null on
// failure.
extern "C" void* __alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
extern "C" void free_percpu(void* ptr);
