// ksim's Ethernet device helpers: shared by the host stand-in kernel and the
// ring-0 test kernel, so they stay freestanding.
#include <kavro/etherdevice.h>
#include <kavro/netdevice.h>

extern "C" {

void ether_setup(struct net_device* dev)
{
    dev->type = ARPHRD_ETHER;
    dev->hard_header_len = ETH_HLEN;
    dev->mtu = ETH_DATA_LEN;
    dev->min_mtu = ETH_MIN_MTU;
    dev->max_mtu = ETH_DATA_LEN;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 1000;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    dev->priv_flags |= IFF_TX_SKB_SHARING;
    __builtin_memset(dev->broadcast, 0xff, ETH_ALEN);
}

int eth_mac_addr(struct net_device* dev, void* p)
{
    const auto* sa = static_cast<const struct sockaddr*>(p);
    if (!(dev->priv_flags & IFF_LIVE_ADDR_CHANGE) && netif_running(dev))
        return -EBUSY;
    const u8* a = reinterpret_cast<const u8*>(sa->sa_data);
    if (!is_valid_ether_addr(a))
        return -EADDRNOTAVAIL;
    eth_hw_addr_set(dev, a);
    return 0;
}

int eth_validate_addr(struct net_device* dev)
{
    return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL;
}

}  // extern "C"
