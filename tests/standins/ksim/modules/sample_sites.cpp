// Test-only module "sample_sites": code sites the loader redirects or
// replaces. Local interrupt disable and enable as the kernel headers write
// them (a paravirtual call with cli/sti as its alternative), the same two
// operations as bare paravirtual calls, and a static call both called and
// jumped to (a tail call). The test runs them through the export.
#include <kavro/irqflags.h>
#include <kavro/module.h>
#include <kavro/preempt.h>

extern "C" {

static __attribute__((noinline)) void sample_sites_tail(void)
{
    __SCT__preempt_schedule();  // the last thing: a tail jump
}

void sample_sites_run(int schedule)
{
    local_irq_disable();
    local_irq_enable();
    asm volatile(PARAVIRT_CALL(paravirt_irq_disable, PARAVIRT_IRQ_DISABLE) : : : "memory", "cc");
    asm volatile(PARAVIRT_CALL(paravirt_irq_enable, PARAVIRT_IRQ_ENABLE) : : : "memory", "cc");
    if (schedule) {
        __SCT__preempt_schedule();
        sample_sites_tail();
    }
}

}  // extern "C"

EXPORT_SYMBOL(sample_sites_run);
