// The network-device core: devices, their operation tables, transmit
// queues, statistics, multicast lists, carrier, and the device log calls.
//
// A device is allocated with its private area behind it (netdev_priv),
// named from a pattern ("eth%d": the lowest free number, chosen when it is
// registered), set up by the caller's set-up routine and registered under
// the routing-netlink lock. Its `state` bit 0 (__LINK_STATE_START) is set
// while the interface is open ("running").
#pragma once

#include <kavro/bitops.h>
#include <kavro/compiler.h>
#include <kavro/dynamic_debug.h>
#include <kavro/jiffies.h>
#include <kavro/printk.h>
#include <kavro/skbuff.h>
#include <kavro/types.h>

#define IFNAMSIZ 16
#define MAX_ADDR_LEN 32
#define NETDEV_ALIGN 32

// Device flags (`flags`).
#define IFF_UP 0x1
#define IFF_BROADCAST 0x2
#define IFF_NOARP 0x80
#define IFF_PROMISC 0x100
#define IFF_ALLMULTI 0x200
#define IFF_MULTICAST 0x1000

// Private flags (`priv_flags`).
#define IFF_TX_SKB_SHARING (1ull << 16)
#define IFF_LIVE_ADDR_CHANGE (1ull << 20)
#define IFF_NO_QUEUE (1ull << 21)

// Name-assignment types and address-assignment types.
#define NET_NAME_UNKNOWN 0
#define NET_NAME_ENUM 1
#define NET_ADDR_PERM 0
#define NET_ADDR_RANDOM 1

// Device state bits (`state`).
#define __LINK_STATE_START 0
#define __LINK_STATE_PRESENT 1
#define __LINK_STATE_NOCARRIER 2

// Transmit queue state bits.
#define __QUEUE_STATE_DRV_XOFF 0

// Message classes of a driver's `msg_enable`.
#define NETIF_MSG_DRV 0x0001
#define NETIF_MSG_PROBE 0x0002
#define NETIF_MSG_LINK 0x0004
#define NETIF_MSG_TIMER 0x0008
#define NETIF_MSG_IFDOWN 0x0010
#define NETIF_MSG_IFUP 0x0020
#define NETIF_MSG_RX_ERR 0x0040
#define NETIF_MSG_TX_ERR 0x0080
#define NETIF_MSG_TX_QUEUED 0x0100
#define NETIF_MSG_INTR 0x0200
#define NETIF_MSG_TX_DONE 0x0400
#define NETIF_MSG_RX_STATUS 0x0800
#define NETIF_MSG_PKTDATA 0x1000
#define NETIF_MSG_HW 0x2000
#define NETIF_MSG_WOL 0x4000

typedef u64 netdev_features_t;

enum netdev_tx {
    NETDEV_TX_OK = 0x00,
    NETDEV_TX_BUSY = 0x10,
};
typedef enum netdev_tx netdev_tx_t;

// Records other parts of the kernel define (link kinds, ethtool, 64-bit
// statistics, per-processor counters).
struct rtnl_link_ops;
struct ethtool_ops;
struct rtnl_link_stats64;
struct pcpu_lstats;
struct net_device;

struct net_device_stats {
    unsigned long rx_packets;
    unsigned long tx_packets;
    unsigned long rx_bytes;
    unsigned long tx_bytes;
    unsigned long rx_errors;
    unsigned long tx_errors;
    unsigned long rx_dropped;
    unsigned long tx_dropped;
    unsigned long multicast;
    unsigned long collisions;
    unsigned long rx_length_errors;
    unsigned long rx_over_errors;
    unsigned long rx_crc_errors;
    unsigned long rx_frame_errors;
    unsigned long rx_fifo_errors;
    unsigned long rx_missed_errors;
    unsigned long tx_aborted_errors;
    unsigned long tx_carrier_errors;
    unsigned long tx_fifo_errors;
    unsigned long tx_heartbeat_errors;
    unsigned long tx_window_errors;
    unsigned long rx_compressed;
    unsigned long tx_compressed;
};
static_assert(sizeof(struct net_device_stats) == 23 * 8);

// One hardware address of a device's multicast list.
struct netdev_hw_addr {
    struct netdev_hw_addr* next;
    unsigned char addr[MAX_ADDR_LEN];
};
struct netdev_hw_addr_list {
    struct netdev_hw_addr* first;
    int count;
};

struct netdev_queue {
    struct net_device* dev;
    unsigned long state;
    unsigned long trans_start;  // jiffies of the last transmit start
};

// Every slot defaults to empty.
struct net_device_ops {
    int (*ndo_init)(struct net_device* dev) = nullptr;
    void (*ndo_uninit)(struct net_device* dev) = nullptr;
    int (*ndo_open)(struct net_device* dev) = nullptr;
    int (*ndo_stop)(struct net_device* dev) = nullptr;
    netdev_tx_t (*ndo_start_xmit)(struct sk_buff* skb, struct net_device* dev) = nullptr;
    void (*ndo_set_rx_mode)(struct net_device* dev) = nullptr;
    int (*ndo_set_mac_address)(struct net_device* dev, void* addr) = nullptr;
    int (*ndo_validate_addr)(struct net_device* dev) = nullptr;
    int (*ndo_change_mtu)(struct net_device* dev, int new_mtu) = nullptr;
    void (*ndo_tx_timeout)(struct net_device* dev, unsigned int txqueue) = nullptr;
    void (*ndo_get_stats64)(struct net_device* dev, struct rtnl_link_stats64* storage) = nullptr;
    struct net_device_stats* (*ndo_get_stats)(struct net_device* dev) = nullptr;
    void (*ndo_poll_controller)(struct net_device* dev) = nullptr;
    int (*ndo_change_carrier)(struct net_device* dev, bool new_carrier) = nullptr;
};

struct __kavro_aligned(NETDEV_ALIGN) net_device
{
    char name[IFNAMSIZ];
    unsigned long state;
    unsigned long base_addr;  // first I/O port of the board
    int irq;                  // interrupt line
    unsigned int flags;
    u64 priv_flags;
    netdev_features_t features;
    netdev_features_t hw_features;
    netdev_features_t hw_enc_features;
    const struct net_device_ops* netdev_ops;
    const struct ethtool_ops* ethtool_ops;
    const struct rtnl_link_ops* rtnl_link_ops;
    unsigned int mtu;
    unsigned int min_mtu;
    unsigned int max_mtu;
    unsigned short type;
    unsigned short hard_header_len;
    unsigned char addr_len;
    unsigned char addr_assign_type;
    unsigned char name_assign_type;
    bool needs_free_netdev;
    int watchdog_timeo;  // ticks before a stuck transmission is reported
    unsigned int tx_queue_len;
    const unsigned char* dev_addr;  // change it through dev_addr_mod / eth_hw_addr_set
    unsigned char broadcast[MAX_ADDR_LEN];
    unsigned char perm_addr[MAX_ADDR_LEN];
    struct netdev_hw_addr_list mc;
    struct net_device_stats stats;
    struct pcpu_lstats* lstats;  // per-processor counters of software devices
    struct netdev_queue* _tx;
    unsigned int num_tx_queues;
    unsigned int num_rx_queues;
    void* kernel;  // kept by the kernel
    unsigned char addr_storage[MAX_ADDR_LEN];
};
static_assert(sizeof(struct net_device) % NETDEV_ALIGN == 0);

// The private area directly behind the device.
static inline void* netdev_priv(const struct net_device* dev)
{
    return (char*)dev + sizeof(struct net_device);
}

static inline bool netif_running(const struct net_device* dev)
{
    return test_bit(__LINK_STATE_START, &dev->state);
}
static inline bool netif_carrier_ok(const struct net_device* dev)
{
    return !test_bit(__LINK_STATE_NOCARRIER, &dev->state);
}

static inline int netdev_mc_count(const struct net_device* dev)
{
    return dev->mc.count;
}
static inline bool netdev_mc_empty(const struct net_device* dev)
{
    return dev->mc.count == 0;
}
#define netdev_for_each_mc_addr(ha, dev) for (ha = (dev)->mc.first; ha; ha = ha->next)

// Transmit queues.
static inline struct netdev_queue* netdev_get_tx_queue(const struct net_device* dev, unsigned int index)
{
    return &dev->_tx[index];
}
static inline void netif_tx_start_queue(struct netdev_queue* q)
{
    clear_bit(__QUEUE_STATE_DRV_XOFF, &q->state);
}
static inline void netif_tx_stop_queue(struct netdev_queue* q)
{
    set_bit(__QUEUE_STATE_DRV_XOFF, &q->state);
}
static inline bool netif_tx_queue_stopped(const struct netdev_queue* q)
{
    return test_bit(__QUEUE_STATE_DRV_XOFF, &q->state);
}
// Restarts a stopped queue and lets the stack send on it again.
extern "C" void netif_tx_wake_queue(struct netdev_queue* dev_queue);

static inline void netif_start_queue(struct net_device* dev)
{
    netif_tx_start_queue(netdev_get_tx_queue(dev, 0));
}
static inline void netif_stop_queue(struct net_device* dev)
{
    netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
}
static inline void netif_wake_queue(struct net_device* dev)
{
    netif_tx_wake_queue(netdev_get_tx_queue(dev, 0));
}
static inline bool netif_queue_stopped(const struct net_device* dev)
{
    return netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0));
}
// The queue's transmit-start time, written only when it changed (the field
// is shared with other processors' readers).
static inline void txq_trans_cond_update(struct netdev_queue* txq)
{
    unsigned long now = jiffies;
    if (txq->trans_start != now)
        txq->trans_start = now;
}
// The latest transmit-start time of the device's queues.
extern "C" unsigned long dev_trans_start(struct net_device* dev);

// Carrier.
extern "C" void netif_carrier_on(struct net_device* dev);
extern "C" void netif_carrier_off(struct net_device* dev);

// Allocation and registration. alloc_netdev_mqs returns null on failure;
// register_netdevice and unregister_netdevice need the routing-netlink
// lock (rtnl_lock), register_netdev and unregister_netdev take it.
extern "C" struct net_device* alloc_netdev_mqs(int sizeof_priv, const char* name,
                                               unsigned char name_assign_type,
                                               void (*setup)(struct net_device*), unsigned int txqs,
                                               unsigned int rxqs);
extern "C" void free_netdev(struct net_device* dev);
extern "C" int register_netdevice(struct net_device* dev);
extern "C" void unregister_netdevice(struct net_device* dev);
extern "C" int register_netdev(struct net_device* dev);
extern "C" void unregister_netdev(struct net_device* dev);
extern "C" void rtnl_lock(void);
extern "C" void rtnl_unlock(void);

// Changes len bytes of the device address from offset.
extern "C" void dev_addr_mod(struct net_device* dev, unsigned int offset, const void* addr, size_t len);

// Device log calls: the kernel puts the driver and device names first.
extern "C" void netdev_err(const struct net_device* dev, const char* fmt, ...) __kavro_printf(2, 3);
extern "C" void netdev_warn(const struct net_device* dev, const char* fmt, ...) __kavro_printf(2, 3);
extern "C" void netdev_notice(const struct net_device* dev, const char* fmt, ...) __kavro_printf(2, 3);
extern "C" void netdev_info(const struct net_device* dev, const char* fmt, ...) __kavro_printf(2, 3);

#define __netdev_printk_index(_fmt, _level)                                                                 \
    ({                                                                                                      \
        static const struct pi_entry __pi = {_fmt, __func__, __FILE__, __LINE__, _level, "%s %s: "};        \
        static const struct pi_entry* const __pi_ptr __kavro_used __kavro_section(".printk_index") = &__pi; \
        (void)__pi_ptr;                                                                                     \
    })
#define __netdev_log(fn, level, dev, fmt, ...) \
    ({                                         \
        __netdev_printk_index(fmt, level);     \
        fn(dev, fmt, ##__VA_ARGS__);           \
    })
#define netdev_err(dev, fmt, ...) __netdev_log(netdev_err, KERN_ERR, dev, fmt, ##__VA_ARGS__)
#define netdev_warn(dev, fmt, ...) __netdev_log(netdev_warn, KERN_WARNING, dev, fmt, ##__VA_ARGS__)
#define netdev_notice(dev, fmt, ...) __netdev_log(netdev_notice, KERN_NOTICE, dev, fmt, ##__VA_ARGS__)
#define netdev_info(dev, fmt, ...) __netdev_log(netdev_info, KERN_INFO, dev, fmt, ##__VA_ARGS__)

// A debug message of a device: printed through its debug site, when the
// kernel's dynamic debug has switched the site on.
extern "C" void __dynamic_netdev_dbg(struct _ddebug* descriptor, const struct net_device* dev,
                                     const char* fmt, ...) __kavro_printf(3, 4);
#define netdev_dbg(dev, fmt, ...)                                       \
    ({                                                                  \
        DEFINE_DYNAMIC_DEBUG_METADATA(__kavro_dd, fmt);                 \
        if (__kavro_site_on(&__kavro_dd.key))                           \
            __dynamic_netdev_dbg(&__kavro_dd, dev, fmt, ##__VA_ARGS__); \
    })

// Hands a received frame to the stack (any context); 0 when accepted.
#define NET_RX_SUCCESS 0
#define NET_RX_DROP 1
extern "C" int netif_rx(struct sk_buff* skb);
