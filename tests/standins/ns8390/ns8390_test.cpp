// The simulated NS8390 controller on its own: register pages, commands,
// interrupt status and mask, the receive ring, transmission and tallies.
#include <gtest/gtest.h>

#include "standins/ns8390/ns8390.h"

namespace {

using ns8390::chip;

// A started chip with a ring of pages 0x4c..0x7f, empty.
chip started(uint8_t rcr = 0x04)
{
    // The stop page 0x80 is exclusive, one past the last ring page. The boundary starts at 0x7f,
    // the page just before the write page 0x4c in ring order, and that is what makes the ring
    // empty.
    chip c;
    c.write(0x01, 0x4c);
    c.write(0x02, 0x80);
    c.write(0x03, 0x7f);
    // Page 1 with the chip stopped: here registers 1 to 6 hold the station address, not the ring
    // setup written above.
    c.write(0x00, 0x61);
    for (unsigned i = 0; i < 6; ++i)
        c.write(1 + i, static_cast<uint8_t>(0x10 + i));
    c.write(0x07, 0x4c);
    // Starts the chip and returns to page 0. This has to come before the next two writes, because
    // on page 1 register 0x0f is a multicast filter byte, not the interrupt mask.
    c.write(0x00, 0x22);
    c.write(0x0c, rcr);
    c.write(0x0f, 0x3f);
    return c;
}

// Six address bytes followed by the low byte of each index, so misplaced data shows up: byte 999
// is 999 - 3 * 256 = 231. Both `len` and `dest` must be at least 6 long, as nothing checks them.
std::vector<uint8_t> frame(size_t len, std::vector<uint8_t> dest = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15})
{
    std::vector<uint8_t> f(len, 0x5a);
    for (size_t i = 0; i < 6; ++i)
        f[i] = dest[i];
    for (size_t i = 6; i < len; ++i)
        f[i] = static_cast<uint8_t>(i);
    return f;
}

TEST(ns8390_sim, PagesSelectDifferentRegistersAndReadsDifferFromWrites)
{
    chip c;
    c.write(0x0f, 0x3f);  // page 0: interrupt mask
    c.write(0x00, 0x61);  // page 1
    c.write(0x0f, 0xab);  // multicast filter byte 7
    c.write(0x07, 0x55);  // current page
    EXPECT_EQ(c.read(0x07), 0x55);
    EXPECT_EQ(c.read(0x0f), 0xab);
    c.write(0x00, 0x21);  // page 0 again
    EXPECT_EQ(c.imr, 0x3f);
    EXPECT_EQ(c.mar[7], 0xab);
    EXPECT_EQ(c.read(0x0f), 0);  // the missed-frame tally, not the mask
    // Register 7 on page 0 is the interrupt status. It shows the reset bit, as this chip was never
    // started, and not the 0x55 written to the same offset on page 1.
    EXPECT_EQ(c.read(0x07), ns8390::isr_reset);
    // Five writes and four reads through the registers; looking at `imr` and `mar` directly leaves
    // no trace. Entry 7 is the read of the tally, after the switch back to page 0.
    ASSERT_EQ(c.trace.size(), 9u);
    EXPECT_EQ(c.trace[2], (ns8390::access{1, 0x0f, true, 0xab}));
    EXPECT_EQ(c.trace[7], (ns8390::access{0, 0x0f, false, 0}));
}

TEST(ns8390_sim, InterruptOutputFollowsStatusAndMask)
{
    chip c = started();
    std::vector<bool> levels;
    c.irq_out = [&](bool l) { levels.push_back(l); };
    c.raise(ns8390::isr_rdc);  // masked
    EXPECT_TRUE(levels.empty());
    c.raise(ns8390::isr_rx);
    c.write(0x07, ns8390::isr_rx);  // acknowledged
    // The line went up and down once. The masked bit raised earlier is still pending but does not
    // hold the line high.
    EXPECT_EQ(levels, (std::vector<bool>{true, false}));
    // A stuck bit survives its acknowledgement: writing 0xff would clear the whole status, yet
    // this bit still reads as set and keeps the line active. `raise(0)` adds no bit of its own.
    c.stuck_isr = ns8390::isr_tx;
    c.raise(0);
    c.write(0x07, 0xff);
    EXPECT_EQ(c.read(0x07) & ns8390::isr_tx, ns8390::isr_tx);
    EXPECT_TRUE(c.interrupt_level());
}

TEST(ns8390_sim, FramesGoIntoTheRingWithHeadersAndWrap)
{
    chip c = started();
    size_t n = 0;
    // 1000-byte frames (4 pages) around a 52-page ring, freeing as a
    // driver would.
    for (int i = 0; i < 30; ++i) {
        // The write page before the frame is where its header goes; page number times 256 gives
        // the memory address.
        uint8_t at = c.curr;
        auto f = frame(1000);
        ASSERT_TRUE(c.receive(f)) << i;
        EXPECT_EQ(c.mem[at * 256u], ns8390::rsr_ok);
        uint8_t next = c.mem[at * 256u + 1];
        EXPECT_EQ(next, c.curr);
        // The length is stored low byte first and includes the 4-byte header: 1000 + 4 = 1004.
        // That fits in 4 pages (1024 bytes), so 13 frames make one lap and 30 frames go round more
        // than twice.
        EXPECT_EQ(c.mem[at * 256u + 2] | c.mem[at * 256u + 3] << 8, 1004);
        unsigned p = at * 256u + 4;
        for (size_t k = 0; k < f.size(); ++k, ++p) {
            if (p >= 0x8000)
                p = 0x4c00;
            ASSERT_EQ(c.mem[p], f[k]) << i << " " << k;
        }
        // Frees the frame by moving the boundary to the page before the next one. Before 0x4c that
        // is 0x7f, since 0x4b lies outside the ring.
        c.bnry = static_cast<uint8_t>(next == 0x4c ? 0x7f : next - 1);
        ++n;
    }
    EXPECT_EQ(c.isr & ns8390::isr_rx, ns8390::isr_rx);
}

TEST(ns8390_sim, AFullRingOverruns)
{
    chip c = started();
    int taken = 0;
    while (c.receive(frame(1000)))
        ++taken;
    // Twelve frames take 48 pages. A thirteenth would need 52, but one page has to stay free so
    // that a full ring differs from an empty one.
    EXPECT_EQ(taken, 12);  // 51 usable pages
    EXPECT_EQ(c.isr & ns8390::isr_overrun, ns8390::isr_overrun);
    EXPECT_EQ(c.read(0x0f), 1);  // missed
    EXPECT_EQ(c.read(0x0f), 0);  // cleared when read
}

TEST(ns8390_sim, AddressFilter)
{
    struct row {
        uint8_t rcr;
        std::vector<uint8_t> dest;
        bool taken;
    };
    const std::vector<uint8_t> own = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15}, other = {0x02, 1, 2, 3, 4, 5},
                               bcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                               group = {0x01, 0x00, 0x5e, 0, 0, 1};
    // The rows differ in the receive configuration: 0x04 accepts broadcast, 0x08 multicast that
    // passes the hash filter, 0x10 any station address, and 0x20 only monitors, so even the chip's
    // own address is not stored.
    for (const row& r :
         {row{0x04, own, true}, row{0x04, other, false}, row{0x04, bcast, true}, row{0x00, bcast, false},
          row{0x04, group, false}, row{0x0c, group, true}, row{0x1c, other, true}, row{0x20, own, false}}) {
        chip c = started(r.rcr);
        // Hash 31 is byte 3, bit 7 of the filter, so the byte becomes 0x80. The bit is set for all
        // rows, yet the group frame is still refused under 0x04, because multicast is off there.
        c.mar[31 >> 3] = 1u << (31 & 7);  // the group's bit
        EXPECT_EQ(c.receive(frame(64, r.dest)), r.taken) << int{r.rcr};
    }
    chip stopped;
    EXPECT_FALSE(stopped.receive(frame(64)));
}

TEST(ns8390_sim, MulticastHashOfKnownAddresses)
{
    // Values of the controller's hash (top six bits of the CRC-32 over the
    // address as sent) computed with an independent CRC implementation.
    struct row {
        std::vector<uint8_t> addr;
        unsigned index;
    };
    // An index runs from 0 to 63 and selects one bit of the 8 filter bytes: 62 is byte 7, bit 6.
    for (const row& r : {row{{0x01, 0x00, 0x5e, 0, 0, 1}, 31}, row{{0x33, 0x33, 0, 0, 0, 1}, 62},
                         row{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 63}, row{{0x01, 0x80, 0xc2, 0, 0, 0}, 25}})
        EXPECT_EQ(chip::hash_index(r.addr.data()), r.index);
}

TEST(ns8390_sim, TransmissionAndCompletion)
{
    chip c = started();
    for (unsigned i = 0; i < 100; ++i)
        c.mem[0x4000 + i] = static_cast<uint8_t>(i);
    // The start is a page number, so 0x40 means address 0x4000, below the receive ring. The length
    // follows in two halves, low byte first: 100 + 0 * 256.
    c.write(0x04, 0x40);
    c.write(0x05, 100);
    c.write(0x06, 0);
    c.write(0x00, 0x26);
    ASSERT_EQ(c.wire.size(), 1u);
    EXPECT_EQ(c.wire[0].size(), 100u);
    EXPECT_EQ(c.wire[0][99], 99);
    // The transmit bit stays set until `complete_tx` is called, so a test decides how long the
    // chip is busy.
    EXPECT_TRUE(c.read(0x00) & ns8390::cr_transmit);
    c.write(0x00, 0x26);  // busy: nothing more goes out
    EXPECT_EQ(c.wire.size(), 1u);
    c.complete_tx(0x01);
    EXPECT_FALSE(c.transmitting());
    EXPECT_EQ(c.read(0x04), 0x01);
    EXPECT_EQ(c.isr & (ns8390::isr_tx | ns8390::isr_tx_err), ns8390::isr_tx);
    c.write(0x00, 0x26);
    c.complete_tx(0x08);
    // The earlier success bit was never acknowledged, so the check looks at the error bit alone.
    EXPECT_EQ(c.isr & ns8390::isr_tx_err, ns8390::isr_tx_err);
    chip stopped;
    // The stop bit together with the transmit bit: a stopped chip sends nothing.
    stopped.write(0x00, 0x26 | 0x01);
    EXPECT_TRUE(stopped.wire.empty());
}

TEST(ns8390_sim, TalliesClearOnReadAndStopAt192)
{
    chip c = started();
    for (int i = 0; i < 200; ++i)
        c.receive_bad_crc();
    c.receive_misaligned();
    EXPECT_EQ(c.isr & ns8390::isr_counters, ns8390::isr_counters);
    // 200 errors were counted, but the tally stops at 192 instead of wrapping. The first read
    // returns it and clears it, so the second gives 0.
    EXPECT_EQ(c.read(0x0e), 192);
    EXPECT_EQ(c.read(0x0e), 0);
    // The misaligned frame has a tally of its own and did not add to the CRC one.
    EXPECT_EQ(c.read(0x0d), 1);
    c.removed = true;
    // With the chip gone, a read gives all ones, which a driver could mistake for every status bit
    // being set.
    EXPECT_EQ(c.read(0x07), 0xff);
}

}  // namespace
