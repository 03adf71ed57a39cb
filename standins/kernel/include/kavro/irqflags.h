// Local interrupt disable and enable. Each is a paravirtual call site
// (kavro/paravirt.h) with the processor's own cli/sti as its alternative
// (kavro/alternative.h): a kernel running on the bare processor replaces the
// call, one running under a hypervisor's interface keeps it.
#pragma once

#include <kavro/alternative.h>
#include <kavro/paravirt.h>

static inline __attribute__((always_inline)) void local_irq_disable(void)
{
    asm volatile(ALTERNATIVE(PARAVIRT_CALL(paravirt_irq_disable, PARAVIRT_IRQ_DISABLE), "cli",
                             X86_FEATURE_NATIVE_IRQFLAGS)
                 :
                 :
                 : "memory", "cc");
}

static inline __attribute__((always_inline)) void local_irq_enable(void)
{
    asm volatile(ALTERNATIVE(PARAVIRT_CALL(paravirt_irq_enable, PARAVIRT_IRQ_ENABLE), "sti",
                             X86_FEATURE_NATIVE_IRQFLAGS)
                 :
                 :
                 : "memory", "cc");
}
