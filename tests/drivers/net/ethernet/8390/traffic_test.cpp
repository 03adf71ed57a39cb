// Module "8390", second half: transmission with the two on-board buffers,
// reception from the ring, the interrupt service and its limits, overrun
// recovery, the transmit time-out, the polled entry, the debug sites, and
// the exports as an importing module sees them.
#include <cstring>

#include <kavro/interrupt.h>

#include "board.h"

namespace board8390 {
namespace {

using ns8390::access;

// Each test drives a simulated board through the network stack's calls and the interrupt line,
// then compares the chip's registers and register trace, the library's own fields (tx1, tx2,
// lasttx, txing, current_page) and the device counters. A test starts with up(), which loads the
// module and opens the interface. Tests that need several configurations in one body tear the
// fixture down and set it up again between rounds. Many of them hold the line with disable_irq()
// so that events pile up in the chip and are served together when enable_irq() releases them.
class ei_traffic : public fixture {
protected:
    // Trace and log are cleared last, after open(), so later counts and log checks see only what
    // the test itself caused. The function returns void because ASSERT_TRUE can only be used in
    // such functions.
    void up(const std::string& params = "")
    {
        load(params);
        ASSERT_TRUE(make());
        open();
        b.chip.trace.clear();
        ksim::clear_log();
    }
    // The value must match exactly, so a command written with one more bit set is a different
    // entry. The page is part of the match because the chip's register pages reuse the same
    // offsets.
    size_t count_writes(uint8_t page, uint8_t offset, uint8_t value) const
    {
        size_t n = 0;
        for (const auto& a : b.chip.trace)
            n += a.write && a.page == page && a.offset == offset && a.value == value;
        return n;
    }
    size_t count_reads(uint8_t page, uint8_t offset) const
    {
        size_t n = 0;
        for (const auto& a : b.chip.trace)
            n += !a.write && a.page == page && a.offset == offset;
        return n;
    }
    // at() throws for a frame that was never delivered, which fails the test instead of reading
    // past the end.
    std::vector<uint8_t> received_bytes(size_t i) const { return ksim::net::received().at(i).bytes; }
};

TEST_P(ei_traffic, ShortFramesArePaddedWithZeros)
{
    up();
    auto f = frame(42);
    EXPECT_EQ(ksim::net::xmit(dev, f, SKBTX_SW_TSTAMP), NETDEV_TX_OK);
    ASSERT_EQ(b.chip.wire.size(), 1u);
    std::vector<uint8_t> want = f;
    // The expected frame is the 42 bytes given plus 18 zeros, up to the 60-byte Ethernet minimum
    // without checksum.
    want.resize(60, 0);
    EXPECT_EQ(b.chip.wire[0], want);
    // Bytes are counted when the frame is handed to the chip and with the padding included, so 60
    // and not 42; tx_packets follows only at completion.
    EXPECT_EQ(dev->stats.tx_bytes, 60u);
    EXPECT_EQ(ksim::net::skbs().consumed, 1u);
    EXPECT_EQ(ksim::net::skbs().timestamps, 1u);
    // A buffer's field is 0 when it is free, -1 while the chip sends it, and otherwise the length
    // of a loaded frame that waits its turn.
    EXPECT_EQ(ei->tx1, -1);
    EXPECT_EQ(ei->lasttx, -1);
    EXPECT_EQ(ei->txing, 1u);
    // The frame was loaded with the chip's interrupts masked and irqlock
    // set (a handler already on its way backs off); both undone after.
    EXPECT_EQ(b.imr_at_output, 0);
    EXPECT_TRUE(b.irqlock_at_output);
    EXPECT_EQ(ksim::irq::depth(irq), 0);
    EXPECT_EQ(b.chip.imr, 0x3f);

    b.chip.complete_tx(0x01);
    EXPECT_EQ(dev->stats.tx_packets, 1u);
    EXPECT_EQ(ei->tx1, 0);
    // lasttx is 20 once buffer 1 has finished with nothing waiting in buffer 2; the next test
    // shows 2 and 10 for buffer 2.
    EXPECT_EQ(ei->lasttx, 20);
    EXPECT_EQ(ei->txing, 0u);
    EXPECT_EQ(ksim::net::queue_wakes(), 1u);

    auto big = frame(1514, mac, 9);
    EXPECT_EQ(ksim::net::xmit(dev, big), NETDEV_TX_OK);
    EXPECT_EQ(b.chip.wire.at(1), big);
    EXPECT_EQ(dev->stats.tx_bytes, 60u + 1514u);
    EXPECT_EQ(ksim::net::skbs().timestamps, 1u);  // only the frame that asked
}

TEST_P(ei_traffic, SecondFrameWaitsInBufferTwoThenChains)
{
    up();
    // The different lengths tell the frames apart in tx2, on the wire and in the byte count.
    auto a = frame(100, mac, 1), c = frame(200, mac, 2), d = frame(300, mac, 3);
    EXPECT_EQ(ksim::net::xmit(dev, a), NETDEV_TX_OK);
    // One buffer is still free, so the queue has to stay open for a second frame.
    EXPECT_FALSE(netif_queue_stopped(dev));
    EXPECT_EQ(ksim::net::xmit(dev, c), NETDEV_TX_OK);
    EXPECT_EQ(ei->tx1, -1);
    EXPECT_EQ(ei->lasttx, -1);
    EXPECT_EQ(ei->tx2, 200);
    EXPECT_EQ(ei->txqueue, 1);
    EXPECT_EQ(b.chip.wire.size(), 1u);
    EXPECT_TRUE(netif_queue_stopped(dev));

    // Both buffers busy: refused, counted, the chip's interrupts back on.
    EXPECT_EQ(ksim::net::xmit(dev, d), NETDEV_TX_BUSY);
    EXPECT_EQ(dev->stats.tx_errors, 1u);
    EXPECT_TRUE(netif_queue_stopped(dev));
    EXPECT_EQ(b.chip.imr, 0x3f);
    EXPECT_EQ(ei->irqlock, 0u);
    EXPECT_EQ(ksim::irq::depth(irq), 0);
    EXPECT_EQ(ksim::net::skbs().dropped, 1u);  // the stack's copy

    b.chip.complete_tx(0x01);  // buffer 1 done: buffer 2 starts
    ASSERT_EQ(b.chip.wire.size(), 2u);
    EXPECT_EQ(b.chip.wire[1], c);
    // Buffer 2 begins six 256-byte pages after buffer 1. That is 1536 bytes, enough for a full
    // 1514-byte frame.
    EXPECT_EQ(b.chip.tpsr, tx_start + 6);
    EXPECT_EQ(ei->tx1, 0);
    EXPECT_EQ(ei->tx2, -1);
    // 2 means that buffer 2 was started and is still being sent; it becomes 10 when that
    // transmission completes.
    EXPECT_EQ(ei->lasttx, 2);
    // Buffer 1 is free again, so the queue reopens although buffer 2 is still on its way out.
    EXPECT_FALSE(netif_queue_stopped(dev));

    b.chip.complete_tx(0x01);
    EXPECT_EQ(ei->tx2, 0);
    EXPECT_EQ(ei->lasttx, 10);
    EXPECT_EQ(ei->txing, 0u);
    EXPECT_EQ(dev->stats.tx_packets, 2u);
    // This is 100 + 200 for the two frames sent. The refused frame, by chance also 300 bytes long,
    // adds nothing.
    EXPECT_EQ(dev->stats.tx_bytes, 300u);
}

TEST_P(ei_traffic, TriggerWithTheTransmitterBusyWarns)
{
    up();
    EXPECT_EQ(ksim::net::xmit(dev, frame(100)), NETDEV_TX_OK);
    // The library believes the transmitter idle while the chip still sends.
    ei->txing = 0;
    ei->tx1 = 0;
    // The first frame's own start command must not be found by the counts below.
    b.chip.trace.clear();
    EXPECT_EQ(ksim::net::xmit(dev, frame(120)), NETDEV_TX_OK);
    EXPECT_TRUE(logged(4, "sim8390 eth0: trigger_send() called with the transmitter busy\n"));
    // The trigger gives up before it touches the chip: neither the low byte of the length, 120,
    // nor the start command 0x26 is written, and the wire still holds only the first frame.
    EXPECT_EQ(count_writes(0, 0x05, 120), 0u);
    EXPECT_EQ(count_writes(0, 0, 0x26), 0u);
    EXPECT_EQ(b.chip.wire.size(), 1u);
    b.chip.complete_tx(0x01);
}

TEST_P(ei_traffic, TransmitStatusesAreCounted)
{
    struct row {
        uint8_t tsr;
        bool completes;  // through the transmit completion
        net_device_stats want;
    };
    // Builds an expected result from all-zero statistics, so a counter that a row doesn't name
    // must stay 0 for the comparison to pass.
    auto s = [](auto fill) {
        net_device_stats st{};
        fill(st);
        return st;
    };
    // An abort (0x08) counts as 16 collisions. 0x0c adds the collision bit 0x04, which counts one
    // more and gives 17.
    const row rows[] = {
        {0x01, true, s([](auto& x) { x.tx_packets = 1; })},
        {0x05, true, s([](auto& x) { x.tx_packets = 1, x.collisions = 1; })},
        {0x08, true, s([](auto& x) { x.tx_errors = 1, x.tx_aborted_errors = 1, x.collisions = 16; })},
        {0x0c, true, s([](auto& x) { x.tx_errors = 1, x.tx_aborted_errors = 1, x.collisions = 17; })},
        {0x20, true, s([](auto& x) { x.tx_errors = 1, x.tx_fifo_errors = 1; })},
        {0x10, false, s([](auto& x) { x.tx_errors = 1, x.tx_carrier_errors = 1; })},
        {0x40, false, s([](auto& x) { x.tx_errors = 1, x.tx_heartbeat_errors = 1; })},
        {0x80, false, s([](auto& x) { x.tx_errors = 1, x.tx_window_errors = 1; })},
        {0xd0, false, s([](auto& x) {
             // 0xd0 is 0x80, 0x40 and 0x10 together: one failed frame gives one tx_errors, but
             // each cause has its own counter.
             x.tx_errors = 1, x.tx_carrier_errors = 1, x.tx_heartbeat_errors = 1, x.tx_window_errors = 1;
         })},
    };
    up();
    for (const row& r : rows) {
        SCOPED_TRACE(int{r.tsr});
        std::memset(&dev->stats, 0, sizeof dev->stats);
        ASSERT_EQ(ksim::net::xmit(dev, frame(100)), NETDEV_TX_OK);
        if (r.completes) {
            b.chip.complete_tx(r.tsr);
            EXPECT_EQ(ei->tx1, 0);
        } else {
            // A transmit error that neither aborted nor underran: counted,
            // the buffer still in flight.
            b.chip.tsr = r.tsr;
            b.chip.raise(0x08);
            EXPECT_EQ(ei->tx1, -1);
            b.chip.complete_tx(0x01);
            // The clean completion that frees the buffer counts a packet the row does not expect,
            // so it is taken off before the comparison.
            r.completes ? void() : (void)(dev->stats.tx_packets -= 1);
        }
        // Each round adds 100 bytes at xmit whatever the outcome; the rows leave this counter at
        // 0.
        dev->stats.tx_bytes = 0;
        EXPECT_EQ(std::memcmp(&dev->stats, &r.want, sizeof r.want), 0)
            << "tx_errors " << dev->stats.tx_errors << " collisions " << dev->stats.collisions;
        EXPECT_EQ(b.chip.isr, 0);
    }
}

TEST_P(ei_traffic, FramesAreReceivedWithTheirLengths)
{
    up();
    const uint8_t group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    ksim::net::mc_add(dev, group);
    // The group has to be in the list before this call passes the list on, as the 64-byte frame
    // below is addressed to it.
    ksim::net::set_rx_mode(dev);
    const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    struct row {
        size_t len;
        const uint8_t* dest;
        bool multicast;
    };
    // A frame is stored behind a 4-byte header in 256-byte pages: 252 + 4 is one page, 253 + 4
    // needs a second, 508 + 4 is two and 1276 + 4 is five.
    unsigned long bytes = 0, n = 0, mc = 0;
    // 252, 508 and 1276 bytes fill their last ring page exactly.
    for (const row& r : {row{60, mac, false}, row{61, mac, false}, row{252, mac, false}, row{253, mac, false},
                         row{508, mac, false}, row{1276, mac, false}, row{1514, mac, false},
                         row{1518, mac, false}, row{100, bcast, true}, row{64, group, true}}) {
        SCOPED_TRACE(r.len);
        auto f = frame(r.len, r.dest, static_cast<uint8_t>(r.len));
        ASSERT_TRUE(b.chip.receive(f));
        ASSERT_EQ(ksim::net::received().size(), n + 1);
        EXPECT_EQ(received_bytes(n), f);
        // The protocol is kept in network byte order, so type 0x0800 reads as 0x0008 on a
        // little-endian machine.
        EXPECT_EQ(ksim::net::received()[n].protocol, 0x0008);
        ++n;
        bytes += r.len;
        mc += r.multicast;
        EXPECT_EQ(dev->stats.rx_packets, n);
        EXPECT_EQ(dev->stats.rx_bytes, bytes);
        EXPECT_EQ(dev->stats.multicast, mc);
        // The library's read page has caught up with the chip's write page, so the ring is empty;
        // the boundary register stays one page behind.
        EXPECT_EQ(ei->current_page, b.chip.curr);
        EXPECT_EQ(b.chip.bnry, static_cast<uint8_t>(b.chip.curr - 1));
        EXPECT_EQ(b.chip.isr, 0);
    }
    EXPECT_EQ(dev->stats.rx_errors, 0u);
}

TEST_P(ei_traffic, BadRingEntriesAreCountedAndSkipped)
{
    up("msg_enable=12");  // every class
    struct row {
        uint8_t status;
        int next_delta;  // from this frame's page
        uint16_t count;
        const char* counter;
        const char* message;
    };
    // The count includes the 4-byte header, so valid values run from 64 (60 bytes) to 1522 (1518
    // bytes). 63 and 1523 lie just outside. The 1523-byte entry takes six pages, the others one.
    for (const row& r : {row{0x01, 1, 63, "length", "bogus packet size: 63"},
                         row{0x01, 6, 1523, "length", "bogus packet size: 1523"},
                         row{0x08, 1, 100, "fifo", "bogus packet: status=0x8"},
                         row{0x02, 1, 100, "errors", "bogus packet: status=0x2"}}) {
        SCOPED_TRACE(r.message);
        ksim::dyndbg::set("8390", "", true);
        std::memset(&dev->stats, 0, sizeof dev->stats);
        ksim::clear_log();
        uint8_t here = b.chip.curr;
        uint8_t next = static_cast<uint8_t>(here + r.next_delta);
        // The header's next page and the chip's new write page are the same here, so only the
        // status or the size is bad and the ring itself stays in step.
        b.chip.put_header(r.status, next, r.count, next);
        EXPECT_TRUE(ksim::net::received().empty());
        EXPECT_EQ(dev->stats.rx_errors, 1u);
        EXPECT_EQ(dev->stats.rx_length_errors, std::string(r.counter) == "length" ? 1u : 0u);
        EXPECT_EQ(dev->stats.rx_fifo_errors, std::string(r.counter) == "fifo" ? 1u : 0u);
        EXPECT_EQ(ei->current_page, next);  // the ring advanced to the header's next page
        EXPECT_EQ(b.chip.bnry, static_cast<uint8_t>(next - 1));
        EXPECT_TRUE(logged_part(r.message));
    }
}

TEST_P(ei_traffic, ANextPointerOutOfStepResynchronises)
{
    up();
    uint8_t here = b.chip.curr;
    // The header names page here + 9, but the chip has moved on to here + 3. The header can't be
    // trusted, so the library goes to the chip's page and sets the boundary one behind it.
    b.chip.put_header(0x01, static_cast<uint8_t>(here + 9), 100, static_cast<uint8_t>(here + 3));
    EXPECT_EQ(dev->stats.rx_errors, 1u);
    EXPECT_EQ(ei->current_page, here + 3);
    EXPECT_EQ(b.chip.bnry, here + 2);
    EXPECT_TRUE(ksim::net::received().empty());
    // The ring works on from there.
    auto f = frame(100);
    ASSERT_TRUE(b.chip.receive(f));
    ASSERT_EQ(ksim::net::received().size(), 1u);
    EXPECT_EQ(received_bytes(0), f);
}

TEST_P(ei_traffic, ANextPageAtTheRingEndWrapsWithANotice)
{
    up();
    // The last ring page holds a frame whose header names the stop page.
    b.chip.curr = stop - 1;
    // Boundary, write page and the library's read page are moved together; otherwise the test
    // would start with mismatched pointers.
    b.chip.bnry = stop - 2;
    ei->current_page = stop - 1;
    // The stop page, 0x80, is one past the last ring page. The library must take it as rx_start,
    // and the frame still counts as good.
    b.chip.put_header(0x01, stop, 100, rx_start);
    EXPECT_TRUE(logged(5, "sim8390 eth0: next frame inconsistency, 0x80\n"));
    EXPECT_EQ(dev->stats.rx_packets, 1u);
    EXPECT_EQ(ei->current_page, rx_start);
    // The boundary is simply one less than the read page, even at the start of the ring, where
    // that gives rx_start - 1 and not stop - 1.
    EXPECT_EQ(b.chip.bnry, rx_start - 1);
}

TEST_P(ei_traffic, TheRingWrapsAround)
{
    up();
    // 52 ring pages; frames of 4 pages go round several times, some split
    // across the ring's end.
    for (int i = 0; i < 40; ++i) {
        // Lengths run from 900 to 1017 bytes, four pages each with the header. Thirteen frames
        // fill 52 pages, so 40 frames go round three times and start a fourth.
        auto f = frame(900 + i * 3, mac, static_cast<uint8_t>(i));
        ASSERT_TRUE(b.chip.receive(f)) << i;
        ASSERT_EQ(received_bytes(static_cast<size_t>(i)), f) << i;
    }
    EXPECT_EQ(dev->stats.rx_packets, 40u);
    EXPECT_EQ(dev->stats.rx_errors, 0u);
}

TEST_P(ei_traffic, OneReceiveCallTakesNineFrames)
{
    up();
    // With the line held, ten one-page frames collect in the ring and a single interrupt has to
    // deal with them all.
    disable_irq(irq);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(b.chip.receive(frame(70, mac, static_cast<uint8_t>(i))));
    EXPECT_TRUE(ksim::net::received().empty());
    enable_irq(irq);  // the waiting interrupt is served now
    EXPECT_EQ(ksim::net::received().size(), 9u);
    EXPECT_EQ(ksim::irq::line_counts(irq).runs, 1u);
    EXPECT_EQ(ksim::irq::deliver(irq, true), IRQ_NONE);  // status acknowledged; the tenth waits
    // A new receive interrupt is needed to reach the tenth frame; it delivers that one and the new
    // one, 9 + 2 = 11, in order of arrival.
    ASSERT_TRUE(b.chip.receive(frame(70, mac, 99)));
    EXPECT_EQ(ksim::net::received().size(), 11u);
    EXPECT_EQ(received_bytes(9), frame(70, mac, 9));
}

TEST_P(ei_traffic, AFailedAllocationDropsAndLeavesTheFrame)
{
    up("msg_enable=7");  // receive errors
    ksim::net::fail_nth_skb_alloc(1);
    auto f = frame(96);
    ASSERT_TRUE(b.chip.receive(f));
    EXPECT_EQ(dev->stats.rx_dropped, 1u);
    EXPECT_TRUE(logged(3, "sim8390 eth0: Couldn't allocate a sk_buff of size 96\n"));
    EXPECT_EQ(ei->current_page, rx_start);  // still in the ring
    EXPECT_EQ(b.chip.isr, 0);               // acknowledged
    // The next interrupt delivers the frame left behind first and then this one, so nothing is
    // lost although rx_dropped was counted.
    ASSERT_TRUE(b.chip.receive(frame(80)));
    ASSERT_EQ(ksim::net::received().size(), 2u);
    EXPECT_EQ(received_bytes(0), f);
}

TEST_P(ei_traffic, MismatchedPagePointersAreReportedWithTheStatusClass)
{
    // The parameter is a number of class bits: 12 sets bits 0 to 11, 11 stops at bit 10. Only the
    // first includes the receive status class, bit 11.
    for (const char* params : {"msg_enable=12", "msg_enable=11"}) {
        SCOPED_TRACE(params);
        up(params);
        // The ring starts at 0x4c, so this makes the library's page 0x51 while the chip stores at
        // 0x4c. The frame is delivered in both rounds; only the message depends on the class.
        ei->current_page = rx_start + 5;
        ASSERT_TRUE(b.chip.receive(frame(80)));
        EXPECT_EQ(logged_part("mismatched read page pointers 4c vs 51"),
                  std::string(params) == "msg_enable=12");
        EXPECT_EQ(ksim::net::received().size(), 1u);
        // up() loads the module with new parameters, so each round needs a fresh fixture, and dev
        // must not keep pointing at the old device.
        TearDown();
        dev = nullptr;
        SetUp();
    }
}

TEST_P(ei_traffic, AStuckStatusIsServedElevenTimes)
{
    struct row {
        const char* params;
        bool removed;
        bool acknowledged, warned;
    };
    // With 10, bits 0 to 9 are set, which includes the interrupt class; with 0, reaching the limit
    // leads to neither a warning nor the final acknowledgement. A removed board is acknowledged
    // without a warning.
    for (const row& r : {row{"msg_enable=0", false, false, false}, row{"msg_enable=10", false, true, true},
                         row{"msg_enable=10", true, true, false}}) {
        SCOPED_TRACE(r.params);
        up(r.params);
        // This bit stays set however often it is acknowledged, so only the service limit can end
        // the handler's loop.
        b.chip.stuck_isr = ns8390::isr_rdc;
        b.chip.removed = r.removed;
        b.chip.trace.clear();
        EXPECT_EQ(ksim::irq::deliver(irq, true), IRQ_HANDLED);
        // The board must answer normally again before the fixture is torn down.
        b.chip.removed = false;
        b.chip.stuck_isr = 0;
        if (!r.removed) {
            EXPECT_EQ(count_reads(0, 0x07), 12u);  // eleven passes and the status that ends them
        }
        size_t starts = count_writes(0, 0, 0x22);
        if (!r.removed) {
            // Each of the eleven passes writes the start command once, and the final
            // acknowledgement is preceded by one more.
            EXPECT_EQ(starts, 11u + (r.acknowledged ? 1u : 0u));
        }
        EXPECT_EQ(count_writes(0, 0x07, 0x3f) > 0, r.acknowledged);
        EXPECT_EQ(logged_part("Too much work at interrupt, status 0x40"), r.warned);
        // Without the status in the text, this also rules out a warning that shows some other
        // status.
        EXPECT_EQ(logged_part("Too much work"), r.warned);
        TearDown();
        dev = nullptr;
        SetUp();
    }
}

TEST_P(ei_traffic, InterruptsThatAreNotOursOrComeAtTheWrongTime)
{
    up();
    // Nothing pending.
    EXPECT_EQ(ksim::irq::deliver(irq, true), IRQ_NONE);
    // The transmit path holds the chip: reported, not served.
    ei->irqlock = 1;
    b.chip.isr = 0x01;  // (no level change: the test raises the call itself)
    EXPECT_EQ(ksim::irq::deliver(irq, true), IRQ_NONE);
    EXPECT_TRUE(logged_part("Interrupted while interrupts are masked! isr=0x1 imr="));
    ei->irqlock = 0;
    b.chip.isr = 0;
    // A stopped interface: the status is written back.
    close();
    b.chip.isr = 0x05;
    b.chip.trace.clear();
    EXPECT_EQ(ksim::irq::deliver(irq, true), IRQ_HANDLED);
    EXPECT_TRUE(logged(4, "sim8390 eth0: interrupt from stopped card\n"));
    // Status bits are cleared by writing ones, so writing 0x05 back clears exactly the two pending
    // bits.
    EXPECT_EQ(count_writes(0, 0x07, 0x05), 1u);
    EXPECT_EQ(b.chip.isr, 0);
}

TEST_P(ei_traffic, OverrunRecoveryResendsAnInterruptedTransmission)
{
    struct row {
        bool transmitting;
        uint8_t also;  // further status bits with the overrun
        bool resend;
    };
    // A frame is sent again only if it was still going out when the overrun came. Status 0x02
    // (sent) or 0x08 (failed) shows that its transmission had already ended, and sending again
    // would repeat it.
    for (const row& r :
         {row{true, 0, true}, row{false, 0, false}, row{true, 0x02, false}, row{true, 0x08, false}}) {
        SCOPED_TRACE(int{r.also} + (r.transmitting ? 100 : 0));
        up("msg_enable=12");
        ksim::dyndbg::set("8390", "Receiver overrun", true);
        if (r.transmitting) {
            ASSERT_EQ(ksim::net::xmit(dev, frame(100)), NETDEV_TX_OK);
        }
        // Frames in the ring, then the overrun.
        disable_irq(irq);
        ASSERT_TRUE(b.chip.receive(frame(100)));
        ASSERT_TRUE(b.chip.receive(frame(200)));
        b.chip.tsr = 0x01;
        b.chip.raise(static_cast<uint8_t>(ns8390::isr_overrun | r.also));
        // Cleared after the first transmission, so a 0x26 found later can only be the resend.
        b.chip.trace.clear();
        uint64_t t0 = ksim::virtual_us();
        enable_irq(irq);
        // The recovery waits at least 10 ms after the stop command; virtual time makes this
        // visible without a real delay.
        EXPECT_GE(ksim::virtual_us() - t0, 10000u);
        EXPECT_EQ(dev->stats.rx_over_errors, 1u);
        EXPECT_EQ(ksim::net::received().size(), 2u);
        EXPECT_TRUE(logged(7, "8390 eth0: Receiver overrun\n"));
        // Stop first, loopback while draining, normal after, then the resend.
        std::vector<access> w;
        bool stopped = false;
        for (const auto& a : b.chip.trace) {
            // Collection begins at the first stop command, so that w[0] is the stop whatever was
            // written before it. Only the command register (0) and the transmit configuration
            // (0x0d) are kept.
            stopped = stopped || (a.write && a.page == 0 && a.offset == 0 && a.value == 0x21);
            if (stopped && a.write && a.page == 0 && (a.offset == 0 || a.offset == 0x0d))
                w.push_back(a);
        }
        ASSERT_GE(w.size(), 5u);
        EXPECT_EQ(w[0], (access{0, 0, true, 0x21}));
        EXPECT_EQ(w[1], (access{0, 0x0d, true, 0x02}));
        EXPECT_EQ(w[2], (access{0, 0, true, 0x22}));
        EXPECT_EQ(count_writes(0, 0, 0x26), r.resend ? 1u : 0u);
        EXPECT_EQ(count_writes(0, 0x0d, 0x00), 1u);
        TearDown();
        dev = nullptr;
        SetUp();
    }
}

TEST_P(ei_traffic, ARealOverrunIsRecovered)
{
    up();
    disable_irq(irq);
    size_t stored = 0;
    // Each frame takes 1000 + 4 bytes, four pages. After twelve, only three of the 51 pages are
    // left, so the thirteenth is refused and causes the overrun.
    while (b.chip.receive(frame(1000, mac, static_cast<uint8_t>(stored))))
        ++stored;
    EXPECT_EQ(stored, 12u);  // 51 free pages, 4 per frame
    enable_irq(irq);
    EXPECT_EQ(dev->stats.rx_over_errors, 1u);
    EXPECT_EQ(ksim::net::received().size(), 9u);  // one receive call
    // The rest waits in the ring for the next receive interrupt.
    EXPECT_EQ(ksim::irq::deliver(irq, true), IRQ_NONE);
    // The one missed frame is the thirteenth, which found no room.
    EXPECT_EQ(ksim::net::get_stats(dev)->rx_missed_errors, 1u);
    ASSERT_TRUE(b.chip.receive(frame(100)));
    // The new interrupt delivers the three frames that were waiting and the new one: 9 + 3 + 1 =
    // 13.
    EXPECT_EQ(ksim::net::received().size(), stored + 1);
    EXPECT_EQ(received_bytes(stored - 1), frame(1000, mac, static_cast<uint8_t>(stored - 1)));
}

TEST_P(ei_traffic, TransmitTimeOutReportsResetsAndRestarts)
{
    struct row {
        uint8_t tsr, isr;
        unsigned long packets;
        const char* reason;
        bool toggles;
    };
    // The interface is switched only when nothing has ever been sent and no interrupt is pending.
    // The second row has a pending status and the fourth a sent packet, so both keep the
    // interface.
    for (const row& r :
         {row{0x08, 0, 0, "excess collisions.", true}, row{0, 0x40, 0, "lost interrupt?", false},
          row{0, 0, 0, "cable problem?", true}, row{0, 0, 1, "cable problem?", false}}) {
        SCOPED_TRACE(r.reason);
        up();
        // The return value is the number of sites matched; exactly one has this text.
        ASSERT_EQ(ksim::dyndbg::set("8390", "Tx timed out", true), 1);
        ASSERT_EQ(ksim::net::xmit(dev, frame(100)), NETDEV_TX_OK);
        ksim::advance_jiffies(300);
        // Set after xmit, since the frame above is never completed and the row alone decides
        // whether packets were sent before.
        dev->stats.tx_packets = r.packets;
        b.chip.tsr = r.tsr;
        b.chip.isr = r.isr;  // (no level change: the interrupt was lost)
        b.chip.trace.clear();
        ksim::net::tx_timeout(dev);
        EXPECT_TRUE(logged_part(std::string("Tx timed out, ") + r.reason));
        EXPECT_EQ(dev->stats.tx_errors, 1u);
        EXPECT_EQ(ei->interface_num & 1, r.toggles ? 1 : 0);
        EXPECT_EQ(b.resets, 1);
        EXPECT_TRUE(b.reset_under_lock);
        EXPECT_EQ(b.irq_depth_at_reset, 1);  // the line was off before the reset began
        EXPECT_FALSE(b.chip.stopped());  // initialised and started again
        EXPECT_EQ(b.chip.imr, 0x3f);
        // The frame in flight is given up: after the restart buffer 1 is free and the queue is
        // woken.
        EXPECT_EQ(ei->tx1, 0);
        EXPECT_EQ(ksim::irq::depth(irq), 0);
        EXPECT_EQ(ksim::net::queue_wakes(), 1u);
        TearDown();
        dev = nullptr;
        SetUp();
    }
}

TEST_P(ei_traffic, PollServesWithTheLineDisabled)
{
    up();
    disable_irq(irq);
    ASSERT_TRUE(b.chip.receive(frame(90)));
    dev->netdev_ops->ndo_poll_controller(dev);
    EXPECT_EQ(ksim::net::received().size(), 1u);
    // Only the test's own disable is left, so the poll entry undid whatever it disabled.
    EXPECT_EQ(ksim::irq::depth(irq), 1);
    enable_irq(irq);
    EXPECT_EQ(ksim::irq::line_counts(irq).runs, 0u);  // nothing left for the handler
}

TEST_P(ei_traffic, DebugSitesSwitchAtRunTime)
{
    up("msg_enable=12");
    EXPECT_EQ(ksim::dyndbg::sites("8390").size(), 7u);
    auto debug_lines = [] {
        std::vector<std::string> out;
        for (const auto& l : ksim::log())
            if (l.level == 7)
                out.push_back(l.text);
        return out;
    };
    // Every site off: no debug text, whatever the classes.
    ASSERT_TRUE(b.chip.receive(frame(80)));
    EXPECT_TRUE(debug_lines().empty());

    EXPECT_EQ(ksim::dyndbg::set("8390", "", true), 7);
    ksim::clear_log();
    ASSERT_TRUE(b.chip.receive(frame(80)));
    // A good frame passes only the interrupt site, so even with every site on there is just this
    // one line.
    EXPECT_EQ(debug_lines(), std::vector<std::string>{"8390 eth0: interrupt(isr=0x01)\n"});

    // Each remaining site, reached on purpose.
    ksim::clear_log();
    ei->tx2 = 100;  // buffer 2 loaded and waiting while buffer 1 is free
    // With txing set, the next two frames are loaded but not started, which is why lasttx still
    // reads 20 in each message.
    ei->txing = 1;
    ei->lasttx = 20;
    ASSERT_EQ(ksim::net::xmit(dev, frame(70)), NETDEV_TX_OK);
    EXPECT_TRUE(logged(7, "8390 eth0: idle transmitter tx2=100, lasttx=20, txing=1\n"));
    ei->tx2 = 0;
    // Buffer 1 now looks loaded and buffer 2 free, so the next frame goes to buffer 2 and tx2
    // becomes 70. The third then finds both taken.
    ei->tx1 = 100;
    ASSERT_EQ(ksim::net::xmit(dev, frame(70)), NETDEV_TX_OK);
    EXPECT_TRUE(logged(7, "8390 eth0: idle transmitter, tx1=100, lasttx=20, txing=1\n"));
    ASSERT_EQ(ksim::net::xmit(dev, frame(70)), NETDEV_TX_BUSY);
    EXPECT_TRUE(logged(7, "8390 eth0: No Tx buffers free! tx1=100 tx2=70 last=20\n"));
    b.chip.put_header(0x01, static_cast<uint8_t>(b.chip.curr + 1), 40, static_cast<uint8_t>(b.chip.curr + 1));
    EXPECT_TRUE(logged_part("8390 eth0: bogus packet size: 40, status=0x1 nxpg="));
    b.chip.raise(ns8390::isr_overrun);
    EXPECT_TRUE(logged(7, "8390 eth0: Receiver overrun\n"));
    ksim::net::tx_timeout(dev);
    EXPECT_TRUE(logged_part("8390 eth0: Tx timed out, "));

    // Site on, class off: nothing.
    EXPECT_EQ(ksim::dyndbg::set("8390", "", false), 7);
    EXPECT_EQ(ksim::dyndbg::set("8390", "interrupt(isr=", true), 1);
    ei->msg_enable = 0;
    ksim::clear_log();
    ASSERT_TRUE(b.chip.receive(frame(80)));
    EXPECT_TRUE(debug_lines().empty());
    // A line appears only if both its site and its message class are on; the site was switched on
    // above, and this turns on just the interrupt class.
    ei->msg_enable = NETIF_MSG_INTR;
    ASSERT_TRUE(b.chip.receive(frame(80)));
    EXPECT_EQ(debug_lines().size(), 1u);
}

TEST_P(ei_traffic, AnImporterResolvesEveryExport)
{
    ASSERT_EQ(ksim::load("ei_importer"), 0) << ksim::last_error();  // loads 8390 first
    EXPECT_EQ(ksim::use_count("8390"), 1);
    const kmod::image& lib_image = *ksim::image_of("8390");
    const kmod::image& user = *ksim::image_of("ei_importer");
    // The symbol's address is that of the array in the loaded module, whose entries the loader has
    // already filled with the resolved addresses.
    auto* got = reinterpret_cast<const void* const*>(kmod::symbol_address(user, "ei_imports"));
    ASSERT_TRUE(got);
    // The order must follow ei_imports in ei_importer.cpp, because the comparison goes by index.
    const char* names[11] = {
        "ei_open",       "ei_close",     "ei_start_xmit", "ei_get_stats",  "ei_set_multicast_list",
        "ei_tx_timeout", "ei_interrupt", "ei_poll",       "ei_netdev_ops", "__alloc_ei_netdev",
        "NS8390_init"};
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(reinterpret_cast<uint64_t>(got[i]),
                  static_cast<uint64_t>(kmod::symbol_address(lib_image, names[i])))
            << names[i];
    // -16 is -EBUSY: the library can't go while the importer uses it, so the importer is unloaded
    // first.
    EXPECT_EQ(ksim::unload("8390"), -16);
    EXPECT_EQ(ksim::unload("ei_importer"), 0);
}

EI_BOTH_SITE_MODES(ei_traffic);

}  // namespace
}  // namespace board8390
