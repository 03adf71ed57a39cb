// Interrupt lines. A device's handler runs with local interrupts off when
// its line is asserted and enabled; disable_irq and disable_irq_nosync stack
// (each needs one enable_irq), and a line asserted while disabled is served
// when the last enable_irq comes. disable_irq also waits for a handler
// running on another processor; disable_irq_nosync does not.
#pragma once

#include <kavro/types.h>

typedef int irqreturn_t;
#define IRQ_NONE 0
#define IRQ_HANDLED 1

typedef irqreturn_t (*irq_handler_t)(int irq, void* dev_id);

extern "C" void disable_irq(unsigned int irq);
extern "C" void disable_irq_nosync(unsigned int irq);
extern "C" void enable_irq(unsigned int irq);
