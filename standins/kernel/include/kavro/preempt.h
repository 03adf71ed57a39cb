// The preemption counter of the running processor, a per-CPU value read
// and written through %gs. Its top bit is set while no reschedule is
// pending, so the count drops to zero only when preemption becomes
// possible again and a reschedule is due; then preempt_enable() calls the
// scheduler through the static call `preempt_schedule`.
#pragma once

#include <kavro/static_call.h>
#include <kavro/types.h>

#define PREEMPT_NEED_RESCHED 0x80000000u
#define PREEMPT_ENABLED PREEMPT_NEED_RESCHED

extern "C" int __preempt_count;
extern "C" struct static_call_key __SCK__preempt_schedule;
extern "C" void __SCT__preempt_schedule(void);

static inline __attribute__((always_inline)) void preempt_disable(void)
{
    asm volatile("incl %%gs:%c0" : : "i"(&__preempt_count) : "memory", "cc");
}

static inline __attribute__((always_inline)) void preempt_enable(void)
{
    asm goto("decl %%gs:%c0\n\tje %l[resched]" : : "i"(&__preempt_count) : "memory", "cc" : resched);
    return;
resched:
    __SCT__preempt_schedule();
}
