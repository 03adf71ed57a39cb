// Test-only module "ei_importer": imports every export of "8390" (so the
// loader checks each one's checksum against the exporter's table) and keeps
// their addresses where the test reads them.
#include <kavro/module.h>

struct net_device;
struct net_device_ops;

extern "C" {
int ei_open(struct net_device* dev);
int ei_close(struct net_device* dev);
int ei_start_xmit(void* skb, struct net_device* dev);
void* ei_get_stats(struct net_device* dev);
void ei_set_multicast_list(struct net_device* dev);
void ei_tx_timeout(struct net_device* dev, unsigned int txqueue);
int ei_interrupt(int irq, void* dev_id);
void ei_poll(struct net_device* dev);
extern const struct net_device_ops ei_netdev_ops;
struct net_device* __alloc_ei_netdev(int size);
void NS8390_init(struct net_device* dev, int startp);

const void* ei_imports[11] = {
    (const void*)&ei_open,
    (const void*)&ei_close,
    (const void*)&ei_start_xmit,
    (const void*)&ei_get_stats,
    (const void*)&ei_set_multicast_list,
    (const void*)&ei_tx_timeout,
    (const void*)&ei_interrupt,
    (const void*)&ei_poll,
    (const void*)&ei_netdev_ops,
    (const void*)&__alloc_ei_netdev,
    (const void*)&NS8390_init,
};

static int ei_importer_init(void)
{
    return 0;
}

static void ei_importer_exit(void) {}

}  // extern "C"

module_init(ei_importer_init);
module_exit(ei_importer_exit);
MODULE_DESCRIPTION("Loader test: importer of 8390");
