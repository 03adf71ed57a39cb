// Device-control operations of network devices.
#pragma once

#include <kavro/types.h>

struct net_device;

// Time-stamping capabilities (`so_timestamping` bits).
#define SOF_TIMESTAMPING_TX_SOFTWARE (1u << 1)
#define SOF_TIMESTAMPING_RX_SOFTWARE (1u << 3)
#define SOF_TIMESTAMPING_SOFTWARE (1u << 4)

struct ethtool_ts_info {
    u32 cmd;
    u32 so_timestamping;
    s32 phc_index;
    u32 tx_types;
    u32 tx_reserved[3];
    u32 rx_filters;
    u32 rx_reserved[3];
};

// Every slot defaults to empty.
struct ethtool_ops {
    u32 (*get_link)(struct net_device* dev) = nullptr;
    int (*get_ts_info)(struct net_device* dev, struct ethtool_ts_info* info) = nullptr;
};

// Software time stamps only, no hardware clock.
extern "C" int ethtool_op_get_ts_info(struct net_device* dev, struct ethtool_ts_info* info);
