// Routing netlink: link kinds (`rtnl_link_ops`) under which devices are
// created and removed at run time, and the attributes of a new-link
// request.
//
// A new-link request for a kind nobody registered loads the module with
// the alias "rtnl-link-<kind>" first. Registration forms: `__rtnl_link_*`
// expect the caller to hold `pernet_ops_rwsem` for writing and then the
// routing-netlink lock (rtnl_lock), taken in that order and released in the
// reverse; rtnl_link_unregister takes both itself. Unregistering a kind
// unregisters every device of that kind.
#pragma once

#include <kavro/netdevice.h>
#include <kavro/rwsem.h>
#include <kavro/types.h>

struct net;
struct netlink_ext_ack;

// A netlink attribute: a 4-byte header (length including the header,
// type), then the payload.
struct nlattr {
    u16 nla_len;
    u16 nla_type;
};
#define NLA_HDRLEN 4

static inline void* nla_data(const struct nlattr* nla)
{
    return (char*)nla + NLA_HDRLEN;
}

// Link attributes (indices into the request's attribute array).
#define IFLA_UNSPEC 0
#define IFLA_ADDRESS 1
#define IFLA_BROADCAST 2
#define IFLA_IFNAME 3
#define IFLA_MAX 64

// Every member defaults to empty.
struct rtnl_link_ops {
    void* list[2] = {};  // kept by the kernel
    const char* kind = nullptr;
    size_t priv_size = 0;
    struct net_device* (*alloc)(struct nlattr* tb[], const char* ifname, unsigned char name_assign_type,
                                unsigned int num_tx_queues, unsigned int num_rx_queues) = nullptr;
    void (*setup)(struct net_device* dev) = nullptr;
    bool netns_refund = false;
    unsigned int maxtype = 0;
    const void* policy = nullptr;
    int (*validate)(struct nlattr* tb[], struct nlattr* data[], struct netlink_ext_ack* extack) = nullptr;
    int (*newlink)(struct net* src_net, struct net_device* dev, struct nlattr* tb[], struct nlattr* data[],
                   struct netlink_ext_ack* extack) = nullptr;
    int (*changelink)(struct net_device* dev, struct nlattr* tb[], struct nlattr* data[],
                      struct netlink_ext_ack* extack) = nullptr;
    void (*dellink)(struct net_device* dev, void* head) = nullptr;
    size_t (*get_size)(const struct net_device* dev) = nullptr;
    int (*fill_info)(struct sk_buff* skb, const struct net_device* dev) = nullptr;
    size_t (*get_xstats_size)(const struct net_device* dev) = nullptr;
    int (*fill_xstats)(struct sk_buff* skb, const struct net_device* dev) = nullptr;
    unsigned int (*get_num_tx_queues)(void) = nullptr;
    unsigned int (*get_num_rx_queues)(void) = nullptr;
    unsigned int slave_maxtype = 0;
    const void* slave_policy = nullptr;
    int (*slave_changelink)(struct net_device* dev, struct net_device* slave_dev, struct nlattr* tb[],
                            struct nlattr* data[], struct netlink_ext_ack* extack) = nullptr;
    size_t (*get_slave_size)(const struct net_device* dev, const struct net_device* slave_dev) = nullptr;
    int (*fill_slave_info)(struct sk_buff* skb, const struct net_device* dev,
                           const struct net_device* slave_dev) = nullptr;
    struct net* (*get_link_net)(const struct net_device* dev) = nullptr;
    size_t (*get_linkxstats_size)(const struct net_device* dev, int attr) = nullptr;
    int (*fill_linkxstats)(struct sk_buff* skb, const struct net_device* dev, int* prividx,
                           int attr) = nullptr;
};

// Held for writing around link-kind registration (before rtnl_lock).
extern "C" struct rw_semaphore pernet_ops_rwsem;

extern "C" int __rtnl_link_register(struct rtnl_link_ops* ops);
extern "C" void __rtnl_link_unregister(struct rtnl_link_ops* ops);
extern "C" void rtnl_link_unregister(struct rtnl_link_ops* ops);
