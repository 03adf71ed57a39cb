// Per-processor statistics of software network devices and the 64-bit
// statistics record the stack reads.
#pragma once

#include <kavro/netdevice.h>
#include <kavro/percpu.h>
#include <kavro/types.h>

// No writer-side synchronisation is needed on a 64-bit processor.
struct u64_stats_sync {};

struct alignas(16) pcpu_lstats {
    u64 packets;
    u64 bytes;
    [[no_unique_address]] struct u64_stats_sync syncp;
};
static_assert(sizeof(struct pcpu_lstats) == 16);
static_assert(alignof(struct pcpu_lstats) == 16);

struct rtnl_link_stats64 {
    u64 rx_packets;
    u64 tx_packets;
    u64 rx_bytes;
    u64 tx_bytes;
    u64 rx_errors;
    u64 tx_errors;
    u64 rx_dropped;
    u64 tx_dropped;
    u64 multicast;
    u64 collisions;
    u64 rx_length_errors;
    u64 rx_over_errors;
    u64 rx_crc_errors;
    u64 rx_frame_errors;
    u64 rx_fifo_errors;
    u64 rx_missed_errors;
    u64 tx_aborted_errors;
    u64 tx_carrier_errors;
    u64 tx_fifo_errors;
    u64 tx_heartbeat_errors;
    u64 tx_window_errors;
    u64 rx_compressed;
    u64 tx_compressed;
    u64 rx_nohandler;
    u64 rx_otherhost_dropped;
};

// The running processor's counters gain one frame of `len` bytes.
static inline void dev_lstats_add(struct net_device* dev, unsigned int len)
{
    struct pcpu_lstats* lstats = this_cpu_ptr(dev->lstats);
    lstats->bytes += len;
    lstats->packets += 1;
}

// Sums every processor's counters.
extern "C" void dev_lstats_read(struct net_device* dev, u64* packets, u64* bytes);
