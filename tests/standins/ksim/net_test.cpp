// The network-device core and interrupt lines of the stand-in kernel,
// driven from the host side as a board stand-in and the stack would.
#include <gtest/gtest.h>

#include <cstring>

#include <kavro/etherdevice.h>
#include <kavro/interrupt.h>
#include <kavro/netdevice.h>
#include <kavro/spinlock.h>

#include "standins/ksim/ksim.h"
#include "standins/ksim/ksim_net.h"

namespace {

class net_core : public ::testing::Test {
protected:
    void SetUp() override { ksim::reset({KSIM_MODULE_DIR, ksim::site_mode::as_built}); }
    void TearDown() override { ksim::reset({KSIM_MODULE_DIR, ksim::site_mode::as_built}); }
};

// Shared by the callbacks below; `init_result` is what p_init returns, which lets a test make
// registration fail.
struct probe {
    int opens = 0, stops = 0, inits = 0, uninits = 0, xmits = 0;
    int init_result = 0;
} pr;

int p_init(struct net_device*)
{
    pr.inits++;
    return pr.init_result;
}
void p_uninit(struct net_device*)
{
    pr.uninits++;
}
int p_open(struct net_device* dev)
{
    pr.opens++;
    // The core must mark the device running before it calls open, and hold the rtnl lock during
    // the call.
    EXPECT_TRUE(netif_running(dev));
    EXPECT_TRUE(ksim::net::rtnl_held());
    return 0;
}
int p_stop(struct net_device* dev)
{
    pr.stops++;
    // The running mark is already cleared when stop is called.
    EXPECT_FALSE(netif_running(dev));
    return 0;
}
netdev_tx_t p_xmit(struct sk_buff* skb, struct net_device*)
{
    pr.xmits++;
    // A length of 99 selects the refusal path. On busy the buffer still belongs to the caller, so
    // it must not be freed here.
    if (skb->len == 99)
        return NETDEV_TX_BUSY;
    dev_kfree_skb_any_reason(skb, SKB_CONSUMED);
    return NETDEV_TX_OK;
}
const struct net_device_ops probe_ops = {
    .ndo_init = p_init,
    .ndo_uninit = p_uninit,
    .ndo_open = p_open,
    .ndo_stop = p_stop,
    .ndo_start_xmit = p_xmit,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
};
void probe_setup(struct net_device* dev)
{
    ether_setup(dev);
    dev->netdev_ops = &probe_ops;
}

TEST_F(net_core, DevicesAreNamedRegisteredAndFreed)
{
    pr = {};
    struct net_device* a = alloc_netdev_mqs(40, "eth%d", NET_NAME_UNKNOWN, probe_setup, 1, 1);
    struct net_device* b = alloc_netdev_mqs(0, "eth%d", NET_NAME_UNKNOWN, probe_setup, 1, 1);
    ASSERT_TRUE(a && b);
    // The 40 private bytes start directly behind the device structure.
    EXPECT_EQ(reinterpret_cast<char*>(netdev_priv(a)),
              reinterpret_cast<char*>(a) + sizeof(struct net_device));
    EXPECT_EQ(a->mtu, 1500u);
    EXPECT_EQ(a->flags, unsigned{IFF_BROADCAST | IFF_MULTICAST});
    EXPECT_EQ(a->broadcast[5], 0xff);
    EXPECT_EQ(register_netdev(a), 0);
    EXPECT_EQ(register_netdev(b), 0);
    EXPECT_STREQ(a->name, "eth0");
    EXPECT_STREQ(b->name, "eth1");
    EXPECT_EQ(pr.inits, 2);
    EXPECT_TRUE(netif_carrier_ok(a));
    // Unregistering releases the name but not the memory, so `a` stays allocated until free_netdev
    // below.
    unregister_netdev(a);  // frees eth0's number
    struct net_device* c = alloc_netdev_mqs(0, "eth%d", NET_NAME_UNKNOWN, probe_setup, 1, 1);
    EXPECT_EQ(register_netdev(c), 0);
    EXPECT_STREQ(c->name, "eth0");
    EXPECT_EQ(ksim::net::open(c), 0);
    EXPECT_EQ(pr.opens, 1);
    unregister_netdev(c);  // closes the running device first
    EXPECT_EQ(pr.stops, 1);
    unregister_netdev(b);
    // One for each of a, b and c, whether or not it was ever opened.
    EXPECT_EQ(pr.uninits, 3);
    EXPECT_EQ(ksim::net::live_devices(), 3u);  // none asked to be freed on unregister
    free_netdev(a);
    free_netdev(b);
    free_netdev(c);
    EXPECT_EQ(ksim::net::live_devices(), 0u);
    EXPECT_TRUE(ksim::violations().empty());
}

TEST_F(net_core, FailuresAndMisuseAreReported)
{
    pr = {};
    pr.init_result = -12;
    struct net_device* a = alloc_netdev_mqs(0, "eth%d", NET_NAME_UNKNOWN, probe_setup, 1, 1);
    // A failed init passes its error through and leaves the device allocated, so the same pointer
    // can be registered again.
    EXPECT_EQ(register_netdev(a), -12);
    pr.init_result = 0;
    // register_netdev takes the rtnl lock itself, while this variant expects the caller to hold
    // it. The call still succeeds, but one violation is recorded.
    EXPECT_EQ(register_netdevice(a), 0);  // without the lock
    EXPECT_EQ(ksim::violations().size(), 1u);
    // With this set, unregistering also frees the device, so no free_netdev may follow.
    a->needs_free_netdev = true;
    unregister_netdev(a);
    EXPECT_EQ(ksim::net::live_devices(), 0u);
    ksim::net::fail_next_alloc();
    EXPECT_EQ(alloc_netdev_mqs(0, "x%d", 0, probe_setup, 1, 1), nullptr);
}

TEST_F(net_core, AddressesQueuesCarrierAndBuffers)
{
    pr = {};
    struct net_device* d = alloc_netdev_mqs(0, "eth%d", NET_NAME_UNKNOWN, probe_setup, 1, 1);
    ASSERT_EQ(register_netdev(d), 0);
    // The lowest bit of the first byte marks a multicast address: 0x01 has it, 0x02 does not.
    const uint8_t good[6] = {0x02, 1, 2, 3, 4, 5}, mcast[6] = {0x01, 0, 0, 0, 0, 1}, zero[6] = {};
    // No address has been assigned yet, so validation fails until one is set.
    EXPECT_EQ(eth_validate_addr(d), -EADDRNOTAVAIL);
    EXPECT_EQ(ksim::net::set_mac_address(d, good), 0);
    EXPECT_EQ(std::memcmp(d->dev_addr, good, 6), 0);
    EXPECT_EQ(eth_validate_addr(d), 0);
    EXPECT_EQ(ksim::net::set_mac_address(d, mcast), -EADDRNOTAVAIL);
    EXPECT_EQ(ksim::net::set_mac_address(d, zero), -EADDRNOTAVAIL);
    ASSERT_EQ(ksim::net::open(d), 0);
    // Even a valid address is refused while the device is running.
    EXPECT_EQ(ksim::net::set_mac_address(d, good), -EBUSY);

    netif_stop_queue(d);
    EXPECT_TRUE(netif_queue_stopped(d));
    netif_wake_queue(d);
    EXPECT_FALSE(netif_queue_stopped(d));
    EXPECT_EQ(ksim::net::queue_wakes(), 1u);
    // The clock starts at 0 after the reset, so the transmit time recorded next is 7.
    ksim::advance_jiffies(7);
    txq_trans_cond_update(netdev_get_tx_queue(d, 0));
    EXPECT_EQ(dev_trans_start(d), 7ul);

    netif_carrier_off(d);
    // Repeating the same state is not a change: off, off, on counts as 2.
    netif_carrier_off(d);
    EXPECT_FALSE(netif_carrier_ok(d));
    netif_carrier_on(d);
    EXPECT_EQ(ksim::net::carrier_changes(), 2u);

    // 60 bytes are accepted and consumed by p_xmit; 99 hit its busy branch.
    EXPECT_EQ(ksim::net::xmit(d, std::vector<uint8_t>(60, 1)), NETDEV_TX_OK);
    EXPECT_EQ(ksim::net::xmit(d, std::vector<uint8_t>(99, 1)), NETDEV_TX_BUSY);
    auto c = ksim::net::skbs();
    EXPECT_EQ(c.allocated, 2u);
    EXPECT_EQ(c.consumed, 1u);
    EXPECT_EQ(c.dropped, 1u);  // the stack's own copy of the refused frame
    EXPECT_EQ(c.live, 0u);

    // Receive path: the header comes off, the frame is captured whole.
    struct sk_buff* skb = netdev_alloc_skb(d, 66);
    // Two bytes of headroom put the data after the 14-byte Ethernet header at offset 16; 2 + 64
    // fills the 66 allocated.
    skb_reserve(skb, 2);
    auto* p = static_cast<uint8_t*>(skb_put(skb, 64));
    std::memset(p, 0, 64);
    std::memcpy(p, good, 6);
    // Bytes 12 and 13 become 08 00, which a little-endian 16-bit read in network order gives as
    // 0x0008 below.
    p[12] = 0x08;
    skb->protocol = eth_type_trans(skb, d);
    // 64 less the 14-byte header is 50, yet the captured frame has all 64 bytes again.
    EXPECT_EQ(skb->len, 50u);
    EXPECT_EQ(netif_rx(skb), NET_RX_SUCCESS);
    ASSERT_EQ(ksim::net::received().size(), 1u);
    EXPECT_EQ(ksim::net::received()[0].bytes.size(), 64u);
    EXPECT_EQ(ksim::net::received()[0].protocol, 0x0008);
    ksim::net::fail_nth_skb_alloc(1);
    EXPECT_EQ(netdev_alloc_skb(d, 10), nullptr);
    d->needs_free_netdev = true;
    unregister_netdev(d);
    EXPECT_EQ(ksim::net::skbs().live, 0u);
    EXPECT_TRUE(ksim::violations().empty());
}

int irq_runs;
bool irq_saw_irqs_off;
irqreturn_t count_irq(int, void* dev_id)
{
    irq_runs++;
    irq_saw_irqs_off = ksim::in_atomic();
    // `dev_id` points to the test's flag: false drops the line, true leaves it asserted after the
    // handler returns.
    ksim::irq::set_level(5, *static_cast<bool*>(dev_id));  // the handler acknowledges (or not)
    return IRQ_HANDLED;
}

TEST_F(net_core, InterruptLinesHonourDepthAndLocalInterrupts)
{
    irq_runs = 0;
    bool stays = false;
    // Passed by address, so changing `stays` later alters what the handler does.
    ksim::irq::attach(5, count_irq, &stays);
    ksim::irq::set_level(5, true);
    EXPECT_EQ(irq_runs, 1);
    EXPECT_TRUE(irq_saw_irqs_off);

    // Two disables raise the depth to 2, so a single enable must not deliver the interrupt raised
    // below.
    disable_irq_nosync(5);
    disable_irq(5);
    ksim::irq::set_level(5, true);
    EXPECT_EQ(irq_runs, 1);
    enable_irq(5);
    EXPECT_EQ(irq_runs, 1);  // still disabled once
    enable_irq(5);
    EXPECT_EQ(irq_runs, 2);  // served at the last enable

    spinlock_t lock = __SPIN_LOCK_UNLOCKED;
    unsigned long flags = _raw_spin_lock_irqsave(&lock);
    // The line itself is enabled here; only the local interrupts turned off by the lock hold it
    // back.
    ksim::irq::set_level(5, true);
    EXPECT_EQ(irq_runs, 2);
    _raw_spin_unlock_irqrestore(&lock, flags);
    EXPECT_EQ(irq_runs, 3);  // served when interrupts came back

    stays = true;  // a line that stays asserted runs once per moment
    ksim::irq::set_level(5, true);
    EXPECT_EQ(irq_runs, 4);
    // The line is still asserted, so an explicit delivery runs the handler once more and returns
    // 1.
    EXPECT_EQ(ksim::irq::deliver(5), 1);
    EXPECT_EQ(irq_runs, 5);
    // One run each from the first raise, the last enable, the unlock, the asserted line and the
    // delivery.
    EXPECT_EQ(ksim::irq::line_counts(5).handled, 5u);

    // The depth is already 0, so this extra enable is recorded as a violation.
    enable_irq(5);  // unbalanced
    EXPECT_EQ(ksim::violations().size(), 1u);
}

}  // namespace
