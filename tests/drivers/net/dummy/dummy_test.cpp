// Module "dummy" from its real module file, in both code-site modes: the
// devices made at load and their set-up, link creation by kind (loading
// the module by its alias), address validation, transmission counted per
// simulated processor and summed, carrier, failures at every allocation
// unwinding completely, the lock order, and removal of every device.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <kavro/etherdevice.h>
#include <kavro/ethtool.h>
#include <kavro/netdev_pcpu.h>
#include <kavro/netdevice.h>
#include <kavro/rtnetlink.h>

#include "standins/ksim/ksim_net.h"
#include "standins/ksim/ksim_rtnl.h"
#include "tests/standins/ksim/ksim_fixture.h"

namespace {

namespace kr = ksim::rtnl;
using bytes = std::vector<uint8_t>;

// Compared under a mask: a device may carry further feature bits, but all of these have to be
// present.
constexpr uint64_t dummy_features = 0x64fdd1069ull;

// A test may end with the module still loaded. The teardown then unloads it, so such a test also
// checks that removal cleans up whatever the test had created.
class dummy : public ksim_test {
protected:
    void TearDown() override
    {
        if (ksim::loaded("dummy")) {
            EXPECT_EQ(ksim::unload("dummy"), 0);
        }
        // This comes after the unload because a loaded module still owns its link kind, its
        // devices and their counters, which would be reported as left over.
        expect_clean();
        ksim_test::TearDown();
    }

    static void expect_clean()
    {
        // `devices()` lists the registered devices and `live_devices()` counts those allocated, so
        // a device taken off the list but not freed is caught by the second check.
        EXPECT_TRUE(ksim::net::devices().empty());
        EXPECT_EQ(ksim::net::live_devices(), 0u);
        EXPECT_EQ(ksim::percpu::live(), 0u);
        EXPECT_TRUE(kr::kinds().empty());
        EXPECT_FALSE(ksim::net::rtnl_held());
        EXPECT_FALSE(kr::pernet_write_held());
        expect_nothing_left();
    }

    // The names come in order of creation, and the tests compare the whole vector, so order
    // matters as well as content.
    static std::vector<std::string> names()
    {
        std::vector<std::string> v;
        for (auto* d : ksim::net::devices())
            v.push_back(d->name);
        return v;
    }

    static bytes address(const struct net_device* dev)
    {
        return bytes(dev->dev_addr, dev->dev_addr + ETH_ALEN);
    }

    // What dummy_setup gives every device.
    static void expect_setup(const struct net_device* dev)
    {
        // An ASSERT in a helper returns from the helper alone, so the calling test carries on. The
        // ASSERTs here guard the pointers that the lines after them dereference.
        SCOPED_TRACE(dev->name);
        ASSERT_NE(dev->netdev_ops, nullptr);
        EXPECT_NE(dev->netdev_ops->ndo_init, nullptr);
        EXPECT_NE(dev->netdev_ops->ndo_uninit, nullptr);
        EXPECT_NE(dev->netdev_ops->ndo_start_xmit, nullptr);
        EXPECT_NE(dev->netdev_ops->ndo_set_rx_mode, nullptr);
        // The two address handlers are the kernel's shared Ethernet helpers and can be compared by
        // address, while most other callbacks are just checked for being present or absent.
        EXPECT_EQ(dev->netdev_ops->ndo_set_mac_address, &eth_mac_addr);
        EXPECT_EQ(dev->netdev_ops->ndo_validate_addr, &eth_validate_addr);
        EXPECT_NE(dev->netdev_ops->ndo_get_stats64, nullptr);
        EXPECT_NE(dev->netdev_ops->ndo_change_carrier, nullptr);
        EXPECT_EQ(dev->netdev_ops->ndo_open, nullptr);
        EXPECT_EQ(dev->netdev_ops->ndo_stop, nullptr);
        EXPECT_EQ(dev->netdev_ops->ndo_get_stats, nullptr);
        EXPECT_EQ(dev->netdev_ops->ndo_tx_timeout, nullptr);
        ASSERT_NE(dev->ethtool_ops, nullptr);
        EXPECT_EQ(dev->ethtool_ops->get_ts_info, &ethtool_op_get_ts_info);
        EXPECT_EQ(dev->ethtool_ops->get_link, nullptr);
        ASSERT_NE(dev->rtnl_link_ops, nullptr);
        EXPECT_STREQ(dev->rtnl_link_ops->kind, "dummy");
        EXPECT_EQ(dev->priv_flags & (IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE),
                  IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE);
        EXPECT_TRUE(dev->needs_free_netdev);
        EXPECT_TRUE(dev->flags & IFF_NOARP);
        EXPECT_FALSE(dev->flags & IFF_MULTICAST);
        EXPECT_TRUE(dev->flags & IFF_BROADCAST);  // Ethernet defaults stay
        EXPECT_EQ(dev->type, ARPHRD_ETHER);
        EXPECT_EQ(dev->features & dummy_features, dummy_features);
        EXPECT_EQ(dev->hw_features & dummy_features, dummy_features);
        EXPECT_EQ(dev->hw_enc_features & dummy_features, dummy_features);
        EXPECT_EQ(dev->min_mtu, 0u);
        EXPECT_EQ(dev->max_mtu, 0u);
        EXPECT_EQ(dev->num_tx_queues, 1u);
        EXPECT_EQ(dev->num_rx_queues, 1u);
        EXPECT_NE(dev->lstats, nullptr);
        EXPECT_TRUE(netif_carrier_ok(dev));
    }
    static void expect_random_address(const struct net_device* dev)
    {
        EXPECT_EQ(dev->addr_assign_type, NET_ADDR_RANDOM) << dev->name;
        // Bit 0 of the first byte marks a multicast address and bit 1 a local one. Under the mask
        // 0x03, the result 0x02 means that the first is clear and the second set, as in 0x42.
        EXPECT_EQ(dev->dev_addr[0] & 0x03, 0x02) << dev->name;  // unicast, locally administered
        EXPECT_FALSE(is_zero_ether_addr(dev->dev_addr));
    }
};

struct load_case {
    const char* params;
    int devices;
};

TEST_P(dummy, LoadCreatesNumdummiesDevices)
{
    // Without a parameter one device is made. Both 0 and -1 load successfully and make none, so a
    // negative count is not an error.
    const load_case cases[] = {
        {"", 1}, {"numdummies=0", 0}, {"numdummies=-1", 0}, {"numdummies=1", 1}, {"numdummies=3", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        // The counter runs on across the loads of this loop, so the difference is compared and not
        // its value.
        uint64_t points = kr::cond_resched_calls();
        ASSERT_EQ(ksim::load("dummy", c.params), 0) << ksim::last_error();
        EXPECT_EQ(kr::kinds(), std::vector<std::string>{"dummy"});
        std::vector<std::string> want;
        for (int i = 0; i < c.devices; ++i)
            want.push_back("dummy" + std::to_string(i));
        EXPECT_EQ(names(), want);
        for (auto* d : ksim::net::devices()) {
            expect_setup(d);
            expect_random_address(d);
        }
        // One scheduling point after each device.
        EXPECT_EQ(kr::cond_resched_calls() - points, static_cast<uint64_t>(c.devices));
        EXPECT_EQ(ksim::percpu::live(), static_cast<size_t>(c.devices));
        EXPECT_EQ(ksim::param_mode("dummy", "numdummies"), -2);  // no parameter file
        EXPECT_FALSE(ksim::net::rtnl_held());
        EXPECT_FALSE(kr::pernet_write_held());
        // Unloading inside the loop frees the names, so the next case starts again at dummy0.
        ASSERT_EQ(ksim::unload("dummy"), 0);
        expect_clean();
    }
}

// The address comes from the kernel's random bytes with the multicast bit
// cleared and the locally-administered bit set.
TEST_P(dummy, RandomAddressFromRandomBytes)
{
    struct addr_case {
        bytes random, want;
    };
    // 0x41 is 0100 0001 in binary: clearing bit 0 gives 0x40 and setting bit 1 gives 0x42. In 0xff
    // the local bit is already set, so just bit 0 changes; in 0x00 just bit 1 does. The five bytes
    // that follow pass through unchanged.
    const addr_case cases[] = {
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {{0x41, 0x12, 0x34, 0x56, 0x78, 0x9a}, {0x42, 0x12, 0x34, 0x56, 0x78, 0x9a}},
    };
    // The devices draw from one queue, six bytes each in the order they are made, so the 18 bytes
    // are joined and queued before the load.
    bytes all;
    for (const auto& c : cases)
        all.insert(all.end(), c.random.begin(), c.random.end());
    ksim::random::queue_bytes(all);
    ASSERT_EQ(ksim::load("dummy", "numdummies=3"), 0) << ksim::last_error();
    auto devs = ksim::net::devices();
    ASSERT_EQ(devs.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(address(devs[i]), cases[i].want) << i;
        EXPECT_EQ(devs[i]->addr_assign_type, NET_ADDR_RANDOM);
    }
}

// Creating a link of an unknown kind loads the module by its alias; the
// address attribute is validated.
TEST_P(dummy, NewLinkLoadsTheModuleAndValidatesTheAddress)
{
    std::string name;
    // The request holds the kind, the name, whether an address is attached, and the address. An
    // empty name leaves the choice to the kernel, and the name chosen comes back in `name`.
    ASSERT_EQ(kr::newlink({"dummy", "", false, {}}, &name), 0) << ksim::last_error();
    EXPECT_TRUE(ksim::loaded("dummy"));
    EXPECT_EQ(name, "dummy1");  // dummy0 came with the module
    EXPECT_EQ(names(), (std::vector<std::string>{"dummy0", "dummy1"}));
    expect_setup(ksim::net::find("dummy1"));
    expect_random_address(ksim::net::find("dummy1"));

    struct addr_case {
        const char* name;
        bytes addr;
        int expect;
    };
    // Length and content fail differently: anything but six bytes gives -EINVAL, while six bytes
    // that are multicast or all zero give -EADDRNOTAVAIL. Broadcast counts as multicast, since bit
    // 0 of 0xff is set. The "empty" case attaches an address of no bytes, which is not the same as
    // attaching none.
    const addr_case cases[] = {
        {"unicast", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 0},
        {"universal unicast", {0x00, 0x16, 0x3e, 0x01, 0x02, 0x03}, 0},
        {"multicast", {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, -EADDRNOTAVAIL},
        {"broadcast", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, -EADDRNOTAVAIL},
        {"all zero", {0, 0, 0, 0, 0, 0}, -EADDRNOTAVAIL},
        {"five bytes", {0x02, 0x11, 0x22, 0x33, 0x44}, -EINVAL},
        {"seven bytes", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, -EINVAL},
        {"empty", {}, -EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = ksim::net::devices().size();
        std::string created;
        EXPECT_EQ(kr::newlink({"dummy", "", true, c.addr}, &created), c.expect);
        if (c.expect == 0) {
            struct net_device* dev = ksim::net::find(created);
            ASSERT_NE(dev, nullptr);
            EXPECT_EQ(address(dev), c.addr);
            EXPECT_EQ(dev->addr_assign_type, 3);  // set by the request
            EXPECT_EQ(ksim::net::devices().size(), before + 1);
        } else {
            EXPECT_EQ(ksim::net::devices().size(), before);
        }
    }
    // A named link.
    ASSERT_EQ(kr::newlink({"dummy", "blackhole", false, {}}, &name), 0);
    EXPECT_EQ(name, "blackhole");
    // No module offers this kind.
    EXPECT_EQ(kr::newlink({"nosuchkind", "", false, {}}), -EOPNOTSUPP);
    // Allocated and registered devices must match after the refusals; a surplus would be a device
    // made for a refused request and not freed.
    EXPECT_EQ(ksim::net::live_devices(), ksim::net::devices().size());
}

// Frames are counted on the processor that sends them and summed over all
// processors; the receive counters stay as the caller set them.
TEST_P(dummy, TransmitCountsPerProcessorAndSums)
{
    ASSERT_EQ(ksim::load("dummy", "numdummies=2"), 0) << ksim::last_error();
    struct net_device* dev = ksim::net::find("dummy0");
    struct net_device* other = ksim::net::find("dummy1");
    ASSERT_NE(dev, nullptr);
    // A zero stands for no frame. The rows give 2 frames with 1574 bytes, 1 with 100, none, and 3
    // with 129, in all 6 frames and 1803 bytes. The idle third processor makes sure that an
    // untouched counter is summed correctly too.
    const size_t sizes[ksim::percpu::nr_cpus][3] = {{60, 1514, 0}, {100, 0, 0}, {0, 0, 0}, {42, 43, 44}};
    uint64_t packets = 0, total = 0;
    for (int cpu = 0; cpu < ksim::percpu::nr_cpus; ++cpu) {
        ksim::percpu::set_cpu(cpu);
        for (size_t n : sizes[cpu])
            if (n) {
                EXPECT_EQ(ksim::net::xmit(dev, bytes(n, 0xab)), NETDEV_TX_OK);
                ++packets;
                total += n;
            }
    }
    ksim::percpu::set_cpu(0);
    for (int cpu = 0; cpu < ksim::percpu::nr_cpus; ++cpu) {
        // The counters are checked one processor at a time as well as in sum, because a frame
        // booked on the wrong processor would leave the total right.
        auto* l = static_cast<const pcpu_lstats*>(ksim::percpu::per_cpu_ptr(dev->lstats, cpu));
        uint64_t p = 0, b = 0;
        for (size_t n : sizes[cpu])
            if (n) {
                ++p;
                b += n;
            }
        EXPECT_EQ(l->packets, p) << "cpu " << cpu;
        EXPECT_EQ(l->bytes, b) << "cpu " << cpu;
    }
    rtnl_link_stats64 st;
    std::memset(&st, 0, sizeof st);
    // The receive fields get marker values: the driver fills in the transmit counts and has to
    // leave these as they were passed.
    st.rx_packets = 7;
    st.rx_bytes = 700;
    st.rx_dropped = 3;
    kr::get_stats64(dev, &st);
    EXPECT_EQ(st.tx_packets, packets);
    EXPECT_EQ(st.tx_bytes, total);
    EXPECT_EQ(st.rx_packets, 7u);
    EXPECT_EQ(st.rx_bytes, 700u);
    EXPECT_EQ(st.rx_dropped, 3u);
    EXPECT_EQ(st.tx_dropped, 0u);
    // The other device counted nothing.
    rtnl_link_stats64 st2{};
    kr::get_stats64(other, &st2);
    EXPECT_EQ(st2.tx_packets, 0u);
    EXPECT_EQ(st2.tx_bytes, 0u);
    // Every frame consumed, none dropped; the queue never stops.
    auto s = ksim::net::skbs();
    // The device discards what it is given, but the frames are released as consumed, so normal
    // operation does not look like packet loss.
    EXPECT_EQ(s.consumed, packets);
    EXPECT_EQ(s.dropped, 0u);
    EXPECT_EQ(s.live, 0u);
    EXPECT_FALSE(netif_queue_stopped(dev));
}

// A software time stamp is reported only when the frame asks for one.
TEST_P(dummy, SoftwareTimestampOnRequest)
{
    ASSERT_EQ(ksim::load("dummy"), 0) << ksim::last_error();
    struct net_device* dev = ksim::net::find("dummy0");
    const uint8_t flags[] = {0, SKBTX_HW_TSTAMP, SKBTX_SW_TSTAMP, SKBTX_SW_TSTAMP | SKBTX_HW_TSTAMP};
    // These are running totals. A hardware request alone adds nothing, the third frame adds one,
    // and the fourth adds one and not two although both flags are set.
    const uint64_t want[] = {0, 0, 1, 2};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(ksim::net::xmit(dev, bytes(64, 1), flags[i]), NETDEV_TX_OK);
        EXPECT_EQ(ksim::net::skbs().timestamps, want[i]) << "flags " << int{flags[i]};
    }
    ethtool_ts_info info{};
    ASSERT_EQ(kr::get_ts_info(dev, &info), 0);
    EXPECT_EQ(info.so_timestamping,
              SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE);
    // An index of -1 means that no hardware clock belongs to the device.
    EXPECT_EQ(info.phc_index, -1);
}

TEST_P(dummy, CarrierFollowsRequests)
{
    ASSERT_EQ(ksim::load("dummy"), 0) << ksim::last_error();
    struct net_device* dev = ksim::net::find("dummy0");
    EXPECT_TRUE(netif_carrier_ok(dev));
    // The sequence repeats states as well as flipping them, so a request for the state that
    // already holds has to succeed too.
    for (bool on : {false, false, true, false, true, true}) {
        EXPECT_EQ(kr::change_carrier(dev, on), 0);
        EXPECT_EQ(netif_carrier_ok(dev), on);
    }
    // The address changes while the device runs.
    ASSERT_EQ(ksim::net::open(dev), 0);
    // The device was opened first on purpose: the Ethernet helper accepts an address change on a
    // running device because the set-up gave it IFF_LIVE_ADDR_CHANGE.
    const uint8_t mac[ETH_ALEN] = {0x02, 1, 2, 3, 4, 5};
    EXPECT_EQ(ksim::net::set_mac_address(dev, mac), 0);
    EXPECT_EQ(address(dev), bytes(mac, mac + ETH_ALEN));
    EXPECT_EQ(ksim::net::close(dev), 0);
}

// A failure at any allocation of the load (each device, each device's
// counters) or at any registration fails the load with that error and
// leaves nothing behind.
TEST_P(dummy, FailureAtEveryStepUnwindsCompletely)
{
    // With three devices, a failure at the second or third comes when earlier ones are complete,
    // so the unwinding has to remove finished devices as well as the one being made.
    const int n = 3;
    const std::string params = "numdummies=" + std::to_string(n);
    struct fail_case {
        std::string name;
        int expect;
        // Called right before the load and not while the table is built, since the cases share the
        // failure settings and would overwrite each other.
        std::function<void()> arrange;
    };
    std::vector<fail_case> cases;
    for (int k = 1; k <= n; ++k) {
        // `k` is captured by value because the lambdas run after this loop has ended. Devices and
        // other allocations are counted separately, so `k` means the k-th device in both lines.
        cases.push_back({"device " + std::to_string(k), -ENOMEM, [k] { ksim::net::fail_nth_alloc(k); }});
        cases.push_back({"counters " + std::to_string(k), -ENOMEM, [k] { ksim::fail_nth_allocation(k); }});
    }
    cases.push_back({"first registration", -EEXIST, [] { ksim::net::fail_next_register(-EEXIST); }});
    cases.push_back({"link kind", -EBUSY, [] { kr::fail_next_link_register(-EBUSY); }});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(ksim::load("dummy", params), c.expect);
        EXPECT_FALSE(ksim::loaded("dummy"));
        EXPECT_TRUE(ksim::net::devices().empty());
        EXPECT_EQ(ksim::net::live_devices(), 0u);
        EXPECT_EQ(ksim::percpu::live(), 0u);
        EXPECT_EQ(ksim::live_allocations(), 0u);
        EXPECT_TRUE(kr::kinds().empty());
        EXPECT_FALSE(kr::pernet_write_held());
        EXPECT_FALSE(ksim::net::rtnl_held());
        // `front()` is evaluated just when the check fails, since gtest builds the message in its
        // failing branch, so it is not called on an empty list.
        EXPECT_TRUE(ksim::violations().empty()) << ksim::violations().front();
        // Zero disarms both settings, so a failure that was not used up cannot hit the next case.
        ksim::net::fail_nth_alloc(0);
        ksim::fail_nth_allocation(0);
    }
    // With nothing failing the load goes through.
    ASSERT_EQ(ksim::load("dummy", params), 0) << ksim::last_error();
    EXPECT_EQ(ksim::net::devices().size(), static_cast<size_t>(n));
}

// A device whose counters cannot be had is refused with -12 and nothing
// of it stays.
TEST_P(dummy, NewLinkWithoutCountersIsRefused)
{
    // Loading without devices makes the new link's counters the next counted allocation. The
    // device structure is counted separately and does not fail here, so the refusal has to free it
    // again.
    ASSERT_EQ(ksim::load("dummy", "numdummies=0"), 0) << ksim::last_error();
    ksim::fail_nth_allocation(1);
    EXPECT_EQ(kr::newlink({"dummy", "", false, {}}), -ENOMEM);
    EXPECT_TRUE(ksim::net::devices().empty());
    EXPECT_EQ(ksim::net::live_devices(), 0u);
    EXPECT_EQ(ksim::live_allocations(), 0u);
}

// Removing the module removes every dummy device, also those created
// later; deleting one link frees it and its counters.
TEST_P(dummy, RemovalTakesEveryDevice)
{
    ASSERT_EQ(ksim::load("dummy", "numdummies=2"), 0) << ksim::last_error();
    ASSERT_EQ(kr::newlink({"dummy", "", false, {}}), 0);
    ASSERT_EQ(kr::newlink({"dummy", "late", true, {0x02, 0, 0, 0, 0, 9}}), 0);
    ASSERT_EQ(kr::newlink({"dummy", "", false, {}}), 0);
    // A link with a name of its own uses up no number, so the one created after `late` becomes
    // dummy3.
    EXPECT_EQ(names(), (std::vector<std::string>{"dummy0", "dummy1", "dummy2", "late", "dummy3"}));
    EXPECT_EQ(ksim::percpu::live(), 5u);
    ASSERT_EQ(kr::dellink("dummy2"), 0);
    EXPECT_EQ(ksim::percpu::live(), 4u);
    EXPECT_EQ(ksim::net::live_devices(), 4u);
    // Deleting the same name again finds nothing and reports that, without touching the four
    // devices that remain.
    EXPECT_EQ(kr::dellink("dummy2"), -ENODEV);
    ASSERT_EQ(ksim::net::open(ksim::net::find("late")), 0);  // a running device goes too
    ASSERT_EQ(ksim::unload("dummy"), 0);
    expect_clean();
}

// The kernel's checks hold the module to its lock order; the same checks
// catch the wrong order.
TEST_P(dummy, LockOrderIsChecked)
{
    // A plain load and unload comes first and must record no violation, which shows that the
    // module itself takes the locks in the accepted order.
    ASSERT_EQ(ksim::load("dummy", "numdummies=2"), 0) << ksim::last_error();
    ASSERT_EQ(ksim::unload("dummy"), 0);
    EXPECT_TRUE(ksim::violations().empty()) << ksim::violations().front();

    rtnl_lock();
    // This is the wrong order on purpose: the semaphore belongs before the routing-netlink lock.
    // The breach is recorded but the lock is still taken, so both have to be released as usual.
    down_write(&pernet_ops_rwsem);
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
    auto v = ksim::violations();
    EXPECT_NE(std::find(v.begin(), v.end(), "pernet_ops_rwsem taken while holding the routing-netlink lock"),
              v.end());
    // Registering a kind without the semaphore is caught as well.
    rtnl_lock();
    // The record is static because registration keeps a pointer to it and the probe is not
    // unregistered here. The call returns 0 even without the semaphore: the breach is recorded,
    // not refused.
    static struct rtnl_link_ops probe = {.kind = "probe", .setup = [](struct net_device*) {}};
    EXPECT_EQ(__rtnl_link_register(&probe), 0);
    v = ksim::violations();
    EXPECT_NE(std::find(v.begin(), v.end(), "__rtnl_link_register without pernet_ops_rwsem held for writing"),
              v.end());
    rtnl_unlock();
    // The reset drops the probe kind and the violations provoked above, which the teardown would
    // otherwise report as left over. It is given the module directory and the current site mode
    // again.
    ksim::reset({KSIM_MODULE_DIR, GetParam()});
}

// Runs the tests above in both site modes, with the mode as the test's parameter.
KSIM_BOTH_SITE_MODES(dummy);

}  // namespace
