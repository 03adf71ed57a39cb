// Kernel memory allocation.
#pragma once

#include <kavro/types.h>

extern "C" void* __kmalloc(size_t size, gfp_t flags);
extern "C" void kfree(const void* ptr);

static inline void* kmalloc(size_t size, gfp_t flags)
{
    return __kmalloc(size, flags);
}
static inline void* kzalloc(size_t size, gfp_t flags)
{
    // Or-ing in __GFP_ZERO asks for cleared memory: GFP_KERNEL (0xcc0) reaches __kmalloc as 0xdc0.
    return __kmalloc(size, flags | __GFP_ZERO);
}
