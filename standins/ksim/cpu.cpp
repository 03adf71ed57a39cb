// ksim's CPU operations: the local interrupt flag and preemption as module
// code reaches them. Interrupts are switched through the paravirtual
// entries (paravirt.S) while sites are as built, through the direct
// targets where the loader redirected a paravirtual call, and by the
// processor's own cli/sti where it applied the alternative: those fault in
// a user process, and the fault handler emulates each one that lies in a
// loaded module's code, then steps over it. Any other fault keeps its
// previous meaning.
#include "standins/ksim/ksim_cpu.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <ucontext.h>

#include <kavro/alternative.h>
#include <kavro/paravirt.h>
#include <kavro/preempt.h>

#include "standins/ksim/ksim.h"
#include "standins/ksim/ksim_internal.h"

namespace ksim::cpu {

namespace {

struct counters {
    std::atomic<uint64_t> entry{0}, direct{0}, trapped{0}, enables{0}, schedules{0};
};
counters& cnt()
{
    static counters c;
    return c;
}

void irq_disable()
{
    set_irqs_off(true);
}
thread_local uint64_t enables_here = 0;

void irq_enable()
{
    bool was_off = set_irqs_off(false);
    if (was_off)
        interrupts_enabled();
    cnt().enables++;
    enables_here++;
}

// cli and sti in module code: switch the flag and step over the instruction.
bool emulate_interrupt_flag(greg_t* g)
{
    const auto* ip = reinterpret_cast<const uint8_t*>(g[REG_RIP]);
    if (ip[0] != 0xfa && ip[0] != 0xfb)
        return false;
    cnt().trapped++;
    if (ip[0] == 0xfa)
        irq_disable();
    else
        irq_enable();
    g[REG_RIP] += 1;
    return true;
}

}  // namespace

irq_counts irq_ops()
{
    return {cnt().entry, cnt().direct, cnt().trapped, cnt().enables};
}

uint64_t thread_irq_enables()
{
    return enables_here;
}

bool irqs_disabled()
{
    return irqs_off();
}

void request_resched()
{
    __atomic_and_fetch(&__preempt_count, static_cast<int>(~PREEMPT_NEED_RESCHED), __ATOMIC_SEQ_CST);
}

uint64_t schedule_calls()
{
    return cnt().schedules;
}

int preempt_depth()
{
    return static_cast<int>(static_cast<unsigned>(__atomic_load_n(&__preempt_count, __ATOMIC_SEQ_CST))
                            & ~PREEMPT_NEED_RESCHED);
}

bool has_feature(uint16_t feature)
{
    return feature == X86_FEATURE_NATIVE_IRQFLAGS;
}

}  // namespace ksim::cpu

extern "C" {
void ksim_direct_irq_disable(void);
void ksim_direct_irq_enable(void);
}

namespace ksim::cpu {

uint64_t paravirt_target(uint8_t type)
{
    switch (type) {
    case PARAVIRT_IRQ_DISABLE:
        return reinterpret_cast<uint64_t>(&ksim_direct_irq_disable);
    case PARAVIRT_IRQ_ENABLE:
        return reinterpret_cast<uint64_t>(&ksim_direct_irq_enable);
    default:
        return 0;
    }
}

}  // namespace ksim::cpu

namespace ksim {

void reset_cpu()
{
    add_fault_emulator(cpu::emulate_interrupt_flag);
    cpu::cnt().entry = 0;
    cpu::cnt().direct = 0;
    cpu::cnt().trapped = 0;
    cpu::cnt().enables = 0;
    cpu::cnt().schedules = 0;
    __atomic_store_n(&__preempt_count, static_cast<int>(PREEMPT_ENABLED), __ATOMIC_SEQ_CST);
}

}  // namespace ksim

extern "C" {

// Reached from paravirt.S with every register saved.
static void ksim_pv_irq_disable(void)
{
    ksim::cpu::cnt().entry++;
    ksim::cpu::irq_disable();
}
static void ksim_pv_irq_enable(void)
{
    ksim::cpu::cnt().entry++;
    ksim::cpu::irq_enable();
}
void (*ksim_pv_irq_ops[PARAVIRT_TYPES])(void) = {ksim_pv_irq_disable, ksim_pv_irq_enable};

void ksim_irq_disable_direct(void)
{
    ksim::cpu::cnt().direct++;
    ksim::cpu::irq_disable();
}
void ksim_irq_enable_direct(void)
{
    ksim::cpu::cnt().direct++;
    ksim::cpu::irq_enable();
}

// The preemption counter of the (one simulated) processor; module code
// reaches it through %gs, whose base is 0 in a user process.
int __preempt_count = static_cast<int>(PREEMPT_ENABLED);

// The scheduler's preemption point: preemption must be possible; a pending
// reschedule is taken (cleared).
static void ksim_preempt_schedule(void)
{
    if (ksim::cpu::preempt_depth() != 0)
        ksim::record_violation("scheduler called with preemption disabled");
    ksim::cpu::cnt().schedules++;
    __atomic_or_fetch(&__preempt_count, static_cast<int>(PREEMPT_NEED_RESCHED), __ATOMIC_SEQ_CST);
}
struct static_call_key __SCK__preempt_schedule = {reinterpret_cast<void*>(&ksim_preempt_schedule), 0};

}  // extern "C"
