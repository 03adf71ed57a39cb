// A board driver for the ISA NE2000 card of the machine model (ports
// 0x300-0x31f): the four board callbacks of module "8390" over the card's
// remote DMA, the probe that reads the station address from the card's
// address PROM, and a run in polling mode (no interrupt handler; the
// kernel calls the library's polled entry in a loop). It sends frames of
// three sizes (the short one the library must pad, the last two through
// both transmit buffers) and prints every frame
// the library receives until the command line's "tk.rx" count is reached.
#include <kavro/etherdevice.h>
#include <kavro/netdevice.h>

#include "drivers/net/ethernet/8390/8390.h"
#include "tests/kernel/modules/mk.h"
#include "tests/kernel/tk.h"

namespace mk {

namespace {

constexpr uint16_t io_base = 0x300;
constexpr int irq_line = 9;
constexpr uint16_t data_port = io_base + 0x10;
constexpr uint16_t reset_port = io_base + 0x1f;
// Card memory: pages 0x40-0x7f (16 KiB) for two transmit buffers and the
// receive ring.
constexpr uint8_t tx_start = 0x40, rx_start = 0x40 + TX_PAGES, stop = 0x80;
constexpr uint8_t cmd_rread = 0x08, cmd_rwrite = 0x10;
constexpr uint8_t dcfg_word = 0x49;

inline void outb(uint16_t port, uint8_t v) { asm volatile("outb %0,%1" ::"a"(v), "Nd"(port)); }
inline uint8_t inb(uint16_t port) { uint8_t v; asm volatile("inb %1,%0" : "=a"(v) : "Nd"(port)); return v; }
inline void outw(uint16_t port, uint16_t v) { asm volatile("outw %0,%1" ::"a"(v), "Nd"(port)); }
inline uint16_t inw(uint16_t port) { uint16_t v; asm volatile("inw %1,%0" : "=a"(v) : "Nd"(port)); return v; }

struct library {
    net_device* (*alloc)(int);
    void (*init)(net_device*, int);
    void (*poll)(net_device*);
    net_device_stats* (*stats)(net_device*);
    const net_device_ops* ops;
};
library lib;
ei_device* ei;

// Starts a remote DMA of `count` bytes at card address `addr`.
void remote_dma(uint8_t cmd, unsigned count, unsigned addr)
{
    outb(io_base + E8390_CMD, E8390_NODMA + E8390_PAGE0 + E8390_START);
    outb(io_base + EN0_RCNTLO, count & 0xff);
    outb(io_base + EN0_RCNTHI, count >> 8);
    outb(io_base + 0x08, addr & 0xff);  // remote start address
    outb(io_base + 0x09, addr >> 8);
    outb(io_base + E8390_CMD, cmd + E8390_START);
}

// Waits for the remote DMA to finish and acknowledges it.
void dma_done(const char* what)
{
    for (int i = 0; i < 100000; i++)
        if (inb(io_base + EN0_ISR) & ENISR_RDC) {
            outb(io_base + EN0_ISR, ENISR_RDC);
            return;
        }
    kv("ne2k", "remote DMA of %s did not finish", what);
    violation("remote DMA did not finish");
}

void ne_reset(net_device* dev)
{
    (void)dev;
    outb(reset_port, inb(reset_port));
    ei->txing = 0;
    ei->dmaing = 0;
    for (int i = 0; i < 100000; i++)
        if (inb(io_base + EN0_ISR) & ENISR_RESET) {
            outb(io_base + EN0_ISR, ENISR_RESET);
            return;
        }
    violation("card did not acknowledge its reset");
}

void ne_get_hdr(net_device* dev, e8390_pkt_hdr* hdr, int ring_page)
{
    (void)dev;
    remote_dma(cmd_rread, sizeof *hdr, unsigned(ring_page) << 8);
    auto* w = reinterpret_cast<uint16_t*>(hdr);
    w[0] = inw(data_port);
    w[1] = inw(data_port);
    dma_done("a ring header");
}

// The card's remote DMA wraps at the ring's stop page by itself.
void ne_block_input(net_device* dev, int count, sk_buff* skb, int ring_offset)
{
    (void)dev;
    unsigned n = unsigned(count);
    remote_dma(cmd_rread, (n + 1) & ~1u, unsigned(ring_offset));
    unsigned char* p = skb->data;
    for (unsigned i = 0; i + 1 < n; i += 2) {
        uint16_t v = inw(data_port);
        p[i] = uint8_t(v);
        p[i + 1] = uint8_t(v >> 8);
    }
    if (n & 1)
        p[n - 1] = uint8_t(inw(data_port));
    dma_done("a received frame");
}

void ne_block_output(net_device* dev, int count, const unsigned char* buf, int start_page)
{
    (void)dev;
    unsigned n = unsigned(count);
    outb(io_base + EN0_ISR, ENISR_RDC);
    remote_dma(cmd_rwrite, (n + 1) & ~1u, unsigned(start_page) << 8);
    for (unsigned i = 0; i < n; i += 2)
        outw(data_port, uint16_t(buf[i] | (i + 1 < n ? buf[i + 1] << 8 : 0)));
    dma_done("a frame to send");
}

// Resets the card and reads the station address from its PROM (each byte
// stored twice, read byte-wide).
bool probe(uint8_t mac[6])
{
    outb(reset_port, inb(reset_port));
    bool acked = false;
    for (int i = 0; i < 100000 && !acked; i++)
        acked = inb(io_base + EN0_ISR) & ENISR_RESET;
    if (!acked)
        return false;
    outb(io_base + EN0_ISR, 0xff);
    outb(io_base + E8390_CMD, E8390_NODMA + E8390_PAGE0 + E8390_STOP);
    outb(io_base + EN0_DCFG, ENDCFG_BYTE);
    outb(io_base + EN0_IMR, 0);
    outb(io_base + EN0_RXCR, E8390_RXOFF);
    outb(io_base + EN0_TXCR, E8390_TXOFF);
    remote_dma(cmd_rread, 12, 0);
    for (int i = 0; i < 12; i++) {
        uint8_t b = inb(data_port);
        if (!(i & 1))
            mac[i / 2] = b;
    }
    dma_done("the address PROM");
    return true;
}

// A frame the test recognises: broadcast, from the card, a local
// experimental type, then bytes seed + 7 * offset.
sk_buff* make_frame(net_device* dev, unsigned len, uint8_t seed)
{
    sk_buff* skb = __netdev_alloc_skb(dev, len, 0);
    if (!skb)
        return nullptr;
    unsigned char* p = static_cast<unsigned char*>(skb_put(skb, len));
    for (unsigned i = 0; i < len; i++)
        p[i] = uint8_t(seed + 7 * i);
    for (int i = 0; i < 6; i++) {
        p[i] = 0xff;
        p[6 + i] = dev->dev_addr[i];
    }
    p[12] = 0x88;
    p[13] = 0xb5;
    return skb;
}

// Seconds of the real-time clock (binary or BCD, as the clock keeps them).
uint8_t rtc_seconds()
{
    outb(0x70, 0x00);
    return inb(0x71);
}

}  // namespace

const char* ne2k_run(const char* cmdline)
{
    lib.alloc = reinterpret_cast<decltype(lib.alloc)>(export_of("8390", "__alloc_ei_netdev"));
    lib.init = reinterpret_cast<decltype(lib.init)>(export_of("8390", "NS8390_init"));
    lib.poll = reinterpret_cast<decltype(lib.poll)>(export_of("8390", "ei_poll"));
    lib.stats = reinterpret_cast<decltype(lib.stats)>(export_of("8390", "ei_get_stats"));
    lib.ops = reinterpret_cast<decltype(lib.ops)>(export_of("8390", "ei_netdev_ops"));
    if (!lib.alloc || !lib.init || !lib.poll || !lib.stats || !lib.ops)
        return "module 8390 exports missing";

    uint8_t mac[6];
    if (!probe(mac))
        return "no NE2000 card at 0x300";
    net_device* dev = lib.alloc(0);
    if (!dev)
        return "__alloc_ei_netdev failed";
    ei = static_cast<ei_device*>(netdev_priv(dev));
    ei->name = "ne2k_isa";
    ei->reset_8390 = ne_reset;
    ei->get_8390_hdr = ne_get_hdr;
    ei->block_output = ne_block_output;
    ei->block_input = ne_block_input;
    ei->word16 = 1;
    ei->tx_start_page = tx_start;
    ei->rx_start_page = rx_start;
    ei->stop_page = stop;
    dev->base_addr = io_base;
    dev->irq = irq_line;
    eth_hw_addr_set(dev, mac);
    lib.init(dev, 0);
    rtnl_lock();
    int r = register_netdevice(dev);
    rtnl_unlock();
    if (r)
        return "register_netdevice of the card failed";
    set_driver_name(dev, "ne2k_isa");
    kv("ne2k_mac", "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);

    // Open as the stack does: running first, then the driver's open.
    dev->state |= 1ul << __LINK_STATE_START;
    if (dev->netdev_ops != lib.ops || lib.ops->ndo_open(dev))
        return "ei_open failed";

    // Transmit: the short frame alone, then two back to back without a
    // poll in between: the second waits in the other transmit buffer and
    // the completion of the first starts it.
    static const unsigned lengths[] = {42, 101, 1514};
    for (unsigned k = 0; k < 3; k++) {
        sk_buff* skb = make_frame(dev, lengths[k], uint8_t(0x31 * (k + 1)));
        if (!skb)
            return "no buffer for a frame to send";
        if (netif_queue_stopped(dev) || lib.ops->ndo_start_xmit(skb, dev) != NETDEV_TX_OK)
            return "ei_start_xmit refused a frame";
        kv("tx_frame", "%s len=%u seed=0x%02x tx1=%d tx2=%d", dev->name, lengths[k], 0x31 * (k + 1),
           ei->tx1, ei->tx2);
        if (k == 1)
            continue;
        for (int i = 0; i < 1000000 && (ei->txing || netif_queue_stopped(dev)); i++)
            lib.poll(dev);
        if (ei->txing)
            return "transmission never completed";
    }
    net_device_stats* st = lib.stats(dev);
    kv("ne2k_tx", "packets=%lu errors=%lu bytes=%lu", st->tx_packets, st->tx_errors, st->tx_bytes);

    // Receive in polling mode until the expected number of frames arrived,
    // for at most about 20 seconds of the real-time clock.
    uint64_t want = 0;
    tk_cmdline_value(cmdline, "tk.rx", &want);
    kv("rx_ready", "%s want=%lu", dev->name, want);
    uint8_t last = rtc_seconds();
    for (int ticks = 0; rx_count < want && ticks < 20;) {
        lib.poll(dev);
        uint8_t now = rtc_seconds();
        if (now != last) {
            last = now;
            ticks++;
        }
    }
    st = lib.stats(dev);
    kv("ne2k_rx", "packets=%lu errors=%lu dropped=%lu", st->rx_packets, st->rx_errors, st->rx_dropped);
    if (rx_count < want)
        return "frames expected on the card did not arrive";
    if (ei->page_lock.locked)
        return "page lock left taken";
    if (lib.ops->ndo_stop(dev))
        return "ei_close failed";
    dev->state &= ~(1ul << __LINK_STATE_START);
    return nullptr;
}

}  // namespace mk
