// ksim's network-device core: device allocation, naming and registration,
// the stack's calls into drivers, transmit-queue state, carrier, address
// operations, socket buffers, received-frame capture and the device log
// calls (see ksim_net.h).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <kavro/etherdevice.h>
#include <kavro/mutex.h>
#include <kavro/netdevice.h>
#include <kavro/skbuff.h>
#include <kavro/slab.h>

#include "standins/ksim/ksim.h"
#include "standins/ksim/ksim_internal.h"
#include "standins/ksim/ksim_net.h"

namespace ksim::net {

namespace {

// What the kernel keeps beside each device.
struct device_extra {
    // Log prefix of the device until set_driver_name changes it.
    std::string driver = "net";
    bool registered = false;
};

// What the kernel keeps beside each socket buffer.
struct skb_extra {
    size_t size;
};

struct core {
    std::mutex lock;  // guards the records below (not a kernel lock)
    // Holds each device from allocation to free_netdev; registered is the part of it now
    // registered, in registration order.
    std::set<struct net_device*> allocated;
    std::vector<struct net_device*> registered;
    std::vector<rx_frame> received;
    std::set<struct sk_buff*> skbs;
    skb_counts counts{};
    // Zero means off. Otherwise each allocation lowers it, and the one that brings it to zero
    // fails.
    unsigned skb_fail_countdown = 0;
    bool fail_alloc = false;
    int fail_register = 0;
    uint64_t wakes = 0, carrier_changes = 0;
};
core& nc()
{
    static core c;
    return c;
}

struct mutex rtnl_mutex = {0, 0};

// Valid for devices made by alloc_netdev_mqs, which sets the pointer; free_netdev deletes the
// record.
device_extra* extra(const struct net_device* dev)
{
    return static_cast<device_extra*>(dev->kernel);
}

// Expects the caller to hold the core lock and must not take it, since std::mutex is not
// recursive. self is skipped so that a device does not clash with its own name.
bool name_taken(const char* name, const struct net_device* self)
{
    for (auto* d : nc().registered)
        if (d != self && std::strncmp(d->name, name, IFNAMSIZ) == 0)
            return true;
    return false;
}

// A pattern "<prefix>%d" gets the lowest number no registered device has.
int assign_name(struct net_device* dev)
{
    // Without a pattern the name is only checked for duplicates. With "eth%d" while eth0 and eth2
    // are registered, the device becomes eth1.
    const char* pct = std::strstr(dev->name, "%d");
    if (!pct)
        return name_taken(dev->name, dev) ? -17 : 0;  // EEXIST
    std::string pattern(dev->name);
    for (int n = 0; n < 32768; ++n) {
        char name[IFNAMSIZ + 8];
        std::snprintf(name, sizeof name, pattern.c_str(), n);
        // The buffer is larger than IFNAMSIZ so that an over-long result is seen here and refused,
        // not silently cut short.
        if (std::strlen(name) >= IFNAMSIZ)
            return -EINVAL;
        if (!name_taken(name, dev)) {
            std::memcpy(dev->name, name, std::strlen(name) + 1);
            return 0;
        }
    }
    return -23;  // ENFILE
}

void free_mc(struct net_device* dev)
{
    for (auto* ha = dev->mc.first; ha;) {
        // The link is read before its node is deleted.
        auto* next = ha->next;
        delete ha;
        ha = next;
    }
    dev->mc.first = nullptr;
    dev->mc.count = 0;
}

void log_dev(int level, const struct net_device* dev, const char* fmt, va_list ap)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, ap);
    // A null device is allowed and gets a fixed prefix. The message itself is cut at 1023
    // characters.
    std::string prefix = dev ? extra(dev)->driver + " " + dev->name + ": " : "(no device): ";
    log_message(level, prefix + text);
}

}  // namespace

std::vector<struct net_device*> devices()
{
    // The result is a copy, so the caller can walk it while devices come and go, but the pointers
    // in it die with free_netdev.
    std::lock_guard<std::mutex> g(nc().lock);
    return nc().registered;
}

struct net_device* find(const std::string& name)
{
    std::lock_guard<std::mutex> g(nc().lock);
    for (auto* d : nc().registered)
        if (name == d->name)
            return d;
    return nullptr;
}

size_t live_devices()
{
    std::lock_guard<std::mutex> g(nc().lock);
    return nc().allocated.size();
}

bool rtnl_held()
{
    return mutex_held(&rtnl_mutex);
}

void fail_next_alloc()
{
    nc().fail_alloc = true;
}

// Counts alloc_netdev_mqs calls down to the one that fails.
unsigned alloc_fail_countdown = 0;

void fail_nth_alloc(unsigned n)
{
    alloc_fail_countdown = n;
}

void fail_next_register(int err)
{
    nc().fail_register = err;
}

int open(struct net_device* dev)
{
    // Opening a running device succeeds without calling the driver again.
    if (netif_running(dev))
        return 0;
    rtnl_lock();
    // The running state is set before ndo_open, so the driver already sees the device as running
    // there; an error takes both flags back.
    set_bit(__LINK_STATE_START, &dev->state);
    dev->flags |= IFF_UP;
    int r = dev->netdev_ops && dev->netdev_ops->ndo_open ? dev->netdev_ops->ndo_open(dev) : 0;
    if (r) {
        clear_bit(__LINK_STATE_START, &dev->state);
        dev->flags &= ~IFF_UP;
    }
    rtnl_unlock();
    return r;
}

int close(struct net_device* dev)
{
    if (!netif_running(dev))
        return 0;
    rtnl_lock();
    // Cleared before ndo_stop. An error from the driver is returned, but the device still counts
    // as stopped.
    clear_bit(__LINK_STATE_START, &dev->state);
    dev->flags &= ~IFF_UP;
    int r = dev->netdev_ops && dev->netdev_ops->ndo_stop ? dev->netdev_ops->ndo_stop(dev) : 0;
    rtnl_unlock();
    return r;
}

int xmit(struct net_device* dev, const std::vector<uint8_t>& frame, uint8_t tx_flags)
{
    struct sk_buff* skb = __netdev_alloc_skb(dev, static_cast<unsigned>(frame.size()), GFP_ATOMIC);
    if (!skb)
        return -ENOMEM;
    std::memcpy(skb_put(skb, static_cast<unsigned>(frame.size())), frame.data(), frame.size());
    skb_shinfo(skb)->tx_flags = tx_flags;
    int r = dev->netdev_ops->ndo_start_xmit(skb, dev);
    // A driver that answers busy has not taken the buffer, so it is freed here and counted as
    // dropped. After other results the buffer belongs to the driver and must not be touched.
    if (r == NETDEV_TX_BUSY)
        dev_kfree_skb_any_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    return r;
}

void set_rx_mode(struct net_device* dev)
{
    if (dev->netdev_ops->ndo_set_rx_mode)
        dev->netdev_ops->ndo_set_rx_mode(dev);
}

struct net_device_stats* get_stats(struct net_device* dev)
{
    if (dev->netdev_ops->ndo_get_stats)
        return dev->netdev_ops->ndo_get_stats(dev);
    // Without a driver handler the counters kept in the device itself are returned.
    return &dev->stats;
}

void tx_timeout(struct net_device* dev)
{
    dev->netdev_ops->ndo_tx_timeout(dev, 0);
}

int set_mac_address(struct net_device* dev, const uint8_t* addr)
{
    struct sockaddr sa = {};
    sa.sa_family = ARPHRD_ETHER;
    std::memcpy(sa.sa_data, addr, ETH_ALEN);
    // The driver's handler runs under the routing-netlink lock; without a handler the result is
    // -EOPNOTSUPP.
    rtnl_lock();
    int r =
        dev->netdev_ops->ndo_set_mac_address ? dev->netdev_ops->ndo_set_mac_address(dev, &sa) : -EOPNOTSUPP;
    rtnl_unlock();
    return r;
}

void mc_add(struct net_device* dev, const uint8_t* addr)
{
    // New addresses go to the front and duplicates are not filtered. The driver hears nothing of
    // the change until set_rx_mode is called.
    auto* ha = new netdev_hw_addr{};
    std::memcpy(ha->addr, addr, ETH_ALEN);
    ha->next = dev->mc.first;
    dev->mc.first = ha;
    dev->mc.count++;
}

void mc_clear(struct net_device* dev)
{
    free_mc(dev);
}

void set_driver_name(struct net_device* dev, const std::string& name)
{
    extra(dev)->driver = name;
}

std::vector<rx_frame> received()
{
    std::lock_guard<std::mutex> g(nc().lock);
    return nc().received;
}

void clear_received()
{
    std::lock_guard<std::mutex> g(nc().lock);
    nc().received.clear();
}

skb_counts skbs()
{
    std::lock_guard<std::mutex> g(nc().lock);
    skb_counts c = nc().counts;
    // The live count is taken from the set of buffers at the moment of the call, not kept as a
    // counter.
    c.live = nc().skbs.size();
    return c;
}

void fail_nth_skb_alloc(unsigned n)
{
    // With n = 3 the next two allocations succeed and the third fails; 0 switches the failure off.
    nc().skb_fail_countdown = n;
}

uint64_t queue_wakes()
{
    return nc().wakes;
}

uint64_t carrier_changes()
{
    return nc().carrier_changes;
}

}  // namespace ksim::net

namespace ksim {

// Devices and buffers a test left behind are freed; the leak was visible
// to the test through live_devices() and skbs().
void reset_net()
{
    auto& c = net::nc();
    std::lock_guard<std::mutex> g(c.lock);
    // Frees directly, without stop or uninit calls into drivers, whatever state a device is in.
    // Its list and side record go first because they are reached through it.
    for (auto* dev : c.allocated) {
        net::free_mc(dev);
        delete net::extra(dev);
        std::free(dev);
    }
    c.allocated.clear();
    c.registered.clear();
    for (auto* skb : c.skbs) {
        delete static_cast<net::skb_extra*>(skb->kernel);
        std::free(skb->head);
        delete skb;
    }
    c.skbs.clear();
    c.received.clear();
    c.counts = {};
    c.skb_fail_countdown = 0;
    c.fail_alloc = false;
    net::alloc_fail_countdown = 0;
    c.fail_register = 0;
    c.wakes = c.carrier_changes = 0;
    // Puts the lock back to its initial state, so a test that ended while holding it does not
    // affect the next one.
    net::rtnl_mutex = {0, 0};
}

}  // namespace ksim

using ksim::net::nc;

extern "C" {

struct net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, unsigned char name_assign_type,
                                    void (*setup)(struct net_device*), unsigned int txqs, unsigned int rxqs)
{
    ksim::might_sleep("alloc_netdev_mqs");
    if (sizeof_priv < 0 || txqs < 1 || rxqs < 1 || !name || std::strlen(name) >= IFNAMSIZ) {
        ksim::record_violation("alloc_netdev_mqs with invalid arguments");
        return nullptr;
    }
    // The one-shot failure comes before the countdown, so a call it fails does not use up a step
    // of the countdown.
    if (nc().fail_alloc) {
        nc().fail_alloc = false;
        return nullptr;
    }
    if (ksim::net::alloc_fail_countdown && --ksim::net::alloc_fail_countdown == 0)
        return nullptr;
    // Rounds the private size up to the alignment: with an alignment of 32, 100 becomes 128.
    // Device, private area and queues share one block, so a single free releases them.
    size_t priv = (static_cast<size_t>(sizeof_priv) + NETDEV_ALIGN - 1) & ~size_t{NETDEV_ALIGN - 1};
    size_t size = sizeof(struct net_device) + priv + txqs * sizeof(struct netdev_queue);
    // aligned_alloc wants a size that is a multiple of the alignment.
    size = (size + NETDEV_ALIGN - 1) & ~size_t{NETDEV_ALIGN - 1};
    auto* dev = static_cast<struct net_device*>(std::aligned_alloc(NETDEV_ALIGN, size));
    if (!dev)
        return nullptr;
    std::memset(dev, 0, size);
    std::memcpy(dev->name, name, std::strlen(name) + 1);
    dev->name_assign_type = name_assign_type;
    dev->kernel = new ksim::net::device_extra;
    dev->dev_addr = dev->addr_storage;
    dev->_tx = reinterpret_cast<struct netdev_queue*>(reinterpret_cast<char*>(dev) + sizeof *dev + priv);
    for (unsigned i = 0; i < txqs; ++i)
        dev->_tx[i].dev = dev;
    dev->num_tx_queues = txqs;
    dev->num_rx_queues = rxqs;
    dev->mtu = 1500;
    dev->tx_queue_len = 1000;
    {
        std::lock_guard<std::mutex> g(nc().lock);
        nc().allocated.insert(dev);
    }
    // Called after the defaults are filled in, so it can override values such as the MTU, and
    // without the core lock held.
    if (setup)
        setup(dev);
    return dev;
}

void free_netdev(struct net_device* dev)
{
    if (!dev)
        return;
    {
        std::lock_guard<std::mutex> g(nc().lock);
        // Looks the pointer up without reading through it, so freeing a device twice is recorded
        // as a violation and goes no further.
        if (!nc().allocated.count(dev)) {
            ksim::record_violation("free_netdev of a device that is not allocated");
            return;
        }
    }
    if (ksim::net::extra(dev)->registered) {
        ksim::record_violation("free_netdev of a registered device");
        return;
    }
    std::lock_guard<std::mutex> g(nc().lock);
    nc().allocated.erase(dev);
    ksim::net::free_mc(dev);
    // Must precede the poisoning, which overwrites the pointer to this record.
    delete ksim::net::extra(dev);
    std::memset(dev, 0x6b, sizeof *dev);  // poison: a use after free shows
    std::free(dev);
}

int register_netdevice(struct net_device* dev)
{
    // The missing lock is recorded, but registration goes on.
    if (!ksim::net::rtnl_held())
        ksim::record_violation("register_netdevice without the routing-netlink lock");
    if (ksim::net::extra(dev)->registered) {
        ksim::record_violation("register_netdevice of a registered device");
        return -EINVAL;
    }
    // One-shot, and taken before naming, so a "%d" pattern is still in place for another attempt.
    if (int err = nc().fail_register) {
        nc().fail_register = 0;
        return err;
    }
    int r;
    {
        std::lock_guard<std::mutex> g(nc().lock);
        r = ksim::net::assign_name(dev);
    }
    if (r)
        return r;
    // The driver can already read the final name here. If it fails, the device stays unregistered
    // but keeps that name.
    if (dev->netdev_ops && dev->netdev_ops->ndo_init && (r = dev->netdev_ops->ndo_init(dev)) != 0)
        return r;
    set_bit(__LINK_STATE_PRESENT, &dev->state);
    ksim::net::extra(dev)->registered = true;
    std::lock_guard<std::mutex> g(nc().lock);
    nc().registered.push_back(dev);
    return 0;
}

void unregister_netdevice(struct net_device* dev)
{
    if (!ksim::net::rtnl_held())
        ksim::record_violation("unregister_netdevice without the routing-netlink lock");
    if (!ksim::net::extra(dev)->registered) {
        ksim::record_violation("unregister_netdevice of a device that is not registered");
        return;
    }
    // A running device is stopped first, so the driver sees ndo_stop before ndo_uninit, both while
    // the device is still in the registered list.
    if (netif_running(dev)) {
        clear_bit(__LINK_STATE_START, &dev->state);
        dev->flags &= ~IFF_UP;
        if (dev->netdev_ops && dev->netdev_ops->ndo_stop)
            dev->netdev_ops->ndo_stop(dev);
    }
    if (dev->netdev_ops && dev->netdev_ops->ndo_uninit)
        dev->netdev_ops->ndo_uninit(dev);
    {
        std::lock_guard<std::mutex> g(nc().lock);
        auto& r = nc().registered;
        for (auto it = r.begin(); it != r.end(); ++it)
            if (*it == dev) {
                r.erase(it);
                break;
            }
    }
    // Has to be cleared before free_netdev below, which refuses a registered device.
    ksim::net::extra(dev)->registered = false;
    clear_bit(__LINK_STATE_PRESENT, &dev->state);
    // After this dev may be gone, so callers must not touch it on return.
    if (dev->needs_free_netdev)
        free_netdev(dev);
}

int register_netdev(struct net_device* dev)
{
    rtnl_lock();
    int r = register_netdevice(dev);
    rtnl_unlock();
    return r;
}

void unregister_netdev(struct net_device* dev)
{
    rtnl_lock();
    unregister_netdevice(dev);
    rtnl_unlock();
}

void rtnl_lock(void)
{
    mutex_lock(&ksim::net::rtnl_mutex);
}

void rtnl_unlock(void)
{
    mutex_unlock(&ksim::net::rtnl_mutex);
}

void dev_addr_mod(struct net_device* dev, unsigned int offset, const void* addr, size_t len)
{
    if (offset + len > MAX_ADDR_LEN) {
        ksim::record_violation("dev_addr_mod past the end of the address");
        return;
    }
    // Writes the storage that dev_addr points at from allocation, so a partial update changes just
    // the bytes from offset on.
    std::memcpy(dev->addr_storage + offset, addr, len);
}

void netif_tx_wake_queue(struct netdev_queue* dev_queue)
{
    // The old bit is ignored: each call counts as a wake, even for a queue that was not stopped.
    test_and_clear_bit(__QUEUE_STATE_DRV_XOFF, &dev_queue->state);
    nc().wakes++;
}

unsigned long dev_trans_start(struct net_device* dev)
{
    unsigned long latest = 0;
    // The signed difference keeps the order right across a counter wrap: a stamp of 10 is later
    // than one 5 below the maximum, because the difference is 15 and not negative. Zero means the
    // queue has no stamp.
    for (unsigned i = 0; i < dev->num_tx_queues; ++i)
        if (dev->_tx[i].trans_start && (!latest || static_cast<long>(dev->_tx[i].trans_start - latest) > 0))
            latest = dev->_tx[i].trans_start;
    return latest;
}

void netif_carrier_on(struct net_device* dev)
{
    // Only a real change of state is counted; repeated calls leave the counter alone.
    if (test_and_clear_bit(__LINK_STATE_NOCARRIER, &dev->state))
        nc().carrier_changes++;
}

void netif_carrier_off(struct net_device* dev)
{
    if (!test_and_set_bit(__LINK_STATE_NOCARRIER, &dev->state))
        nc().carrier_changes++;
}

// Packet types of a received frame (skb->pkt_type).
enum { packet_host = 0, packet_broadcast = 1, packet_multicast = 2, packet_otherhost = 3 };

__be16 eth_type_trans(struct sk_buff* skb, struct net_device* dev)
{
    skb->dev = dev;
    // Kept as an offset from head, so netif_rx can still find the header after data has moved past
    // it.
    skb->mac_header = static_cast<u16>(skb->data - skb->head);
    if (skb->len < ETH_HLEN) {
        ksim::record_violation("eth_type_trans of a frame shorter than its header");
        return 0;
    }
    const u8* h = skb->data;
    if (is_multicast_ether_addr(h)) {
        // The broadcast address is also a multicast one, so it is told apart inside this branch.
        bool bcast = true;
        for (int i = 0; i < ETH_ALEN; ++i)
            bcast = bcast && h[i] == 0xff;
        skb->pkt_type = bcast ? packet_broadcast : packet_multicast;
    } else {
        skb->pkt_type = std::memcmp(h, dev->dev_addr, ETH_ALEN) ? packet_otherhost : packet_host;
    }
    // For the bytes 08 00 type is 0x0800 and the value returned is 0x0008, which a little-endian
    // machine stores as 08 00 again.
    u16 type = static_cast<u16>(h[12] << 8 | h[13]);
    skb->data += ETH_HLEN;
    skb->len -= ETH_HLEN;
    // Stored as it lies in the frame (network byte order).
    return static_cast<__be16>(type >> 8 | (type & 0xff) << 8);
}

// Socket buffers.
struct sk_buff* __netdev_alloc_skb(struct net_device* dev, unsigned int length, gfp_t gfp_mask)
{
    // The whole mask is compared because GFP_KERNEL may consist of several bits, some of them
    // shared with masks that do not sleep.
    if ((gfp_mask & GFP_KERNEL) == GFP_KERNEL)
        ksim::might_sleep("sleeping socket-buffer allocation");
    {
        std::lock_guard<std::mutex> g(nc().lock);
        if (nc().skb_fail_countdown && --nc().skb_fail_countdown == 0)
            return nullptr;
    }
    // Some head room, as the kernel keeps it, then the buffer and its
    // shared information.
    const unsigned headroom = 32;
    // For a length of 60, 32 + 60 = 92 is rounded up to 96.
    size_t size = (headroom + length + 7) & ~size_t{7};  // the shared information is aligned
    auto* skb = new sk_buff{};
    skb->head = static_cast<unsigned char*>(std::malloc(size + sizeof(skb_shared_info)));
    // Fills the room with a pattern, so bytes that were never written stand out in a captured
    // frame.
    std::memset(skb->head, 0xa5, size);
    // An offset from head: the limit for skb_put and the place where the shared information
    // starts.
    skb->end = static_cast<unsigned>(size);
    std::memset(skb->head + size, 0, sizeof(skb_shared_info));
    skb->data = skb->head + headroom;
    skb->tail = headroom;
    skb->dev = dev;
    skb->kernel = new ksim::net::skb_extra{size};
    std::lock_guard<std::mutex> g(nc().lock);
    nc().skbs.insert(skb);
    nc().counts.allocated++;
    return skb;
}

void* skb_put(struct sk_buff* skb, unsigned int len)
{
    // An oversized request is cut to the room left, so tail never passes end; the pointer returned
    // then has less space behind it than was asked for.
    if (skb->tail + len > skb->end) {
        ksim::record_violation("skb_put past the end of the buffer");
        len = skb->end - skb->tail;
    }
    void* at = skb->head + skb->tail;
    skb->tail += len;
    skb->len += len;
    return at;
}

static void skb_free(struct sk_buff* skb, bool consumed)
{
    {
        std::lock_guard<std::mutex> g(nc().lock);
        // Erasing doubles as the check and comes before the buffer is read, so a second free is
        // recorded and stops here.
        if (!nc().skbs.erase(skb)) {
            ksim::record_violation("free of a socket buffer that is not allocated");
            return;
        }
        (consumed ? nc().counts.consumed : nc().counts.dropped)++;
    }
    delete static_cast<ksim::net::skb_extra*>(skb->kernel);
    std::free(skb->head);
    std::memset(static_cast<void*>(skb), 0x6b, sizeof *skb);
    delete skb;
}

void dev_kfree_skb_any_reason(struct sk_buff* skb, enum skb_drop_reason reason)
{
    // Null is ignored. SKB_CONSUMED counts as consumed, and other reasons count as dropped.
    if (skb)
        skb_free(skb, reason == SKB_CONSUMED);
}

void consume_skb(struct sk_buff* skb)
{
    if (skb)
        skb_free(skb, true);
}

void skb_tstamp_tx(struct sk_buff* orig_skb, struct skb_shared_hwtstamps*)
{
    // Only counts the call; the buffer stays with the caller, who still has to free it.
    if (orig_skb)
        nc().counts.timestamps++;
}

int netif_rx(struct sk_buff* skb)
{
    ksim::net::rx_frame f;
    f.dev = skb->dev;
    // Starts at the link-layer header, so the captured frame includes the 14 bytes that
    // eth_type_trans stepped over. That call must have set mac_header first.
    f.bytes.assign(skb->head + skb->mac_header, skb->data + skb->len);
    f.protocol = skb->protocol;
    {
        std::lock_guard<std::mutex> g(nc().lock);
        nc().received.push_back(std::move(f));
    }
    // Takes over the buffer, which the driver must not use after this call.
    skb_free(skb, true);
    return NET_RX_SUCCESS;
}

// Device log calls (the names are macros for module code).
void(netdev_err)(const struct net_device* dev, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ksim::net::log_dev(3, dev, fmt, ap);
    va_end(ap);
}
// The four calls differ only in the level passed on, 3 for errors up to 6 for information.
void(netdev_warn)(const struct net_device* dev, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ksim::net::log_dev(4, dev, fmt, ap);
    va_end(ap);
}
void(netdev_notice)(const struct net_device* dev, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ksim::net::log_dev(5, dev, fmt, ap);
    va_end(ap);
}
void(netdev_info)(const struct net_device* dev, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ksim::net::log_dev(6, dev, fmt, ap);
    va_end(ap);
}

}  // extern "C"
