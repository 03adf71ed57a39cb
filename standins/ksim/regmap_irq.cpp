// Register maps and the register-map interrupt-chip facility of the
// stand-in kernel (ksim_regmap.h).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include <kavro/device.h>
#include <kavro/interrupt.h>
#include <kavro/regmap.h>

#include "standins/ksim/ksim.h"
#include "standins/ksim/ksim_device.h"
#include "standins/ksim/ksim_internal.h"
#include "standins/ksim/ksim_net.h"
#include "standins/ksim/ksim_regmap.h"

// Models register maps made of two callbacks, and interrupt chips that sit on top of them. Adding
// a chip masks all its rows and attaches a primary handler to its line; requesting an interrupt
// number stores a handler and unmasks its row. When the line fires, the primary handler disables
// it and marks the thread pending, and run_threads later reads the status, acknowledges it, calls
// the row handlers and enables the line again. One lock guards the shared lists of maps, chips and
// handlers. A map must outlive the chips that use it.
struct regmap {
    ksim::regmap::read_fn read;
    ksim::regmap::write_fn write;
};

// The chip description, map and device are kept as pointers, not copied, so they must stay valid
// until the chip is released. Row n of the description has interrupt number first_irq + n.
struct regmap_irq_chip_data {
    const struct regmap_irq_chip* chip;
    struct regmap* map;
    struct device* dev;
    int line;
    int flags;
    int first_irq;
    std::vector<unsigned> mask_buf;  // set bits are masked
    std::vector<unsigned> used;      // the bits of each register some row uses
    bool thread_pending = false;     // woken by the line, not yet run
};

namespace ksim {
namespace {

struct facility {
    // Recursive because run_threads and fire hold it while row handlers run, and a handler may
    // call functions such as info that take it again on the same thread.
    std::recursive_mutex lock;
    std::vector<std::unique_ptr<::regmap>> maps;
    std::vector<std::unique_ptr<regmap_irq_chip_data>> chips;
    std::map<int, std::function<void(int)>> handlers;  // requested interrupt numbers
    int next_irq = 64;
    // A one-shot error for the next devm_regmap_add_irq_chip; zero means none.
    int fail_add = 0;
    std::vector<std::string> errors;
};

facility& fac()
{
    static facility f;
    return f;
}

unsigned stride(const struct regmap_irq_chip* chip)
{
    return chip->irq_reg_stride ? chip->irq_reg_stride : 1;
}

// Sets *row only when a chip is found. A chip with first_irq 64 and 8 rows owns 64 to 71; ranges
// of different chips cannot overlap because devm_regmap_add_irq_chip refuses that.
regmap_irq_chip_data* chip_of_irq(int irq, const struct regmap_irq** row)
{
    for (auto& c : fac().chips)
        if (irq >= c->first_irq && irq < c->first_irq + c->chip->num_irqs) {
            *row = &c->chip->irqs[irq - c->first_irq];
            return c.get();
        }
    return nullptr;
}

// Writes the mask register `i` from the mask buffer, leaving bits no row
// uses as they are.
int sync_mask(regmap_irq_chip_data* d, unsigned i)
{
    unsigned reg = d->chip->mask_base + i * stride(d->chip);
    unsigned v = 0;
    int r = d->map->read(reg, &v);
    if (r)
        return r;
    // With used bits 0x0f, mask buffer 0x05 and a register that reads 0xf3, the write is 0xf0 |
    // 0x05 = 0xf5.
    return d->map->write(reg, (v & ~d->used[i]) | d->mask_buf[i]);
}

void handler_error(regmap_irq_chip_data* d, const std::string& text)
{
    fac().errors.push_back(text);
    log_message(3, devices::log_prefix(d->dev) + text + "\n");
}

// Runs as a release action of the chip's device. The line is detached before the chip is erased,
// because the attached primary handler holds a raw pointer to it.
void release_chip(regmap_irq_chip_data* d)
{
    std::lock_guard<std::recursive_mutex> g(fac().lock);
    for (auto& [irq, fn] : fac().handlers)
        if (irq >= d->first_irq && irq < d->first_irq + d->chip->num_irqs)
            record_violation("interrupt chip " + std::string(d->chip->name) + " released while interrupt "
                             + std::to_string(irq) + " is requested");
    irq::detach(static_cast<unsigned>(d->line));
    auto& v = fac().chips;
    v.erase(std::remove_if(v.begin(), v.end(), [&](auto& p) { return p.get() == d; }), v.end());
}

// The line's primary handler: a one-shot line stays disabled until the
// threaded handler has run.
irqreturn_t primary_handler(int irq, void* dev_id)
{
    disable_irq_nosync(static_cast<unsigned>(irq));
    static_cast<regmap_irq_chip_data*>(dev_id)->thread_pending = true;
    return IRQ_HANDLED;
}

int thread_handler(regmap_irq_chip_data* d);

}  // namespace

void reset_regmap_irq()
{
    std::lock_guard<std::recursive_mutex> g(fac().lock);
    fac().chips.clear();
    fac().maps.clear();
    fac().handlers.clear();
    // Numbering starts over, so the same sequence of additions gets the same interrupt numbers
    // after each reset.
    fac().next_irq = 64;
    fac().fail_add = 0;
    fac().errors.clear();
}

namespace {

// The threaded handler: status read, masked bits dropped, the rest
// acknowledged, then each remaining row's handler.
int thread_handler(regmap_irq_chip_data* d)
{
    const struct regmap_irq_chip* chip = d->chip;
    std::vector<unsigned> status(chip->num_regs);
    for (int i = 0; i < chip->num_regs; ++i) {
        // A failed read ends the pass before anything is acknowledged or any handler is called;
        // the error is logged and kept for handler_errors.
        int r = d->map->read(chip->status_base + i * stride(chip), &status[i]);
        if (r) {
            handler_error(d, "Failed to read IRQ status: " + std::to_string(r));
            return 0;
        }
        // The mask buffer holds only bits that some row uses, so status bits without a row pass
        // this filter. A status of 0x83 with mask buffer 0x0e leaves 0x81.
        status[i] &= ~d->mask_buf[i];
    }
    // A zero ack_base means the chip has no acknowledge registers. Acknowledging comes before the
    // handlers, so an event that arrives while they run is not wiped out by this write. A failed
    // acknowledge is reported, but the handlers still run.
    if (chip->ack_base)
        for (int i = 0; i < chip->num_regs; ++i)
            if (status[i]) {
                int r = d->map->write(chip->ack_base + i * stride(chip), status[i]);
                if (r) {
                    char text[64];
                    std::snprintf(text, sizeof text, "Failed to ack 0x%x: %d",
                                  chip->ack_base + i * stride(chip), r);
                    handler_error(d, text);
                }
            }
    int called = 0;
    for (int n = 0; n < chip->num_irqs; ++n) {
        const struct regmap_irq& row = chip->irqs[n];
        // reg_offset is an address distance, so dividing by the stride gives the register's index:
        // offset 8 with stride 4 is status[2].
        if (status[row.reg_offset / stride(chip)] & row.mask) {
            auto it = fac().handlers.find(d->first_irq + n);
            if (it == fac().handlers.end()) {
                record_violation("interrupt " + std::to_string(d->first_irq + n) + " fired with no handler");
                continue;
            }
            it->second(d->first_irq + n);
            ++called;
        }
    }
    return called;
}

}  // namespace

namespace regmap {

struct regmap* create(read_fn read, write_fn write)
{
    std::lock_guard<std::recursive_mutex> g(fac().lock);
    fac().maps.push_back(std::make_unique<::regmap>(::regmap{std::move(read), std::move(write)}));
    return fac().maps.back().get();
}

// A map still used by a chip is reported but removed all the same, so release the chip first.
void destroy(struct regmap* map)
{
    std::lock_guard<std::recursive_mutex> g(fac().lock);
    for (auto& c : fac().chips)
        if (c->map == map)
            record_violation("register map destroyed while an interrupt chip uses it");
    auto& v = fac().maps;
    v.erase(std::remove_if(v.begin(), v.end(), [&](auto& p) { return p.get() == map; }), v.end());
}

}  // namespace regmap

namespace regmap_irq {

std::vector<chip_info> chips()
{
    std::lock_guard<std::recursive_mutex> g(fac().lock);
    std::vector<chip_info> v;
    for (auto& c : fac().chips)
        v.push_back({c->chip, c->dev, c->line, c->flags, c->first_irq});
    return v;
}

// Compares the pointer with the live chips and never dereferences it first, so a stale or null one
// simply yields false. virq relies on this to reject such data.
bool info(const struct regmap_irq_chip_data* data, chip_info* out)
{
    std::lock_guard<std::recursive_mutex> g(fac().lock);
    for (auto& c : fac().chips)
        if (c.get() == data) {
            *out = {c->chip, c->dev, c->line, c->flags, c->first_irq};
            return true;
        }
    return false;
}

int virq(const struct regmap_irq_chip_data* data, int hwirq)
{
    chip_info i;
    if (!info(data, &i) || hwirq < 0 || hwirq >= i.chip->num_irqs)
        return -EINVAL;
    return i.first_irq + hwirq;
}

int request(int irq, std::function<void(int)> handler)
{
    std::lock_guard<std::recursive_mutex> g(fac().lock);
    const struct regmap_irq* row;
    regmap_irq_chip_data* d = chip_of_irq(irq, &row);
    if (!d)
        return -EINVAL;
    if (fac().handlers.count(irq))
        return -EBUSY;
    // The handler is stored before the row is unmasked, so an event that is already waiting finds
    // it.
    fac().handlers[irq] = std::move(handler);
    unsigned i = row->reg_offset / stride(d->chip);
    d->mask_buf[i] &= ~row->mask;
    int r = sync_mask(d, i);
    if (r) {
        // If the register cannot be updated, both the mask bit and the handler go back to their
        // former state, and the number can be requested again.
        d->mask_buf[i] |= row->mask;
        fac().handlers.erase(irq);
    }
    return r;
}

void release(int irq)
{
    std::lock_guard<std::recursive_mutex> g(fac().lock);
    const struct regmap_irq* row;
    regmap_irq_chip_data* d = chip_of_irq(irq, &row);
    if (!d || !fac().handlers.erase(irq)) {
        record_violation("release of interrupt " + std::to_string(irq) + " that is not requested");
        return;
    }
    unsigned i = row->reg_offset / stride(d->chip);
    d->mask_buf[i] |= row->mask;
    sync_mask(d, i);
}

// Runs the threaded part directly, without the primary handler, so the line is neither disabled
// nor enabled and thread_pending is untouched. Returns the number of handlers called, which is 0
// after a failed status read.
int fire(int line)
{
    std::lock_guard<std::recursive_mutex> g(fac().lock);
    for (auto& c : fac().chips)
        if (c->line == line)
            return thread_handler(c.get());
    return -ENOENT;
}

int run_threads()
{
    std::lock_guard<std::recursive_mutex> g(fac().lock);
    int called = 0;
    // Indexes and rereads the size each time, because a handler may add a chip and make the vector
    // reallocate.
    for (size_t i = 0; i < fac().chips.size(); ++i) {
        regmap_irq_chip_data* d = fac().chips[i].get();
        // A line still asserted when it is enabled again wakes the thread
        // again; one that never settles is a fault of its device.
        for (int round = 0; d->thread_pending; ++round) {
            // After 100 passes the loop gives up with the line still disabled by the primary
            // handler and thread_pending still set.
            if (round == 100) {
                record_violation("interrupt line " + std::to_string(d->line) + " never settles");
                break;
            }
            // Cleared before the line is enabled, since enabling an asserted line can run the
            // primary handler at once, and clearing afterwards would lose that wake-up.
            d->thread_pending = false;
            called += std::max(thread_handler(d), 0);
            enable_irq(static_cast<unsigned>(d->line));
        }
    }
    return called;
}

void fail_next_add(int err)
{
    std::lock_guard<std::recursive_mutex> g(fac().lock);
    fac().fail_add = err;
}

std::vector<std::string> handler_errors()
{
    std::lock_guard<std::recursive_mutex> g(fac().lock);
    return fac().errors;
}

}  // namespace regmap_irq
}  // namespace ksim

extern "C" int devm_regmap_add_irq_chip(struct device* dev, struct regmap* map, int irq, int irq_flags,
                                        int irq_base, const struct regmap_irq_chip* chip,
                                        struct regmap_irq_chip_data** data)
{
    using namespace ksim;
    might_sleep("devm_regmap_add_irq_chip");
    std::lock_guard<std::recursive_mutex> g(fac().lock);
    // The injected error is used up here, ahead of the argument checks, so even an invalid call
    // consumes it.
    if (fac().fail_add) {
        int r = fac().fail_add;
        fac().fail_add = 0;
        return r;
    }
    if (!dev || !map || !chip || !data || !chip->irqs || chip->num_irqs <= 0 || chip->num_regs <= 0
        || irq <= 0 || irq_base < 0)
        return -EINVAL;
    if (std::none_of(fac().maps.begin(), fac().maps.end(), [&](auto& m) { return m.get() == map; })) {
        record_violation("devm_regmap_add_irq_chip on a register map that does not exist");
        return -EINVAL;
    }
    // The register index of each row is later used unchecked on the mask, used and status vectors,
    // so it must be below num_regs. A row with an empty mask could never match a status bit.
    for (int n = 0; n < chip->num_irqs; ++n)
        if (chip->irqs[n].reg_offset / stride(chip) >= static_cast<unsigned>(chip->num_regs)
            || !chip->irqs[n].mask)
            return -EINVAL;
    // A threaded handler without a primary one must keep the line masked
    // until it is done.
    if (!(irq_flags & IRQF_ONESHOT))
        return -EINVAL;
    for (auto& c : fac().chips)
        if (c->line == irq)
            return -EBUSY;
    // A zero irq_base asks for numbers from next_irq. The overlap test below covers both cases:
    // against an existing 64 to 71, four rows from 70 collide (70 < 72 and 64 < 74), while a start
    // at 72 does not.
    int first = irq_base ? irq_base : fac().next_irq;
    for (auto& c : fac().chips)
        if (first < c->first_irq + c->chip->num_irqs && c->first_irq < first + chip->num_irqs)
            return -EEXIST;

    auto d = std::make_unique<regmap_irq_chip_data>();
    d->chip = chip;
    d->map = map;
    d->dev = dev;
    d->line = irq;
    d->flags = irq_flags;
    d->first_irq = first;
    d->mask_buf.assign(chip->num_regs, 0);
    d->used.assign(chip->num_regs, 0);
    for (int n = 0; n < chip->num_irqs; ++n)
        d->used[chip->irqs[n].reg_offset / stride(chip)] |= chip->irqs[n].mask;
    // All rows start masked; request clears their bits one by one.
    d->mask_buf = d->used;
    // The chip is not yet in any list, so a failure here needs no undoing beyond dropping it, and
    // next_irq has not moved.
    for (int i = 0; i < chip->num_regs; ++i) {
        int r = sync_mask(d.get(), i);
        if (r)
            return r;
    }
    if (!irq_base)
        fac().next_irq += chip->num_irqs;
    // The chip is owned through a unique_ptr, so this address stays the same when the vector
    // grows; the line handler, the release action and the caller all keep it.
    regmap_irq_chip_data* raw = d.get();
    fac().chips.push_back(std::move(d));
    irq::attach(static_cast<unsigned>(irq), primary_handler, raw);
    devices::add_release_action(dev, [raw] { release_chip(raw); });
    *data = raw;
    return 0;
}
