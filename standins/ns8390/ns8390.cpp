// The simulated NS8390 controller (see ns8390.h).
#include "standins/ns8390/ns8390.h"

#include <cstring>

namespace ns8390 {

// Counts the stuck bits as latched and leaves out bit 7, so the reset state cannot drive the line:
// isr 0x80 with imr 0x7f gives false, isr 0x81 gives true.
bool chip::interrupt_level() const
{
    return ((isr | stuck_isr) & imr & 0x7f) != 0;
}

// Calls irq_out on a change of level, not on each new status bit. Methods that alter isr or imr
// end with this call, or the caller's view of the line would go stale.
void chip::update_irq()
{
    bool level = interrupt_level();
    if (level != level_) {
        level_ = level;
        if (irq_out)
            irq_out(level);
    }
}

// A tally holds at 192, and from 128 on each further event sets the counter status again, even
// after a driver has cleared it. Callers run update_irq() themselves.
void chip::count(int which)
{
    if (tally[which] < 192)
        tally[which]++;
    if (tally[which] >= 128)
        isr |= isr_counters;
}

uint8_t chip::read(unsigned offset)
{
    uint8_t v = 0;
    const uint8_t pg = page();
    if (offset == 0) {
        v = cr;
    } else if (pg == 0) {
        switch (offset) {
        case 0x03:
            v = bnry;
            break;
        case 0x04:
            v = tsr;
            break;
        case 0x07:
            v = isr | stuck_isr;
            break;
        case 0x0c:
            v = 0;
            break;  // receive status (not modelled)
        case 0x0d:
        case 0x0e:
        case 0x0f:
            v = tally[offset - 0x0d];
            tally[offset - 0x0d] = 0;  // clear on read
            break;
        default:
            v = 0;
            break;
        }
    } else if (pg == 1) {
        if (offset >= 1 && offset <= 6)
            v = par[offset - 1] ^ par_xor[offset - 1];
        else if (offset == 7)
            v = curr;
        else
            v = mar[offset - 8];
    }
    // Replaces the value after the register's side effects, so a tally is still cleared and the
    // log shows 0xff.
    if (removed)
        v = 0xff;
    trace.push_back({pg, static_cast<uint8_t>(offset), false, v});
    return v;
}

void chip::write(unsigned offset, uint8_t value)
{
    // Taken before the command register changes, so a write that switches pages is logged under
    // the old page.
    const uint8_t pg = page();
    trace.push_back({pg, static_cast<uint8_t>(offset), true, value});
    if (offset == 0) {
        bool was_transmitting = transmitting();
        // The transmit bit survives a command write without it; complete_tx() is what ends a
        // transmission. With cr 0x26, writing 0x22 leaves 0x26.
        cr = static_cast<uint8_t>((value & ~cr_transmit) | (cr & cr_transmit));
        if (value & cr_stop) {
            cr = static_cast<uint8_t>((cr & ~cr_start) | cr_stop);
            isr |= isr_reset;
        } else if (value & cr_start) {
            cr = static_cast<uint8_t>((cr & ~cr_stop) | cr_start);
            isr &= static_cast<uint8_t>(~isr_reset);
        }
        // A second transmit command during a transmission sends nothing. The frame is copied now,
        // so later changes to board memory do not reach it: tpsr 0x40 and a count of 60 take
        // 0x4000 to 0x403b.
        if ((value & cr_transmit) && !stopped() && !was_transmitting) {
            unsigned len = tbcr0 | tbcr1 << 8;
            unsigned at = tpsr * 256u;
            std::vector<uint8_t> frame;
            for (unsigned i = 0; i < len; ++i)
                frame.push_back(mem[(at + i) & 0xffff]);
            wire.push_back(std::move(frame));
            cr |= cr_transmit;
        }
        update_irq();
        return;
    }
    if (pg == 0) {
        switch (offset) {
        case 0x01:
            pstart = value;
            break;
        case 0x02:
            pstop = value;
            break;
        case 0x03:
            bnry = value;
            break;
        case 0x04:
            tpsr = value;
            break;
        case 0x05:
            tbcr0 = value;
            break;
        case 0x06:
            tbcr1 = value;
            break;
        case 0x07:
            // Writing 1 clears a bit, except the reset bit, which follows stop and start: isr 0x83
            // written with 0xff becomes 0x80.
            isr &= static_cast<uint8_t>(~(value & 0x7f));
            break;
        case 0x0a:
            rbcr0 = value;
            break;
        case 0x0b:
            rbcr1 = value;
            break;
        case 0x0c:
            rcr = value;
            break;
        case 0x0d:
            tcr = value;
            break;
        case 0x0e:
            dcr = value;
            break;
        case 0x0f:
            imr = value & 0x7f;
            break;
        default:
            break;
        }
    } else if (pg == 1) {
        if (offset >= 1 && offset <= 6)
            par[offset - 1] = value;
        else if (offset == 7)
            curr = value;
        else
            mar[offset - 8] = value;
    }
    update_irq();
}

unsigned chip::hash_index(const uint8_t* addr)
{
    // The register shifts left; each address bit enters in wire order
    // (least significant bit of each byte first).
    uint32_t crc = 0xffffffffu;
    for (int i = 0; i < 6; ++i)
        for (int bit = 0; bit < 8; ++bit) {
            uint32_t in = (addr[i] >> bit) & 1u;
            uint32_t top = crc >> 31;
            crc <<= 1;
            if (top ^ in)
                crc ^= 0x04c11db7u;
        }
    // Gives 0 to 63. receive() uses the upper three bits as the byte of mar and the lower three as
    // the bit: 43 is mar[5], bit 3.
    return crc >> 26;
}

unsigned chip::free_pages() const
{
    unsigned ring = static_cast<unsigned>(pstop - pstart);
    // An empty or inverted ring has no room; this also keeps the modulo from dividing by zero.
    if (!ring || pstop <= pstart)
        return 0;
    // Equal pointers count as full, so bnry must trail curr for frames to arrive. With 58 pages
    // from 0x46, bnry 0x46 and curr 0x47 leave (0x46 + 58 - 0x47) % 58 = 57.
    return (bnry + ring - curr) % ring;
}

bool chip::receive(const std::vector<uint8_t>& frame)
{
    if (stopped() || (rcr & rcr_monitor) || frame.size() < 6)
        return false;
    const uint8_t* dest = frame.data();
    bool broadcast = true;
    for (int i = 0; i < 6; ++i)
        broadcast = broadcast && dest[i] == 0xff;
    bool multicast = dest[0] & 1;
    bool take = rcr & rcr_promiscuous;
    if (broadcast)
        take = take || (rcr & rcr_broadcast);
    else if (multicast)
        take = take || ((rcr & rcr_multicast) && (mar[hash_index(dest) >> 3] >> (hash_index(dest) & 7) & 1));
    else
        take = take || std::memcmp(dest, par, 6) == 0;
    if (!take)
        return false;

    unsigned count_bytes = static_cast<unsigned>(frame.size()) + 4;
    // Rounds header plus frame up to whole pages: 252 bytes of frame fit one page, 253 take two.
    unsigned pages = (count_bytes + 255) / 256;
    if (pages > free_pages()) {
        isr |= isr_overrun;
        count(2);
        update_irq();
        return false;
    }
    uint8_t status = rsr_ok | (multicast ? rsr_physical : 0);
    unsigned ring = static_cast<unsigned>(pstop - pstart);
    // With a ring of 0x46 to 0x80, two pages from 0x7f give 0x46 + (57 + 2) % 58 = 0x47.
    uint8_t next = static_cast<uint8_t>(pstart + (curr - pstart + pages) % ring);
    // Header and data, wrapping from the stop page to the start page.
    std::vector<uint8_t> bytes = {status, next, static_cast<uint8_t>(count_bytes),
                                  static_cast<uint8_t>(count_bytes >> 8)};
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    unsigned at = curr * 256u;
    for (uint8_t b : bytes) {
        if (at >= pstop * 256u)
            at = pstart * 256u;
        mem[at++] = b;
    }
    // The pointer and the interrupt follow the data, so an irq_out handler finds a complete frame.
    curr = next;
    isr |= isr_rx;
    update_irq();
    return true;
}

void chip::receive_bad_crc()
{
    count(1);
    isr |= isr_rx_err;
    update_irq();
}

void chip::receive_misaligned()
{
    count(0);
    isr |= isr_rx_err;
    update_irq();
}

// Skips the filter and room check of receive(). Four bytes from a page start stay inside that
// page.
void chip::put_header(uint8_t status, uint8_t next, uint16_t count_field, uint8_t new_curr)
{
    unsigned at = curr * 256u;
    mem[at] = status;
    mem[at + 1] = next;
    mem[at + 2] = static_cast<uint8_t>(count_field);
    mem[at + 3] = static_cast<uint8_t>(count_field >> 8);
    curr = new_curr;
    isr |= isr_rx;
    update_irq();
}

void chip::complete_tx(uint8_t status)
{
    tsr = status;
    // Frees the transmitter, so the next transmit command can send a frame.
    cr &= static_cast<uint8_t>(~cr_transmit);
    isr |= (status & (0x08 | 0x20)) ? isr_tx_err : isr_tx;
    update_irq();
}

void chip::raise(uint8_t bits)
{
    isr |= bits;
    update_irq();
}

}  // namespace ns8390
