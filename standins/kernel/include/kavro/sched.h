// Voluntary scheduling points: cond_resched() lets the scheduler run
// another task when one is waiting; a static call, so the kernel can make it
// a no-op or point it at its scheduler.
#pragma once

#include <kavro/static_call.h>

extern "C" struct static_call_key __SCK__cond_resched;
extern "C" int __SCT__cond_resched(void);

static inline __attribute__((always_inline)) void cond_resched(void)
{
    __SCT__cond_resched();
}
