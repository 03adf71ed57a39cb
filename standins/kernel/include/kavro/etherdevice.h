// Ethernet devices: the Ethernet defaults of a device, its address
// operations and the receive-side protocol decoding.
#pragma once

#include <kavro/netdevice.h>

#define ETH_ALEN 6
#define ETH_HLEN 14
#define ETH_ZLEN 60  // shortest frame without its checksum
#define ETH_DATA_LEN 1500
#define ETH_FRAME_LEN 1514
#define ETH_MIN_MTU 68
#define ARPHRD_ETHER 1

// Address as set through ndo_set_mac_address.
struct sockaddr {
    unsigned short sa_family;
    char sa_data[14];
};

static inline bool is_zero_ether_addr(const u8* a)
{
    return (a[0] | a[1] | a[2] | a[3] | a[4] | a[5]) == 0;
}
static inline bool is_multicast_ether_addr(const u8* a)
{
    return a[0] & 0x01;
}
static inline bool is_valid_ether_addr(const u8* a)
{
    return !is_multicast_ether_addr(a) && !is_zero_ether_addr(a);
}
static inline void eth_hw_addr_set(struct net_device* dev, const u8* addr)
{
    dev_addr_mod(dev, 0, addr, ETH_ALEN);
}

// Ethernet defaults: type, header and address lengths, MTU limits, queue
// length, broadcast address, flags broadcast and multicast.
extern "C" void ether_setup(struct net_device* dev);
// ndo_set_mac_address for Ethernet: refuses (-16) while the interface runs
// unless the device allows live changes, and (-99) an address that is
// multicast or zero.
extern "C" int eth_mac_addr(struct net_device* dev, void* p);
// ndo_validate_addr for Ethernet: 0, or -99 for an invalid address.
extern "C" int eth_validate_addr(struct net_device* dev);
// Takes the Ethernet header off a received frame (the data then start at
// the payload) and returns the protocol to store in skb->protocol.
extern "C" __be16 eth_type_trans(struct sk_buff* skb, struct net_device* dev);
