// A simulated S5M/S2MP PMIC register file, as far as its interrupt logic
// goes: three interrupt status registers from `status_base` that latch
// events and clear the bits written to them with 1, three mask registers
// from `mask_base` (a set bit masks; all clear at power-on), and plain
// storage for every other register. The interrupt line is asserted while
// any latched bit is unmasked. Every access is logged; an access can be
// made to fail once. Pure logic: the caller decides when the line is
// serviced.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pmicsim {

struct access {
    bool write;
    unsigned reg;
    unsigned value;
};

class pmic {
public:
    static constexpr unsigned status_base = 1;
    static constexpr unsigned mask_base = 4;
    static constexpr unsigned num_regs = 3;

    // Register access over the bus: 0 or the injected error.
    int read(unsigned reg, unsigned* value);
    int write(unsigned reg, unsigned value);

    // An event: latch `bits` into status register `index` (0-2).
    void raise(unsigned index, uint8_t bits);
    bool line() const;
    uint8_t reg(unsigned r) const { return regs_[r & 0xff]; }

    // The next read / write fails with `err` (negative), once.
    void fail_next_read(int err) { fail_read_ = err; }
    void fail_next_write(int err) { fail_write_ = err; }

    std::vector<access> log;
    std::vector<std::string> violations;  // accesses outside the register file

private:
    uint8_t regs_[256] = {};
    int fail_read_ = 0;
    int fail_write_ = 0;
};

}  // namespace pmicsim
