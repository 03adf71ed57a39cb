// A simulated NS8390 network controller: the register file (pages selected
// by command bits 7:6; page 0 reads and writes reach different registers),
// the start, stop and transmit commands, interrupt status and mask, the
// receive ring in 64 KiB of board memory (wrap-around at the stop page,
// overrun when the boundary would be passed), transmission with
// completion and error statuses, and the three tally counters, which clear
// when read and stop at 192. Every register access is logged.
//
// Pure logic: the wire (frames in and out) and the interrupt output are
// driven by the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace ns8390 {

// Register offsets and bits the model knows.
enum : uint8_t {
    cr_stop = 0x01,
    cr_start = 0x02,
    cr_transmit = 0x04,
    cr_page_shift = 6,
    isr_rx = 0x01,
    isr_tx = 0x02,
    isr_rx_err = 0x04,
    isr_tx_err = 0x08,
    isr_overrun = 0x10,
    isr_counters = 0x20,
    isr_rdc = 0x40,
    isr_reset = 0x80,
    rcr_broadcast = 0x04,
    rcr_multicast = 0x08,
    rcr_promiscuous = 0x10,
    rcr_monitor = 0x20,
    rsr_ok = 0x01,
    rsr_physical = 0x20,
};

struct access {
    uint8_t page;
    uint8_t offset;
    bool write;
    uint8_t value;
    bool operator==(const access&) const = default;
};

struct chip {
    // Command register (page bits, remote DMA, transmit, start, stop).
    uint8_t cr = 0x21;
    // Page 0.
    uint8_t pstart = 0, pstop = 0, bnry = 0, tpsr = 0, tbcr0 = 0, tbcr1 = 0;
    uint8_t isr = isr_reset, imr = 0, rcr = 0, tcr = 0, dcr = 0, rbcr0 = 0, rbcr1 = 0, tsr = 0;
    uint8_t tally[3] = {};  // frame alignment, CRC, missed
    // Page 1.
    uint8_t par[6] = {}, curr = 0, mar[8] = {};

    std::vector<uint8_t> mem = std::vector<uint8_t>(65536);
    std::vector<access> trace;
    std::vector<std::vector<uint8_t>> wire;  // frames sent
    bool removed = false;                    // every read gives 0xff
    uint8_t stuck_isr = 0;                   // status bits that never clear
    uint8_t par_xor[6] = {};                 // station address bits that read back wrong
    std::function<void(bool)> irq_out;       // level of the interrupt output

    uint8_t read(unsigned offset);
    void write(unsigned offset, uint8_t value);

    bool stopped() const { return cr & cr_stop; }
    bool transmitting() const { return cr & cr_transmit; }
    bool interrupt_level() const;

    // Frame arriving from the wire. Returns false when the chip does not
    // take it (stopped, monitor mode, filtered out, overrun).
    bool receive(const std::vector<uint8_t>& frame);
    // A frame with a CRC (or frame-alignment) error: counted, not stored.
    void receive_bad_crc();
    void receive_misaligned();
    // Writes a receive header with any fields at the current page and moves
    // the current page to `new_curr` (a frame the chip stored oddly).
    void put_header(uint8_t status, uint8_t next, uint16_t count, uint8_t new_curr);
    // Ends the transmission in progress with transmit status `status`
    // (0x01 sent; 0x08 aborted and 0x20 underrun raise the transmit-error
    // interrupt, everything else the transmitted one).
    void complete_tx(uint8_t status);
    // Raises status bits directly.
    void raise(uint8_t bits);

    // Whether the hash filter takes a multicast address: bit (top six bits
    // of the address's CRC-32, most significant bit first) of the filter.
    static unsigned hash_index(const uint8_t* addr);
    // Free ring pages between the chip's write pointer and the boundary.
    unsigned free_pages() const;

private:
    uint8_t page() const { return cr >> cr_page_shift; }
    void count(int which);
    void update_irq();
    bool level_ = false;
};

}  // namespace ns8390
