// ksim's network-device core as tests and board stand-ins meet it: the
// registered devices, the stack's calls into a driver (open, close,
// transmit, receive mode, statistics, time-out), the frames drivers hand to
// the stack, socket-buffer accounting, and interrupt lines.
//
// Devices: alloc_netdev_mqs allocates the device, its private area and its
// transmit queues in one tracked block and runs the set-up routine;
// register_netdevice (routing-netlink lock held, else a violation) gives a
// pattern name the lowest free number, runs ndo_init and marks the device
// present with its carrier on; unregister closes a running device, runs
// ndo_uninit and frees it when `needs_free_netdev` is set. Devices still
// allocated when a test resets are counted in live_devices() until then.
//
// Interrupt lines (ksim::irq): a board stand-in attaches a handler and
// drives the line's level. The handler runs, with local interrupts off,
// whenever the line is asserted, its disable depth is 0, local interrupts
// are on and no handler of the line is running: at once when the level
// rises in such a state, else when the state allows it again (the last
// enable_irq, interrupts re-enabled by an unlock or an enable). One run per
// such moment: a line that stays asserted after its handler waits for the
// next one (or for deliver()). Everything runs on the calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <kavro/interrupt.h>
#include <kavro/netdevice.h>

namespace ksim::net {

std::vector<struct net_device*> devices();  // registered, in registration order
struct net_device* find(const std::string& name);
size_t live_devices();  // allocated and not yet freed
bool rtnl_held();       // by the running thread

// Fails the next alloc_netdev_mqs (null) or register_netdevice (err).
void fail_next_alloc();
void fail_next_register(int err);
// Fails the n-th (1-based) alloc_netdev_mqs from now on, once (0: off).
void fail_nth_alloc(unsigned n);

// The stack's calls. open sets the running bit and IFF_UP, then calls
// ndo_open (a failure clears both again); close clears them, then calls
// ndo_stop. Both hold the routing-netlink lock around the call.
int open(struct net_device* dev);
int close(struct net_device* dev);
// Sends `frame` (tx_flags into the shared information); returns the
// driver's result. A busy result leaves the frame with the stack, which
// frees it.
int xmit(struct net_device* dev, const std::vector<uint8_t>& frame, uint8_t tx_flags = 0);
void set_rx_mode(struct net_device* dev);  // ndo_set_rx_mode
struct net_device_stats* get_stats(struct net_device* dev);
void tx_timeout(struct net_device* dev);  // ndo_tx_timeout on queue 0
int set_mac_address(struct net_device* dev, const uint8_t* addr);
// Multicast list and flags (call set_rx_mode to tell the driver).
void mc_add(struct net_device* dev, const uint8_t* addr);
void mc_clear(struct net_device* dev);

// Name the device log prefixes with (default "net").
void set_driver_name(struct net_device* dev, const std::string& name);

// Frames handed to netif_rx, from the Ethernet header on.
struct rx_frame {
    struct net_device* dev;
    std::vector<uint8_t> bytes;
    uint16_t protocol;
};
std::vector<rx_frame> received();
void clear_received();

// Socket buffers.
struct skb_counts {
    uint64_t allocated, consumed, dropped, timestamps, live;
};
skb_counts skbs();
// Fails the n-th (1-based) __netdev_alloc_skb from now on, once (0: off).
void fail_nth_skb_alloc(unsigned n);
// Queue wakes (netif_tx_wake_queue calls) since reset.
uint64_t queue_wakes();
// Carrier changes since reset.
uint64_t carrier_changes();

}  // namespace ksim::net

namespace ksim::irq {

void attach(unsigned int irq, irq_handler_t handler, void* dev_id);
void detach(unsigned int irq);
// The level of the device's interrupt output.
void set_level(unsigned int irq, bool asserted);
// Runs the handler now if the line could take it (asserted or not when
// `force`); returns the handler's result, or -1 when it did not run.
int deliver(unsigned int irq, bool force = false);
int depth(unsigned int irq);
struct counts {
    uint64_t runs, handled, unhandled;
};
counts line_counts(unsigned int irq);

}  // namespace ksim::irq
