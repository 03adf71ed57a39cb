// Module "8390", first half: message classes, device allocation, the chip
// initialisation, open and close, the receive configuration with the
// multicast filter, and statistics, checked as exact register traces on
// the simulated controller.
#include <cstring>

#include <kavro/etherdevice.h>

#include "board.h"

namespace board8390 {
namespace {

using ns8390::access;

access W(uint8_t page, uint8_t offset, uint8_t value)
{
    // The third member marks a write. As the expected lists hold writes only, comparing one with
    // the full trace also proves that no register was read.
    return {page, offset, true, value};
}

// The initialisation's writes, step by step; `rx_mode` the receive
// configuration's writes that follow when the chip is started.
std::vector<access> init_writes(uint8_t dcr, bool start, const std::vector<access>& rx_mode = {})
{
    // The order matters, as the lists are compared element by element. The chip is stopped first,
    // and its pages are set while it is stopped. The boundary register gets stop - 1, here 0x7f,
    // the last page of the ring. The closing 0x61 selects page 1 for the address writes that
    // follow.
    std::vector<access> w = {
        W(0, 0, 0x21),    W(0, 0x0e, dcr),      W(0, 0x0a, 0),        W(0, 0x0b, 0),        W(0, 0x0c, 0x20),
        W(0, 0x0d, 0x02), W(0, 0x04, tx_start), W(0, 0x01, rx_start), W(0, 0x03, stop - 1), W(0, 0x02, stop),
        W(0, 0x07, 0xff), W(0, 0x0f, 0x00),     W(0, 0, 0x61)};
    for (uint8_t i = 0; i < 6; ++i)
        w.push_back(W(1, 1 + i, mac[i]));
    // The current page starts at the first receive page, and the 0x21 after it returns to register
    // page 0, still stopped.
    w.push_back(W(1, 7, rx_start));
    w.push_back(W(1, 0, 0x21));
    if (start) {
        // Starting acknowledges old interrupts and opens the mask before command 0x22 sets the
        // chip running. Transmit and receive configuration come after that, replacing the stopped
        // values 0x02 and 0x20.
        for (auto a : {W(0, 0x07, 0xff), W(0, 0x0f, 0x3f), W(0, 0, 0x22), W(0, 0x0d, 0x00), W(0, 0x0c, 0x04)})
            w.push_back(a);
        w.insert(w.end(), rx_mode.begin(), rx_mode.end());
    }
    return w;
}

// The receive configuration's writes for a running interface.
std::vector<access> rx_mode_writes(const uint8_t filter[8], uint8_t rcr, bool running = true)
{
    std::vector<access> w;
    // A stopped interface gets the same sequence without this leading write.
    if (running)
        w.push_back(W(0, 0x0c, 0x04));
    // The filter registers sit on page 1 at offsets 8 to 15, hence the page switch before them and
    // the switch back after. The final receive configuration is written last, once the whole
    // filter is in place.
    w.push_back(W(0, 0, 0x60));
    for (uint8_t i = 0; i < 8; ++i)
        w.push_back(W(1, 8 + i, filter[i]));
    w.push_back(W(1, 0, 0x20));
    w.push_back(W(0, 0x0c, rcr));
    return w;
}

const uint8_t no_filter[8] = {};
const uint8_t all_filter[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

class ei_core : public fixture {};

TEST_P(ei_core, MessageClassesFromTheParameter)
{
    struct row {
        const char* param;
        u32 classes;
        bool banner;
    };
    // A value n from 0 to 31 enables the lowest n classes, so 5 gives 0x1f and 31 gives
    // 0x7fffffff. Values outside that range, here -1 and 32, fall back to 0xc3. Each row loads the
    // module anew, because the parameter is given at load time and the banner is limited per load.
    for (const row& r : {row{"msg_enable=-1", 0xc3, true}, row{"msg_enable=32", 0xc3, true},
                         row{"msg_enable=0", 0, false}, row{"msg_enable=1", 0x01, true},
                         row{"msg_enable=5", 0x1f, true}, row{"msg_enable=31", 0x7fffffff, true}}) {
        SCOPED_TRACE(r.param);
        load(r.param);
        // Cleared after loading, so that only messages from the allocations below are counted.
        ksim::clear_log();
        // Three devices: the banner prints once at most.
        struct net_device* devs[3];
        for (auto*& d : devs) {
            // These devices are never registered and have no board pointer behind them, so freeing
            // them is enough. The fixture's dev stays null and TearDown leaves them alone.
            d = lib.alloc(0);
            ASSERT_TRUE(d);
            EXPECT_EQ(static_cast<struct ei_device*>(netdev_priv(d))->msg_enable, r.classes);
        }
        int banners = 0;
        // The whole condition is added as 0 or 1, so a line counts only if it has level 6 and both
        // fragments.
        for (const auto& l : ksim::log())
            banners += l.level == 6 && l.text.find("v1.10cvs") != std::string::npos
                && l.text.find("9/23/94") != std::string::npos;
        EXPECT_EQ(banners, r.banner ? 1 : 0);
        for (auto* d : devs)
            free_netdev(d);
        std::string mode;
        // The parameter is readable by everyone but writable by no one after loading.
        EXPECT_EQ(ksim::param_mode("8390", "msg_enable"), 0444);
        ASSERT_EQ(ksim::unload("8390"), 0);
    }
    load("");  // defaults: no classes, no banner
    ksim::clear_log();
    struct net_device* d = lib.alloc(0);
    EXPECT_EQ(static_cast<struct ei_device*>(netdev_priv(d))->msg_enable, 0u);
    EXPECT_TRUE(ksim::log().empty());
    free_netdev(d);
}

TEST_P(ei_core, AllocationGivesAnEthernetDeviceWithTheLibrarysOperations)
{
    load();
    ASSERT_TRUE(make());
    EXPECT_STREQ(dev->name, "eth0");
    EXPECT_EQ(dev->netdev_ops, lib.ops);
    EXPECT_EQ(dev->type, ARPHRD_ETHER);
    EXPECT_EQ(dev->mtu, 1500u);
    EXPECT_EQ(dev->num_tx_queues, 1u);
    EXPECT_EQ(dev->num_rx_queues, 1u);
    EXPECT_EQ(ei->page_lock.locked, 0u);
    const kmod::image& m = *ksim::image_of("8390");
    const struct net_device_ops* ops = lib.ops;
    // Addresses are compared as integers, since the operations have differing function types while
    // a symbol lookup gives just an address.
    auto sym = [&](const char* n) { return static_cast<uint64_t>(kmod::symbol_address(m, n)); };
    EXPECT_EQ(reinterpret_cast<uint64_t>(ops->ndo_open), sym("ei_open"));
    EXPECT_EQ(reinterpret_cast<uint64_t>(ops->ndo_stop), sym("ei_close"));
    EXPECT_EQ(reinterpret_cast<uint64_t>(ops->ndo_start_xmit), sym("ei_start_xmit"));
    EXPECT_EQ(reinterpret_cast<uint64_t>(ops->ndo_set_rx_mode), sym("ei_set_multicast_list"));
    // These two come from the kernel's Ethernet code, not from the module, so they are compared
    // with the functions directly.
    EXPECT_EQ(ops->ndo_set_mac_address, &eth_mac_addr);
    EXPECT_EQ(ops->ndo_validate_addr, &eth_validate_addr);
    EXPECT_EQ(reinterpret_cast<uint64_t>(ops->ndo_tx_timeout), sym("ei_tx_timeout"));
    EXPECT_EQ(reinterpret_cast<uint64_t>(ops->ndo_get_stats), sym("ei_get_stats"));
    EXPECT_EQ(reinterpret_cast<uint64_t>(ops->ndo_poll_controller), sym("ei_poll"));
    EXPECT_FALSE(ops->ndo_init || ops->ndo_uninit || ops->ndo_change_mtu || ops->ndo_get_stats64
                 || ops->ndo_change_carrier);
    EXPECT_EQ(dev->ethtool_ops, nullptr);
    // The failure is armed for one allocation only. The device from make() is untouched and is
    // still freed in TearDown.
    ksim::net::fail_next_alloc();
    EXPECT_EQ(lib.alloc(0), nullptr);
}

TEST_P(ei_core, InitialisationOpenAndCloseTraces)
{
    struct row {
        bool word16, bigendian;
        uint8_t dcr;
    };
    // Word transfers add 0x01 to the base 0x48, and big-endian order adds 0x02 only along with
    // them. So both together give 0x4b, while big-endian alone stays at 0x48.
    for (const row& r :
         {row{false, false, 0x48}, row{true, false, 0x49}, row{true, true, 0x4b}, row{false, true, 0x48}}) {
        SCOPED_TRACE(int{r.dcr});
        // A fresh board empties the trace and switches off the lock check that the previous row's
        // make() turned on.
        b = board{};
        load();
        ASSERT_TRUE(make(r.word16, r.bigendian));
        EXPECT_EQ(writes(), init_writes(r.dcr, false));  // the probe's, stopped
        EXPECT_TRUE(b.chip.stopped());
        EXPECT_EQ(b.chip.rcr, 0x20);
        EXPECT_EQ(b.chip.tcr, 0x02);
        EXPECT_EQ(b.chip.imr, 0);

        b.chip.trace.clear();
        // Set beforehand so that the check after opening shows that open clears it.
        ei->irqlock = 1;
        open();
        EXPECT_EQ(b.chip.trace, init_writes(r.dcr, true, rx_mode_writes(no_filter, 0x04)));
        // make() leaves the timeout unset, so this is the value that open fills in.
        EXPECT_EQ(dev->watchdog_timeo, 200);
        EXPECT_FALSE(netif_queue_stopped(dev));
        EXPECT_EQ(ei->irqlock, 0u);
        EXPECT_EQ(ei->current_page, rx_start);
        EXPECT_EQ(b.chip.curr, rx_start);
        EXPECT_EQ(std::memcmp(b.chip.par, mac, 6), 0);

        b.chip.trace.clear();
        close();
        // Closing repeats the probe's stopped initialisation in full, address and ring registers
        // included.
        EXPECT_EQ(b.chip.trace, init_writes(r.dcr, false));
        EXPECT_TRUE(netif_queue_stopped(dev));
        EXPECT_TRUE(b.chip.stopped());

        // Each row needs a newly loaded module, so the device is removed here first. Clearing dev
        // keeps TearDown from freeing it twice.
        unregister_netdev(dev);
        free_netdev(dev);
        dev = nullptr;
        ASSERT_EQ(ksim::unload("8390"), 0);
    }
}

TEST_P(ei_core, OpenKeepsAWatchdogTheBoardSet)
{
    load();
    ASSERT_TRUE(make());
    // Must come before open(), which supplies its own timeout only when none is set.
    dev->watchdog_timeo = 50;
    open();
    EXPECT_EQ(dev->watchdog_timeo, 50);
}

TEST_P(ei_core, StationAddressReadBackWithTheProbeClass)
{
    load("msg_enable=2");  // classes 0x01 and 0x02
    // Set before make(), because the initialisation in there writes the address and reads it back.
    // Only index 3 is disturbed, and the message must name that index.
    b.chip.par_xor[3] = 0x10;
    ASSERT_TRUE(make());
    EXPECT_TRUE(logged_part("Hw. address read/write mismap 3\n"));
    int reads = 0;
    for (const auto& a : b.chip.trace)
        reads += !a.write;
    // One read for each address byte: a mismatch at byte 3 does not end the check early.
    EXPECT_EQ(reads, 6);
}

TEST_P(ei_core, NoReadBackWithoutTheProbeClass)
{
    // The value 1 enables class 0x01 alone. The address is disturbed as in the test before, so a
    // read-back would be noticed both in the trace and in the log.
    load("msg_enable=1");
    b.chip.par_xor[3] = 0x10;
    ASSERT_TRUE(make());
    for (const auto& a : b.chip.trace)
        EXPECT_TRUE(a.write);
    EXPECT_FALSE(logged_part("mismap"));
}

// The filter bit of an address, computed here independently of both the
// module and the kernel's CRC routine: the controller's hash.
void expect_filter(const uint8_t got[8], const std::vector<std::vector<uint8_t>>& addrs)
{
    uint8_t want[8] = {};
    for (const auto& a : addrs) {
        // The index picks one of 64 bits: 42, for example, is byte 5, bit 2. Addresses that share
        // an index merge into one bit, and an empty list leaves the filter all zero.
        unsigned i = ns8390::chip::hash_index(a.data());
        want[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    }
    EXPECT_EQ(std::memcmp(got, want, 8), 0);
}

TEST_P(ei_core, ReceiveConfigurationAndMulticastFilter)
{
    load();
    ASSERT_TRUE(make());
    // Not running: no leading receive-configuration write.
    b.chip.trace.clear();
    // Even before opening, the filter and receive configuration are written.
    ksim::net::set_rx_mode(dev);
    EXPECT_EQ(b.chip.trace, rx_mode_writes(no_filter, 0x04, false));

    open();
    struct row {
        unsigned flags;
        std::vector<std::vector<uint8_t>> list;
        uint8_t rcr;
        bool all;
    };
    const std::vector<std::vector<uint8_t>> three = {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01},
                                                     {0x01, 0x00, 0x5e, 0x7f, 0xff, 0xfa},
                                                     {0x33, 0x33, 0x00, 0x00, 0x00, 0x01}};
    // The base value is 0x04. A non-empty list or IFF_ALLMULTI adds 0x08, giving 0x0c, and
    // IFF_PROMISC adds 0x10 as well, giving 0x1c. Either flag fills the filter with ones, whatever
    // the list holds.
    for (const row& r :
         {row{0, {}, 0x04, false}, row{0, three, 0x0c, false}, row{IFF_ALLMULTI, three, 0x0c, true},
          row{IFF_ALLMULTI, {}, 0x0c, true}, row{IFF_PROMISC, {}, 0x1c, true},
          row{IFF_PROMISC | IFF_ALLMULTI, three, 0x1c, true}}) {
        SCOPED_TRACE(int{r.rcr});
        ksim::net::mc_clear(dev);
        for (const auto& a : r.list)
            ksim::net::mc_add(dev, a.data());
        // Only these two flags are replaced; the others, such as the one marking the interface as
        // up, must survive.
        dev->flags = (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI)) | r.flags;
        b.chip.trace.clear();
        ksim::net::set_rx_mode(dev);
        if (r.all)
            EXPECT_EQ(std::memcmp(ei->mcfilter, all_filter, 8), 0);
        else
            expect_filter(ei->mcfilter, r.list);
        // Using the driver's own filter as the expected value is sound because it has just been
        // checked independently.
        EXPECT_EQ(b.chip.trace, rx_mode_writes(ei->mcfilter, r.rcr));
        EXPECT_EQ(std::memcmp(b.chip.mar, ei->mcfilter, 8), 0);
    }
    // The programmed filter lets a listed group in and keeps another out.
    ksim::net::mc_clear(dev);
    ksim::net::mc_add(dev, three[0].data());
    dev->flags &= ~(IFF_PROMISC | IFF_ALLMULTI);
    ksim::net::set_rx_mode(dev);
    std::vector<uint8_t> other = {0x01, 0x00, 0x5e, 0x12, 0x34, 0x56};
    // The filter cannot tell apart two groups with the same hash index, so the refusal below means
    // something only if the indexes differ.
    ASSERT_NE(ns8390::chip::hash_index(other.data()), ns8390::chip::hash_index(three[0].data()));
    EXPECT_FALSE(b.chip.receive(frame(80, other.data())));
    EXPECT_TRUE(b.chip.receive(frame(80, three[0].data())));
    // The accepted frame must have gone through the interrupt service and up the stack by the time
    // receive() returns.
    EXPECT_EQ(ksim::net::received().size(), 1u);
    EXPECT_EQ(dev->stats.multicast, 1u);
}

TEST_P(ei_core, StatisticsAddTheTalliesOnlyWhileRunning)
{
    load();
    ASSERT_TRUE(make());
    // Three different values, so that tallies credited to the wrong counters would show.
    b.chip.tally[0] = 3;
    b.chip.tally[1] = 5;
    b.chip.tally[2] = 7;
    b.chip.trace.clear();
    struct net_device_stats* s = ksim::net::get_stats(dev);
    EXPECT_EQ(s, &dev->stats);
    EXPECT_TRUE(b.chip.trace.empty());  // a stopped interface leaves the chip alone
    EXPECT_EQ(s->rx_crc_errors, 0u);

    open();
    // Set again after opening, so the sums below do not depend on what opening did to the tallies.
    b.chip.tally[0] = 3;
    b.chip.tally[1] = 5;
    b.chip.tally[2] = 7;
    s = ksim::net::get_stats(dev);
    EXPECT_EQ(s->rx_frame_errors, 3u);
    EXPECT_EQ(s->rx_crc_errors, 5u);
    EXPECT_EQ(s->rx_missed_errors, 7u);
    s = ksim::net::get_stats(dev);  // the tallies cleared when read
    // The second call adds zero. Had the tallies kept their values, this would be 10.
    EXPECT_EQ(s->rx_crc_errors, 5u);
    b.chip.receive_bad_crc();  // counted; the interrupt service adds nothing yet
    s = ksim::net::get_stats(dev);
    // The bad frame raises the tally by one, and the read adds it to the earlier 5.
    EXPECT_EQ(s->rx_crc_errors, 6u);
}

// Runs each test of the suite once per site mode; SetUp passes the mode to the simulated kernel.
EI_BOTH_SITE_MODES(ei_core);

}  // namespace
}  // namespace board8390
