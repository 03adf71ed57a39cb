// Module "8390": the NS8390 library's device allocation and set-up, its
// operation table, the message-class parameter and the exports. The chip
// routines are in lib8390.cpp.
#include "8390.h"

#include <kavro/etherdevice.h>
#include <kavro/export.h>
#include <kavro/init.h>
#include <kavro/module.h>
#include <kavro/moduleparam.h>
#include <kavro/netdevice.h>
#include <kavro/printk.h>
#include <kavro/spinlock.h>

extern "C" {

static int msg_enable;
static int version_printed;

const struct net_device_ops ei_netdev_ops = {
    .ndo_open = ei_open,
    .ndo_stop = ei_close,
    .ndo_start_xmit = ei_start_xmit,
    .ndo_set_rx_mode = ei_set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_tx_timeout = ei_tx_timeout,
    .ndo_get_stats = ei_get_stats,
    .ndo_poll_controller = ei_poll,
};

static void ethdev_setup(struct net_device* dev)
{
    struct ei_device* ei_local = static_cast<struct ei_device*>(netdev_priv(dev));

    ether_setup(dev);
    spin_lock_init(&ei_local->page_lock);

    // A parameter outside the 32 classes gives the usual four; otherwise
    // the lowest msg_enable classes (computed unsigned: 31 gives all but
    // the top bit).
    if (msg_enable < 0 || msg_enable > 31)
        ei_local->msg_enable = NETIF_MSG_DRV | NETIF_MSG_PROBE | NETIF_MSG_RX_ERR | NETIF_MSG_TX_ERR;
    else
        ei_local->msg_enable = (1u << msg_enable) - 1;

    if ((ei_local->msg_enable & NETIF_MSG_DRV) && (version_printed++ == 0))
        pr_info("NS8390 core library v1.10cvs 9/23/94\n");
}

struct net_device* __alloc_ei_netdev(int size)
{
    struct net_device* dev =
        alloc_netdev_mqs(sizeof(struct ei_device) + size, "eth%d", NET_NAME_UNKNOWN, ethdev_setup, 1, 1);
    if (dev)
        dev->netdev_ops = &ei_netdev_ops;
    return dev;
}

static int __init ns8390_module_init(void)
{
    return 0;
}

static void __exit ns8390_module_exit(void) {}

}  // extern "C"

module_init(ns8390_module_init);
module_exit(ns8390_module_exit);
MODULE_PARM_DESC(msg_enable, "Debug message level (see kavro/netdevice.h for bitmap)");
module_param(msg_enable, int, 0444);

EXPORT_SYMBOL(ei_open);
EXPORT_SYMBOL(ei_close);
EXPORT_SYMBOL(ei_start_xmit);
EXPORT_SYMBOL(ei_get_stats);
EXPORT_SYMBOL(ei_set_multicast_list);
EXPORT_SYMBOL(ei_tx_timeout);
EXPORT_SYMBOL(ei_interrupt);
EXPORT_SYMBOL(ei_poll);
EXPORT_SYMBOL(ei_netdev_ops);
EXPORT_SYMBOL(__alloc_ei_netdev);
EXPORT_SYMBOL(NS8390_init);
