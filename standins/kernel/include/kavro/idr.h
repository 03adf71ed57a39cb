// The id allocator: small integer ids mapped to pointers, lowest free id
// first. A caller that allocates under a spin lock preloads first (which
// may sleep and leaves preemption disabled), allocates with non-sleeping
// flags, and ends the preload.
#pragma once

#include <kavro/preempt.h>
#include <kavro/types.h>

struct idr {
    void* idr_rt;  // kept by the kernel
    unsigned int idr_base;
    unsigned int idr_next;
};
static_assert(sizeof(struct idr) == 16);

#define IDR_INIT {nullptr, 0, 0}
#define DEFINE_IDR(name) struct idr name = IDR_INIT

extern "C" void idr_preload(gfp_t gfp_mask);
// The lowest free id in [start, end) (end <= 0: no upper bound), or a
// negative error number.
extern "C" int idr_alloc(struct idr* idr, void* ptr, int start, int end, gfp_t gfp);
extern "C" void* idr_remove(struct idr* idr, unsigned long id);

static inline __attribute__((always_inline)) void idr_preload_end(void)
{
    preempt_enable();
}
