// ksim's interrupt lines (see ksim_net.h): a level per line from its
// device, a disable depth, and the handler run when the line may take it.
#include <map>

#include <kavro/interrupt.h>

#include "standins/ksim/ksim.h"
#include "standins/ksim/ksim_internal.h"
#include "standins/ksim/ksim_net.h"

namespace ksim::irq {

namespace {

struct line {
    irq_handler_t handler = nullptr;
    void* dev_id = nullptr;
    int depth = 0;
    bool asserted = false;
    bool running = false;
    counts n{};
};

std::map<unsigned, line>& lines()
{
    static std::map<unsigned, line> l;
    return l;
}

int run(unsigned irq, line& l)
{
    l.running = true;
    bool was_off = set_irqs_off(true);
    int r = l.handler(static_cast<int>(irq), l.dev_id);
    set_irqs_off(was_off);
    l.running = false;
    l.n.runs++;
    (r ? l.n.handled : l.n.unhandled)++;
    return r;
}

bool may_take(const line& l)
{
    return l.handler && l.asserted && l.depth == 0 && !l.running && !irqs_off() && !in_port_access();
}

}  // namespace

void attach(unsigned int irq, irq_handler_t handler, void* dev_id)
{
    line& l = lines()[irq];
    l.handler = handler;
    l.dev_id = dev_id;
}

void detach(unsigned int irq)
{
    lines().erase(irq);
}

void set_level(unsigned int irq, bool asserted)
{
    line& l = lines()[irq];
    bool rising = asserted && !l.asserted;
    l.asserted = asserted;
    if (rising && may_take(l))
        run(irq, l);
}

int deliver(unsigned int irq, bool force)
{
    line& l = lines()[irq];
    if (!l.handler || l.running || l.depth || irqs_off() || (!l.asserted && !force))
        return -1;
    return run(irq, l);
}

int depth(unsigned int irq)
{
    auto it = lines().find(irq);
    return it == lines().end() ? 0 : it->second.depth;
}

counts line_counts(unsigned int irq)
{
    auto it = lines().find(irq);
    return it == lines().end() ? counts{} : it->second.n;
}

}  // namespace ksim::irq

namespace ksim {

// Local interrupts came back on: lines waiting for that are served.
void interrupts_enabled()
{
    for (auto& [irq, l] : irq::lines())
        if (may_take(l))
            irq::run(irq, l);
}

void reset_irq()
{
    irq::lines().clear();
}

}  // namespace ksim

extern "C" {

void disable_irq(unsigned int irq)
{
    auto& l = ksim::irq::lines()[irq];
    // One processor per thread: a handler of this line running here would
    // never finish while its own context waits for it.
    if (l.running)
        ksim::record_violation("disable_irq waits for the handler it is called from");
    l.depth++;
}

void disable_irq_nosync(unsigned int irq)
{
    ksim::irq::lines()[irq].depth++;
}

void enable_irq(unsigned int irq)
{
    auto& l = ksim::irq::lines()[irq];
    if (l.depth == 0) {
        ksim::record_violation("enable_irq of a line that is not disabled");
        return;
    }
    if (--l.depth == 0 && ksim::irq::may_take(l))
        ksim::irq::run(irq, l);
}

}  // extern "C"
