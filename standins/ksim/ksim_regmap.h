// ksim's register maps and register-map interrupt chips as tests meet them.
//
// A register map forwards each access to the test's callbacks (a simulated
// device's registers). An interrupt chip added with
// devm_regmap_add_irq_chip claims its interrupt line (one chip per line; a
// threaded line needs IRQF_ONESHOT), gets one interrupt number per row
// (consecutive, chosen by the facility when the base is 0), masks every row
// and stays until its device is unregistered. fire() is the line's threaded
// handler run once in process context: status read, masked bits dropped,
// the rest acknowledged, then the handler of each row whose bit is set.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <kavro/regmap.h>

namespace ksim::regmap {

using read_fn = std::function<int(unsigned reg, unsigned* value)>;
using write_fn = std::function<int(unsigned reg, unsigned value)>;
struct regmap* create(read_fn read, write_fn write);
void destroy(struct regmap* map);

}  // namespace ksim::regmap

namespace ksim::regmap_irq {

struct chip_info {
    const struct regmap_irq_chip* chip;
    struct device* dev;
    int line;
    int flags;
    int first_irq;  // interrupt number of row 0
};

// The chips added and not yet released.
std::vector<chip_info> chips();
// The chip behind a data pointer the facility handed out; false when none.
bool info(const struct regmap_irq_chip_data* data, chip_info* out);
// Interrupt number of row `hwirq`, or -22.
int virq(const struct regmap_irq_chip_data* data, int hwirq);

// Requests an interrupt number (unmasking its row); 0 or a negative error.
int request(int irq, std::function<void(int irq)> handler);
void release(int irq);

// The chip's line is an interrupt line of ksim::irq (ksim_net.h): when it
// is asserted the primary handler disables it (one-shot) and wakes the
// threaded handler, which run_threads() runs in process context before
// enabling the line again. Returns the number of interrupt handlers called.
int run_threads();
// Runs the threaded handler of `line` once, as if the line had woken it;
// the number of interrupt handlers it called, or -2 when no chip has the
// line.
int fire(int line);

// Fault injection: the next devm_regmap_add_irq_chip fails with `err`.
void fail_next_add(int err);

// Error-level messages of the handler (failed register accesses), which
// the facility also logs.
std::vector<std::string> handler_errors();

}  // namespace ksim::regmap_irq
