// Discard-everything network device (module "dummy"): Ethernet-like
// devices that count every frame handed to them for transmission and drop
// it. The link kind "dummy" lets more devices be created and removed at run
// time; `numdummies` devices ("dummy%d") are created at load.
#include <kavro/etherdevice.h>
#include <kavro/ethtool.h>
#include <kavro/init.h>
#include <kavro/module.h>
#include <kavro/moduleparam.h>
#include <kavro/netdev_pcpu.h>
#include <kavro/netdevice.h>
#include <kavro/percpu.h>
#include <kavro/random.h>
#include <kavro/rtnetlink.h>
#include <kavro/sched.h>
#include <kavro/skbuff.h>

// Feature bits a device without hardware can claim: scatter-gather,
// fragment lists, checksums of any protocol, high DMA, lock-less transmit,
// and every segmentation kind (done in software anyway).
#define NETIF_F_SG (1ull << 0)
#define NETIF_F_HW_CSUM (1ull << 3)
#define NETIF_F_HIGHDMA (1ull << 5)
#define NETIF_F_FRAGLIST (1ull << 6)
#define NETIF_F_LLTX (1ull << 12)
#define NETIF_F_TSO (1ull << 16)
#define NETIF_F_TSO_ECN (1ull << 18)
#define NETIF_F_TSO_MANGLEID (1ull << 19)
#define NETIF_F_TSO6 (1ull << 20)
#define NETIF_F_GSO_GRE (1ull << 22)
#define NETIF_F_GSO_GRE_CSUM (1ull << 23)
#define NETIF_F_GSO_IPXIP4 (1ull << 24)
#define NETIF_F_GSO_IPXIP6 (1ull << 25)
#define NETIF_F_GSO_UDP_TUNNEL (1ull << 26)
#define NETIF_F_GSO_UDP_TUNNEL_CSUM (1ull << 27)
#define NETIF_F_GSO_SCTP (1ull << 30)
// Bits 33 and 34 do not fit in 32 bits, so these constants need the ull suffix.
#define NETIF_F_GSO_UDP_L4 (1ull << 33)
#define NETIF_F_GSO_FRAGLIST (1ull << 34)

#define NETIF_F_GSO_SOFTWARE                                                                \
    (NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO_MANGLEID | NETIF_F_TSO6 | NETIF_F_GSO_SCTP \
     | NETIF_F_GSO_UDP_L4 | NETIF_F_GSO_FRAGLIST)
#define NETIF_F_GSO_ENCAP_ALL                                                         \
    (NETIF_F_GSO_GRE | NETIF_F_GSO_GRE_CSUM | NETIF_F_GSO_IPXIP4 | NETIF_F_GSO_IPXIP6 \
     | NETIF_F_GSO_UDP_TUNNEL | NETIF_F_GSO_UDP_TUNNEL_CSUM)
#define DUMMY_FEATURES                                                                                       \
    (NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_GSO_SOFTWARE | NETIF_F_HW_CSUM | NETIF_F_HIGHDMA | NETIF_F_LLTX \
     | NETIF_F_GSO_ENCAP_ALL)
// Pins the exact set: bits 0, 3, 5 and 6 give 0x69, bit 12 gives 0x1000, bits 16 and 18 to 20 give
// 0x1d0000, bits 22 to 27 give 0xfc00000, bit 30 gives 0x40000000, bits 33 and 34 give
// 0x600000000. Changing the set stops the build until this sum is changed too.
static_assert(DUMMY_FEATURES == 0x64fdd1069ull);

extern "C" {

// With zero or a negative value the load loop makes no pass: the link kind is still registered and
// loading succeeds.
static int numdummies = 1;

static void set_multicast_list(struct net_device* dev)
{
    (void)dev;
}

static void dummy_get_stats64(struct net_device* dev, struct rtnl_link_stats64* stats)
{
    dev_lstats_read(dev, &stats->tx_packets, &stats->tx_bytes);
}

// NETIF_F_LLTX lets several processors run this at once, which is why the counts go to per-CPU
// counters. Length and time stamp are taken first, because the frame must not be touched after
// consume_skb.
static netdev_tx_t dummy_xmit(struct sk_buff* skb, struct net_device* dev)
{
    dev_lstats_add(dev, skb->len);
    if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP)
        skb_tstamp_tx(skb, nullptr);
    consume_skb(skb);
    return NETDEV_TX_OK;
}

// Runs inside register_netdevice, so a failed allocation makes the registration fail.
// dummy_dev_uninit is its counterpart.
static int dummy_dev_init(struct net_device* dev)
{
    dev->lstats = static_cast<struct pcpu_lstats*>(
        __alloc_percpu_gfp(sizeof(struct pcpu_lstats), alignof(struct pcpu_lstats), GFP_KERNEL));
    if (!dev->lstats)
        return -ENOMEM;
    return 0;
}

static void dummy_dev_uninit(struct net_device* dev)
{
    free_percpu(dev->lstats);
}

static int dummy_change_carrier(struct net_device* dev, bool new_carrier)
{
    if (new_carrier)
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
    return 0;
}

static const struct net_device_ops dummy_netdev_ops = {
    .ndo_init = dummy_dev_init,
    .ndo_uninit = dummy_dev_uninit,
    .ndo_start_xmit = dummy_xmit,
    .ndo_set_rx_mode = set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_get_stats64 = dummy_get_stats64,
    .ndo_change_carrier = dummy_change_carrier,
};

static const struct ethtool_ops dummy_ethtool_ops = {
    .get_ts_info = ethtool_op_get_ts_info,
};

// Shared by dummy_init_one and by devices created through the link kind. ether_setup must come
// first, since the lines below override some of its defaults, such as IFF_MULTICAST and the MTU
// limits.
static void dummy_setup(struct net_device* dev)
{
    ether_setup(dev);

    dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
    dev->netdev_ops = &dummy_netdev_ops;
    dev->ethtool_ops = &dummy_ethtool_ops;
    dev->needs_free_netdev = true;

    dev->flags |= IFF_NOARP;
    dev->flags &= ~IFF_MULTICAST;
    dev->features |= DUMMY_FEATURES;
    // Copied after DUMMY_FEATURES is merged in, so the same bits are also user-switchable and
    // valid for encapsulated frames.
    dev->hw_features |= dev->features;
    dev->hw_enc_features |= dev->features;

    // A random, locally administered unicast address.
    u8 addr[ETH_ALEN];
    get_random_bytes(addr, ETH_ALEN);
    // Clears the group bit, then sets the local bit: a random first byte of 0x01 becomes 0x00 and
    // then 0x02.
    addr[0] &= 0xfe;
    addr[0] |= 0x02;
    dev_addr_mod(dev, 0, addr, ETH_ALEN);
    dev->addr_assign_type = NET_ADDR_RANDOM;

    // A zero max_mtu means that the core applies no upper limit.
    dev->min_mtu = 0;
    dev->max_mtu = 0;
}

static int dummy_validate(struct nlattr* tb[], struct nlattr* data[], struct netlink_ext_ack* extack)
{
    (void)data;
    (void)extack;
    // The address is optional; without it the random one from dummy_setup stays. The length is
    // checked before the bytes are read: nla_len counts the attribute header, so it must be 4 + 6
    // = 10.
    if (tb[IFLA_ADDRESS]) {
        if (tb[IFLA_ADDRESS]->nla_len != NLA_HDRLEN + ETH_ALEN)
            return -EINVAL;
        if (!is_valid_ether_addr(static_cast<const u8*>(nla_data(tb[IFLA_ADDRESS]))))
            return -EADDRNOTAVAIL;
    }
    return 0;
}

static struct rtnl_link_ops dummy_link_ops __read_mostly = {
    .kind = "dummy",
    .priv_size = 0,
    .setup = dummy_setup,
    .validate = dummy_validate,
};

static int __init dummy_init_one(void)
{
    struct net_device* dev_dummy = alloc_netdev_mqs(0, "dummy%d", NET_NAME_ENUM, dummy_setup, 1, 1);
    if (!dev_dummy)
        return -ENOMEM;

    // Set before registration so that unregistering the link kind also finds and removes this
    // device.
    dev_dummy->rtnl_link_ops = &dummy_link_ops;
    int err = register_netdevice(dev_dummy);
    if (err < 0) {
        free_netdev(dev_dummy);
        return err;
    }
    return 0;
}

static int __init dummy_init_module(void)
{
    // Both locks are held throughout, in this order, so the variants that expect the caller to
    // hold them are used below.
    down_write(&pernet_ops_rwsem);
    rtnl_lock();
    int err = __rtnl_link_register(&dummy_link_ops);
    if (err < 0)
        goto out;

    for (int i = 0; i < numdummies && !err; i++) {
        err = dummy_init_one();
        cond_resched();
    }
    // Also removes the devices created by earlier passes, so a failed load leaves none behind.
    if (err < 0)
        __rtnl_link_unregister(&dummy_link_ops);

out:
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
    return err;
}

static void __exit dummy_cleanup_module(void)
{
    // Takes the locks itself and deletes the remaining devices of this kind, so the module keeps
    // no list of them.
    rtnl_link_unregister(&dummy_link_ops);
}

}  // extern "C"

module_init(dummy_init_module);
module_exit(dummy_cleanup_module);
module_param(numdummies, int, 0);
MODULE_PARM_DESC(numdummies, "Number of dummy pseudo devices");
MODULE_DESCRIPTION("Dummy netdevice driver which discards all packets sent to it");
MODULE_ALIAS("rtnl-link-dummy");
