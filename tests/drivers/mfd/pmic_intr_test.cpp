// Module "pmic_intr" from its real module file, in both code-site modes:
// ksim plays the PMIC core driver (a device, a register map over a
// simulated PMIC register file, the `sec_pmic_dev` record) and calls the
// export as that driver would. Interrupts are raised in the register file
// and serviced through the register-map interrupt facility.
#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <kavro/device.h>
#include <kavro/regmap.h>
#include <kavro/sec_pmic.h>

#include "standins/ksim/kmod_loader.h"
#include "standins/ksim/ksim_device.h"
#include "standins/ksim/ksim_net.h"
#include "standins/ksim/ksim_regmap.h"
#include "standins/pmicsim/pmicsim.h"
#include "tests/standins/ksim/ksim_fixture.h"

namespace {

namespace kri = ksim::regmap_irq;

constexpr int line = 42;

struct row {
    unsigned reg;
    unsigned mask;
};

// The interrupt rows of each chip, written out independently of the module.
const std::vector<row> s5m8767_rows = {
    {0, 0x01}, {0, 0x02}, {0, 0x08}, {0, 0x10}, {0, 0x20}, {0, 0x40}, {0, 0x80}, {1, 0x04}, {1, 0x08},
    {1, 0x10}, {1, 0x20}, {2, 0x01}, {2, 0x02}, {2, 0x04}, {2, 0x08}, {2, 0x10}, {2, 0x20},
};
const std::vector<row> s2mps14_rows = {
    {0, 0x01}, {0, 0x02}, {0, 0x04}, {0, 0x08}, {0, 0x10}, {0, 0x20}, {0, 0x40}, {0, 0x80}, {1, 0x01},
    {1, 0x02}, {1, 0x04}, {1, 0x08}, {1, 0x10}, {1, 0x20}, {2, 0x01}, {2, 0x02}, {2, 0x04},
};
const std::vector<row> s2mps11_rows(s2mps14_rows.begin(), s2mps14_rows.begin() + 16);

struct chip_case {
    unsigned long type;
    const char* name;
    const std::vector<row>* rows;
};
const chip_case chip_cases[] = {
    {S5M8767X, "s5m8767", &s5m8767_rows}, {S2MPA01, "s2mps14", &s2mps14_rows},
    {S2MPS11X, "s2mps11", &s2mps11_rows}, {S2MPS13X, "s2mps13", &s2mps14_rows},
    {S2MPS14X, "s2mps14", &s2mps14_rows}, {S2MPS15X, "s2mps15", &s2mps14_rows},
    {S2MPU02, "s2mpu02", &s2mps14_rows},
};

// One PMIC as its core driver holds it.
struct board {
    pmicsim::pmic sim;
    struct device* dev = nullptr;
    struct regmap* map = nullptr;
    sec_pmic_dev sec{};
    bool drive_line = false;  // register writes update the interrupt line's level
};

class pmic_intr : public ksim_test {
protected:
    void SetUp() override
    {
        ksim_test::SetUp();
        ASSERT_EQ(ksim::load("pmic_intr"), 0) << ksim::last_error();
        cls = class_create("i2c");
        ASSERT_FALSE(IS_ERR(cls));
        const kmod::image* m = ksim::image_of("pmic_intr");
        init = reinterpret_cast<int (*)(sec_pmic_dev*)>(kmod::symbol_address(*m, "pmic_intr_init"));
        ASSERT_NE(init, nullptr);
    }

    void TearDown() override
    {
        for (int irq : requested)
            kri::release(irq);
        for (auto& b : boards) {
            if (b->dev)
                device_unregister(b->dev);
            EXPECT_TRUE(b->sim.violations.empty()) << b->sim.violations.front();
        }
        EXPECT_TRUE(kri::chips().empty());
        for (auto& b : boards)
            ksim::regmap::destroy(b->map);
        class_destroy(cls);
        EXPECT_EQ(ksim::unload("pmic_intr"), 0);
        EXPECT_EQ(ksim::devices::count(), 0u);
        expect_nothing_left();
        ksim_test::TearDown();
    }

    board& add_board(unsigned long type, int irq = line)
    {
        boards.push_back(std::make_unique<board>());
        board& b = *boards.back();
        b.dev = device_create(cls, nullptr, 0, nullptr, "%d-0066", static_cast<int>(boards.size() - 1));
        EXPECT_FALSE(IS_ERR(b.dev));
        pmicsim::pmic* sim = &b.sim;
        board* bp = &b;
        b.map = ksim::regmap::create([sim](unsigned r, unsigned* v) { return sim->read(r, v); },
                                     [bp](unsigned r, unsigned v) {
                                         int x = bp->sim.write(r, v);
                                         if (bp->drive_line)
                                             ksim::irq::set_level(static_cast<unsigned>(bp->sec.irq),
                                                                  bp->sim.line());
                                         return x;
                                     });
        b.sec = {b.dev, nullptr, b.map, nullptr, type, irq, nullptr};
        return b;
    }

    void remove_device(board& b)
    {
        device_unregister(b.dev);
        b.dev = nullptr;
    }

    void request(int irq)
    {
        ASSERT_EQ(kri::request(irq, [this](int n) { fired.push_back(n); }), 0);
        requested.push_back(irq);
    }
    void release(int irq)
    {
        kri::release(irq);
        requested.erase(std::find(requested.begin(), requested.end(), irq));
    }

    static std::vector<ksim::log_line> messages()
    {
        std::vector<ksim::log_line> v;
        for (const auto& l : ksim::log())
            v.push_back(l);
        return v;
    }

    struct device_class* cls = nullptr;
    int (*init)(sec_pmic_dev*) = nullptr;
    std::vector<std::unique_ptr<board>> boards;
    std::vector<int> requested;
    std::vector<int> fired;
};

// Each supported type registers its chip: the name, the rows, the three
// status, mask and acknowledge registers, one-shot threading, numbers chosen
// by the facility, every row masked at the start.
TEST_P(pmic_intr, RegistersTheChipOfEveryType)
{
    for (const auto& c : chip_cases) {
        SCOPED_TRACE(c.name + std::string(" type ") + std::to_string(c.type));
        board& b = add_board(c.type);
        ASSERT_EQ(init(&b.sec), 0);
        ASSERT_NE(b.sec.irq_data, nullptr);
        kri::chip_info info;
        ASSERT_TRUE(kri::info(b.sec.irq_data, &info));
        const regmap_irq_chip* chip = info.chip;
        EXPECT_STREQ(chip->name, c.name);
        EXPECT_EQ(info.dev, b.dev);
        EXPECT_EQ(info.line, line);
        EXPECT_EQ(info.flags, 0x2000);
        EXPECT_GE(info.first_irq, 1);
        EXPECT_EQ(chip->status_base, 1u);
        EXPECT_EQ(chip->mask_base, 4u);
        EXPECT_EQ(chip->ack_base, 1u);
        EXPECT_EQ(chip->num_regs, 3);
        // Every other member is zero.
        regmap_irq_chip rest = *chip;
        rest.name = nullptr;
        rest.irqs = nullptr;
        rest.status_base = rest.mask_base = rest.ack_base = 0;
        rest.num_regs = rest.num_irqs = 0;
        regmap_irq_chip zero{};
        EXPECT_EQ(std::memcmp(&rest, &zero, sizeof rest), 0);
        ASSERT_EQ(chip->num_irqs, static_cast<int>(c.rows->size()));
        unsigned used[3] = {};
        for (int n = 0; n < chip->num_irqs; ++n) {
            EXPECT_EQ(chip->irqs[n].reg_offset, (*c.rows)[n].reg) << "row " << n;
            EXPECT_EQ(chip->irqs[n].mask, (*c.rows)[n].mask) << "row " << n;
            regmap_irq_type zero_type{};
            EXPECT_EQ(std::memcmp(&chip->irqs[n].type, &zero_type, sizeof zero_type), 0) << "row " << n;
            used[(*c.rows)[n].reg] |= (*c.rows)[n].mask;
        }
        for (unsigned i = 0; i < 3; ++i)
            EXPECT_EQ(b.sim.reg(4 + i), used[i]) << "mask register " << 4 + i;
        EXPECT_FALSE(b.sim.line());
        remove_device(b);
    }
    EXPECT_TRUE(ksim::violations().empty()) << ksim::violations().front();
}

// S2MPA01 uses the S2MPS14 record; S2MPS13 and S2MPS15 have records of their
// own over the S2MPS14 rows; S2MPU02 has its own rows.
TEST_P(pmic_intr, SharedRecordsAndTables)
{
    const unsigned long types[] = {S2MPA01, S2MPS13X, S2MPS14X, S2MPS15X, S2MPU02};
    std::vector<kri::chip_info> got;
    int irq = line;
    for (unsigned long t : types) {
        board& b = add_board(t, irq++);
        ASSERT_EQ(init(&b.sec), 0);
        kri::chip_info info;
        ASSERT_TRUE(kri::info(b.sec.irq_data, &info));
        got.push_back(info);
    }
    EXPECT_EQ(got[0].chip, got[2].chip);
    EXPECT_NE(got[1].chip, got[2].chip);
    EXPECT_NE(got[3].chip, got[2].chip);
    EXPECT_EQ(got[1].chip->irqs, got[2].chip->irqs);
    EXPECT_EQ(got[3].chip->irqs, got[2].chip->irqs);
    EXPECT_NE(got[4].chip->irqs, got[2].chip->irqs);
    // Each chip got numbers of its own.
    for (size_t i = 1; i < got.size(); ++i)
        EXPECT_GE(got[i].first_irq, got[i - 1].first_irq + got[i - 1].chip->num_irqs);
}

// An event on one row runs exactly that row's handler and is acknowledged
// by writing its bit back to its status register.
TEST_P(pmic_intr, EachRowDispatchesExactlyItsHandler)
{
    for (const auto& c : chip_cases) {
        SCOPED_TRACE(c.name + std::string(" type ") + std::to_string(c.type));
        board& b = add_board(c.type);
        ASSERT_EQ(init(&b.sec), 0);
        int n_irqs = static_cast<int>(c.rows->size());
        for (int n = 0; n < n_irqs; ++n)
            request(kri::virq(b.sec.irq_data, n));
        EXPECT_EQ(kri::virq(b.sec.irq_data, n_irqs), -EINVAL);
        for (unsigned i = 0; i < 3; ++i)
            EXPECT_EQ(b.sim.reg(4 + i), 0u) << "mask register " << 4 + i;
        for (int n = 0; n < n_irqs; ++n) {
            const row& r = (*c.rows)[n];
            fired.clear();
            b.sim.log.clear();
            b.sim.raise(r.reg, static_cast<uint8_t>(r.mask));
            ASSERT_TRUE(b.sim.line());
            EXPECT_EQ(kri::fire(line), 1) << "row " << n;
            EXPECT_EQ(fired, std::vector<int>{kri::virq(b.sec.irq_data, n)}) << "row " << n;
            EXPECT_FALSE(b.sim.line());
            EXPECT_EQ(b.sim.reg(1 + r.reg), 0u);
            // Three status reads, one acknowledgement.
            ASSERT_EQ(b.sim.log.size(), 4u);
            for (unsigned i = 0; i < 3; ++i) {
                EXPECT_FALSE(b.sim.log[i].write);
                EXPECT_EQ(b.sim.log[i].reg, 1 + i);
            }
            EXPECT_TRUE(b.sim.log[3].write);
            EXPECT_EQ(b.sim.log[3].reg, 1 + r.reg);
            EXPECT_EQ(b.sim.log[3].value, r.mask);
        }
        for (int n = 0; n < n_irqs; ++n)
            release(kri::virq(b.sec.irq_data, n));
        remove_device(b);
    }
}

// Masked rows are neither dispatched nor acknowledged; unmasking one lets
// its latched event through. Several events at once each run their handler.
TEST_P(pmic_intr, MasksAndAcknowledgements)
{
    board& b = add_board(S2MPS14X);
    ASSERT_EQ(init(&b.sec), 0);
    const int rtca1 = kri::virq(b.sec.irq_data, S2MPS14_IRQ_RTCA1);
    const int tsd = kri::virq(b.sec.irq_data, S2MPS14_IRQ_TSD);
    const int pwronf = kri::virq(b.sec.irq_data, S2MPS14_IRQ_PWRONF);
    request(rtca1);
    EXPECT_EQ(b.sim.reg(5), 0x3fu & ~0x02u);

    b.sim.raise(2, 0x04);  // TSD, masked
    EXPECT_FALSE(b.sim.line());
    b.sim.log.clear();
    EXPECT_EQ(kri::fire(line), 0);
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(b.sim.reg(3), 0x04u);  // still latched
    for (const auto& a : b.sim.log)
        EXPECT_FALSE(a.write) << "register " << a.reg;

    request(tsd);
    EXPECT_EQ(b.sim.reg(6), 0x03u);
    EXPECT_TRUE(b.sim.line());
    b.sim.raise(1, 0x02);  // RTCA1
    b.sim.raise(0, 0x01);  // PWRONF, masked
    EXPECT_EQ(kri::fire(line), 2);
    EXPECT_EQ(fired, (std::vector<int>{rtca1, tsd}));
    EXPECT_EQ(b.sim.reg(2), 0u);
    EXPECT_EQ(b.sim.reg(3), 0u);
    EXPECT_EQ(b.sim.reg(1), 0x01u);  // the masked event stays

    release(rtca1);
    EXPECT_EQ(b.sim.reg(5), 0x3fu);
    fired.clear();
    b.sim.raise(1, 0x02);
    EXPECT_EQ(kri::fire(line), 0);
    EXPECT_TRUE(fired.empty());
    request(pwronf);
    EXPECT_EQ(kri::fire(line), 1);
    EXPECT_EQ(fired, std::vector<int>{pwronf});
}

// The PMIC's line wakes the threaded handler through the primary one; the
// line stays disabled (one-shot) until the thread has acknowledged the
// event, and a masked event never raises it.
TEST_P(pmic_intr, LineWakesTheThreadedHandlerOneShot)
{
    board& b = add_board(S5M8767X);
    b.drive_line = true;
    ASSERT_EQ(init(&b.sec), 0);
    const int rtca1 = kri::virq(b.sec.irq_data, S5M8767_IRQ_RTCA1);
    const int mrb = kri::virq(b.sec.irq_data, S5M8767_IRQ_MRB);
    request(rtca1);
    request(mrb);

    b.sim.raise(2, 0x02);
    ksim::irq::set_level(line, b.sim.line());
    EXPECT_EQ(ksim::irq::line_counts(line).runs, 1u);
    EXPECT_EQ(ksim::irq::depth(line), 1);
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(kri::run_threads(), 1);
    EXPECT_EQ(fired, std::vector<int>{rtca1});
    EXPECT_EQ(ksim::irq::depth(line), 0);
    EXPECT_FALSE(b.sim.line());
    EXPECT_EQ(kri::run_threads(), 0);

    // A masked event leaves the line low.
    b.sim.raise(0, 0x01);
    ksim::irq::set_level(line, b.sim.line());
    EXPECT_EQ(ksim::irq::line_counts(line).runs, 1u);

    // Two events in two registers: one wake, both handlers.
    fired.clear();
    b.sim.raise(1, 0x04);
    b.sim.raise(2, 0x02);
    ksim::irq::set_level(line, b.sim.line());
    EXPECT_EQ(kri::run_threads(), 2);
    EXPECT_EQ(fired, (std::vector<int>{mrb, rtca1}));
    EXPECT_EQ(ksim::irq::line_counts(line).runs, 2u);
    EXPECT_EQ(ksim::irq::depth(line), 0);
    EXPECT_EQ(b.sim.reg(1), 0x01u);  // the masked event stays latched
}

// Without an interrupt line the PMIC works without interrupts, whatever
// its type: a warning and success, and nothing registered.
TEST_P(pmic_intr, NoInterruptIsAWarningAndSuccess)
{
    for (unsigned long type : {0ul, 4ul, 6ul, 7ul, ULONG_MAX}) {
        SCOPED_TRACE(type);
        ksim::clear_log();
        board& b = add_board(type, 0);
        EXPECT_EQ(init(&b.sec), 0);
        EXPECT_EQ(b.sec.irq_data, nullptr);
        EXPECT_TRUE(kri::chips().empty());
        EXPECT_TRUE(b.sim.log.empty());
        auto log = messages();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].level, 4);
        EXPECT_EQ(log[0].text,
                  "i2c " + std::to_string(boards.size() - 1)
                      + "-0066: No interrupt specified, no interrupts\n");
    }
}

TEST_P(pmic_intr, UnknownTypeIsRefused)
{
    for (unsigned long type : {7ul, 8ul, 100ul, ULONG_MAX}) {
        SCOPED_TRACE(type);
        ksim::clear_log();
        board& b = add_board(type);
        EXPECT_EQ(init(&b.sec), -EINVAL);
        EXPECT_EQ(b.sec.irq_data, nullptr);
        EXPECT_TRUE(kri::chips().empty());
        EXPECT_TRUE(b.sim.log.empty());
        auto log = messages();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].level, 3);
        EXPECT_EQ(log[0].text,
                  "i2c " + std::to_string(boards.size() - 1) + "-0066: Unknown device type "
                      + std::to_string(type) + "\n");
    }
}

// A registration the facility refuses is returned with its message, and
// leaves nothing registered.
TEST_P(pmic_intr, RegistrationFailuresAreReported)
{
    struct fail_case {
        const char* name;
        int expect;
        std::function<void(board&)> arrange;
    };
    const fail_case cases[] = {
        {"facility out of memory", -ENOMEM, [](board&) { kri::fail_next_add(-ENOMEM); }},
        {"mask register write fails", -EIO, [](board& b) { b.sim.fail_next_write(-EIO); }},
        {"mask register read fails", -ETIMEDOUT, [](board& b) { b.sim.fail_next_read(-ETIMEDOUT); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ksim::clear_log();
        board& b = add_board(S5M8767X);
        c.arrange(b);
        EXPECT_EQ(init(&b.sec), c.expect);
        EXPECT_EQ(b.sec.irq_data, nullptr);
        EXPECT_TRUE(kri::chips().empty());
        auto log = messages();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].level, 3);
        EXPECT_EQ(log[0].text,
                  "i2c " + std::to_string(boards.size() - 1)
                      + "-0066: Failed to register IRQ chip: " + std::to_string(c.expect) + "\n");
        remove_device(b);
    }
    // A line another chip holds.
    board& first = add_board(S2MPS11X);
    ASSERT_EQ(init(&first.sec), 0);
    board& second = add_board(S2MPS14X);
    ksim::clear_log();
    EXPECT_EQ(init(&second.sec), -EBUSY);
    EXPECT_EQ(second.sec.irq_data, nullptr);
    EXPECT_EQ(kri::chips().size(), 1u);
    EXPECT_TRUE(logged(3, "i2c 4-0066: Failed to register IRQ chip: -16\n"));
}

// The chip goes with the PMIC's device: the line is free again and a new
// device can register on it.
TEST_P(pmic_intr, ChipIsReleasedWithTheDevice)
{
    board& b = add_board(S2MPU02);
    ASSERT_EQ(init(&b.sec), 0);
    ASSERT_EQ(kri::chips().size(), 1u);
    remove_device(b);
    EXPECT_TRUE(kri::chips().empty());
    EXPECT_EQ(kri::fire(line), -ENOENT);
    board& again = add_board(S2MPU02);
    ASSERT_EQ(init(&again.sec), 0);
    request(kri::virq(again.sec.irq_data, S2MPU02_IRQ_TSD));
    again.sim.raise(2, 0x04);
    EXPECT_EQ(kri::fire(line), 1);
    EXPECT_EQ(fired.size(), 1u);
}

KSIM_BOTH_SITE_MODES(pmic_intr);

}  // namespace
