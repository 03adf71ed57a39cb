// ksim's CPU operations as module code meets them: the local interrupt
// flag (paravirtual calls as built; the processor's own cli/sti, trapped
// and emulated, once alternatives are applied), the preemption counter
// read through %gs and the scheduler's static call.
//
// Every way of switching interrupts updates the running thread's state
// (`ksim::in_atomic()`), counts the switch and tells the listener.
#pragma once

#include <cstdint>
#include <functional>

namespace ksim::cpu {

// How module code reached the interrupt operations since reset.
struct irq_counts {
    uint64_t paravirt_entry;   // calls of the paravirtual entries (sites as built)
    uint64_t paravirt_direct;  // calls of a redirected paravirtual site (no alternative applied)
    uint64_t trapped;          // cli/sti executed in module code and emulated
    uint64_t enables;          // every enable, however it came
};
irq_counts irq_ops();
// Enables on the running thread (its processor) since it started.
uint64_t thread_irq_enables();
bool irqs_disabled();

// Reschedules requested: the next preempt_enable() that lets the counter
// drop to zero calls the scheduler.
void request_resched();
uint64_t schedule_calls();
// Preemption-disable depth (the counter without its reschedule bit).
int preempt_depth();

// For the loader (kmod::env): features of the running processor and the
// direct targets of paravirtual operations.
bool has_feature(uint16_t feature);
uint64_t paravirt_target(uint8_t type);

}  // namespace ksim::cpu
