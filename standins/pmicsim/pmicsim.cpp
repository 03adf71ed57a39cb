/*
 * Keeps one 256-byte array behind read() and write(), where the status registers differ from the
 * rest in how a write acts, and line() works out the interrupt level from that array on demand.
 */
#include "standins/pmicsim/pmicsim.h"

namespace pmicsim {

namespace {
bool is_status(unsigned reg)
{
    return reg >= pmic::status_base && reg < pmic::status_base + pmic::num_regs;
}
}  // namespace

int pmic::read(unsigned reg, unsigned* value)
{
    if (reg > 0xff) {
        violations.push_back("read of register " + std::to_string(reg));
        return -5;
    }
    // An injected error is used up here; the access is not logged and *value stays as it was.
    if (fail_read_) {
        int r = fail_read_;
        fail_read_ = 0;
        return r;
    }
    *value = regs_[reg];
    log.push_back({false, reg, *value});
    return 0;
}

int pmic::write(unsigned reg, unsigned value)
{
    if (reg > 0xff || value > 0xff) {
        violations.push_back("write of " + std::to_string(value) + " to register " + std::to_string(reg));
        return -5;
    }
    if (fail_write_) {
        int r = fail_write_;
        fail_write_ = 0;
        return r;
    }
    log.push_back({true, reg, value});
    // Status 0x05 written with 0x01 becomes 0x04.
    if (is_status(reg))
        regs_[reg] &= static_cast<uint8_t>(~value);
    else
        regs_[reg] = static_cast<uint8_t>(value);
    return 0;
}

void pmic::raise(unsigned index, uint8_t bits)
{
    if (index < num_regs)
        regs_[status_base + index] |= bits;
}

bool pmic::line() const
{
    for (unsigned i = 0; i < num_regs; ++i)
        if (regs_[status_base + i] & ~regs_[mask_base + i])
            return true;
    return false;
}

}  // namespace pmicsim
