// Socket buffers: one frame in a linear buffer. `head` .. `head + end` is
// the buffer, the frame's bytes are `data` .. `data + len`, `tail` is the
// offset of their end; the shared information record follows the buffer.
#pragma once

#include <kavro/types.h>

struct net_device;

typedef u16 __be16;

// Transmit flags of the shared information.
#define SKBTX_HW_TSTAMP 0x01
#define SKBTX_SW_TSTAMP 0x02

struct skb_shared_info {
    u8 flags;
    u8 tx_flags;
    u16 nr_frags;
    u32 __pad;
};

struct skb_shared_hwtstamps {
    u64 hwtstamp;
};

struct sk_buff {
    struct sk_buff* next;
    struct net_device* dev;
    unsigned char* head;
    unsigned char* data;
    unsigned int len;
    unsigned int tail;  // offsets from head
    unsigned int end;
    u16 mac_header;
    __be16 protocol;
    u8 pkt_type;
    u8 __pad[7];
    void* kernel;  // kept by the kernel
};

enum skb_drop_reason {
    SKB_NOT_DROPPED_YET = 0,
    SKB_CONSUMED = 1,
    SKB_DROP_REASON_NOT_SPECIFIED = 2,
};

static inline struct skb_shared_info* skb_shinfo(const struct sk_buff* skb)
{
    return (struct skb_shared_info*)(skb->head + skb->end);
}

static inline unsigned char* skb_tail_pointer(const struct sk_buff* skb)
{
    return skb->head + skb->tail;
}

// Room at the front, before any data is put in.
static inline void skb_reserve(struct sk_buff* skb, int len)
{
    skb->data += len;
    skb->tail += len;
}

// Appends len bytes to the data; returns where they start. Passing the end
// of the buffer is a fatal error of the caller.
extern "C" void* skb_put(struct sk_buff* skb, unsigned int len);

// A buffer for receiving on dev with `length` bytes of room.
extern "C" struct sk_buff* __netdev_alloc_skb(struct net_device* dev, unsigned int length, gfp_t gfp_mask);
static inline struct sk_buff* netdev_alloc_skb(struct net_device* dev, unsigned int length)
{
    return __netdev_alloc_skb(dev, length, GFP_ATOMIC);
}

// Frees a buffer in any context: consumed (its work is done) or dropped.
extern "C" void dev_kfree_skb_any_reason(struct sk_buff* skb, enum skb_drop_reason reason);
static inline void dev_consume_skb_any(struct sk_buff* skb)
{
    dev_kfree_skb_any_reason(skb, SKB_CONSUMED);
}
extern "C" void consume_skb(struct sk_buff* skb);

// Reports the software transmit time stamp of a frame that asked for one.
extern "C" void skb_tstamp_tx(struct sk_buff* orig_skb, struct skb_shared_hwtstamps* hwtstamps);
