// The NS8390 library: chip (re)initialisation, open and close, receive
// configuration and multicast filter, statistics, transmission with the
// two on-board buffers, reception from the ring, interrupt service,
// overrun recovery and the transmit time-out.
//
// Every chip access happens under `page_lock`, except in NS8390_init,
// whose caller holds the lock or owns the chip.
#define KMOD_NAME "8390"

#include "8390.h"

#include <kavro/bitrev.h>
#include <kavro/crc32.h>
#include <kavro/delay.h>
#include <kavro/etherdevice.h>
#include <kavro/interrupt.h>
#include <kavro/io.h>
#include <kavro/jiffies.h>
#include <kavro/netdevice.h>
#include <kavro/printk.h>
#include <kavro/skbuff.h>
#include <kavro/spinlock.h>

extern "C" {

// At most this many passes over the interrupt status per interrupt, and
// this many frames per receive call: one interrupt cannot keep the
// processor.
#define MAX_SERVICE 12
// ei_receive compares with <=, so nine ring entries are looked at per call, bad ones included.
#define MAX_RX_FRAMES 9
#define RX_MIN 60
#define RX_MAX 1518

static inline struct ei_device* ei_priv(const struct net_device* dev)
{
    return static_cast<struct ei_device*>(netdev_priv(dev));
}

static inline u8 ei_inb(const struct net_device* dev, unsigned reg)
{
    return inb(dev->base_addr + reg);
}
// The value comes before the register, as in outb. It is cut to eight bits, so callers split wider
// values themselves.
static inline void ei_outb(const struct net_device* dev, u8 value, unsigned reg)
{
    outb(value, dev->base_addr + reg);
}

static void ei_tx_intr(struct net_device* dev);
static void ei_tx_err(struct net_device* dev);
static void ei_receive(struct net_device* dev);
static void ei_rx_overrun(struct net_device* dev);
static void do_set_multicast_list(struct net_device* dev);
static void __NS8390_init(struct net_device* dev, int startp);

// Initialises the chip and opens the queue under one hold of page_lock, so the interrupt service,
// which takes the same lock, cannot see a half-programmed chip. A watchdog time already set by the
// board driver is kept.
int ei_open(struct net_device* dev)
{
    struct ei_device* ei_local = ei_priv(dev);
    unsigned long flags;

    if (dev->watchdog_timeo <= 0)
        dev->watchdog_timeo = 200;

    spin_lock_irqsave(&ei_local->page_lock, flags);
    __NS8390_init(dev, 1);
    netif_start_queue(dev);
    spin_unlock_irqrestore(&ei_local->page_lock, flags);
    ei_local->irqlock = 0;
    return 0;
}

// Initialising with startp 0 leaves the chip stopped with its interrupts masked, and marks both
// transmit buffers free.
int ei_close(struct net_device* dev)
{
    struct ei_device* ei_local = ei_priv(dev);
    unsigned long flags;

    spin_lock_irqsave(&ei_local->page_lock, flags);
    __NS8390_init(dev, 0);
    spin_unlock_irqrestore(&ei_local->page_lock, flags);
    netif_stop_queue(dev);
    return 0;
}

// Recovers a stuck transmitter by resetting the board and reprogramming the chip. That forgets
// whatever was in the two transmit buffers, so the queue can be woken unconditionally at the end.
void ei_tx_timeout(struct net_device* dev, unsigned int txqueue)
{
    struct ei_device* ei_local = ei_priv(dev);
    (void)txqueue;
    // The unsigned subtraction stays right when jiffies wraps.
    int txsr, isr, tickssofar = (int)(jiffies - dev_trans_start(dev));
    unsigned long flags;

    dev->stats.tx_errors++;

    spin_lock_irqsave(&ei_local->page_lock, flags);
    txsr = ei_inb(dev, EN0_TSR);
    isr = ei_inb(dev, EN0_ISR);
    spin_unlock_irqrestore(&ei_local->page_lock, flags);

    netdev_dbg(dev, "Tx timed out, %s TSR=%#2x, ISR=%#2x, t=%d\n",
               (txsr & ENTSR_ABT) ? "excess collisions."
                   : (isr)        ? "lost interrupt?"
                                  : "cable problem?",
               txsr, isr, tickssofar);

    // No pending interrupt and not one frame sent so far suggests that the wrong connector is in
    // use, rather than a passing fault.
    if (!isr && !dev->stats.tx_packets) {
        // The board may have chosen the wrong interface: try the other.
        ei_local->interface_num ^= 1;
    }

    // The line is disabled without waiting for a running handler; one on another processor is kept
    // out by page_lock. With the line off, the plain spin_lock cannot deadlock against this
    // device's handler here.
    disable_irq_nosync(dev->irq);
    spin_lock(&ei_local->page_lock);
    ei_local->reset_8390(dev);
    __NS8390_init(dev, 1);
    spin_unlock(&ei_local->page_lock);
    enable_irq(dev->irq);
    netif_wake_queue(dev);
}

// Starts sending a frame already loaded at start_page. The caller holds page_lock and updates tx1,
// tx2, txing and lasttx itself. If the chip is still sending, nothing is programmed, since
// changing the count or page would disturb the frame on the wire.
static void NS8390_trigger_send(struct net_device* dev, unsigned int length, int start_page)
{
    ei_outb(dev, E8390_NODMA + E8390_PAGE0, E8390_CMD);
    if (ei_inb(dev, E8390_CMD) & E8390_TRANS) {
        netdev_warn(dev, "trigger_send() called with the transmitter busy\n");
        return;
    }
    // The count is split over two registers: 1514 is 0x5ea, so 0xea goes to the low one and 0x05
    // to the high one.
    ei_outb(dev, length & 0xff, EN0_TCNTLO);
    ei_outb(dev, length >> 8, EN0_TCNTHI);
    ei_outb(dev, start_page, EN0_TPSR);
    ei_outb(dev, E8390_NODMA + E8390_TRANS + E8390_START, E8390_CMD);
}

// Copies the frame into a free on-board buffer and starts it at once if the transmitter is idle;
// otherwise ei_tx_intr starts it when the current one finishes. Two buffers allow one frame to be
// loaded while the other is being sent.
netdev_tx_t ei_start_xmit(struct sk_buff* skb, struct net_device* dev)
{
    struct ei_device* ei_local = ei_priv(dev);
    int send_length = skb->len, output_page;
    unsigned long flags;
    char buf[ETH_ZLEN];
    char* data = (char*)skb->data;

    // Short frames are padded to the Ethernet minimum of 60 bytes. The zeroed local copy keeps
    // stray memory contents off the wire and avoids reading past the end of the frame: 42 bytes of
    // data are followed by 18 zeros.
    if (skb->len < ETH_ZLEN) {
        __builtin_memset(buf, 0, ETH_ZLEN);
        __builtin_memcpy(buf, data, skb->len);
        send_length = ETH_ZLEN;
        data = buf;
    }

    // Keep the interrupt handler out while a buffer is loaded: mask the
    // chip's interrupts, then disable the line without waiting (a handler
    // that still arrives sees irqlock and leaves).
    spin_lock_irqsave(&ei_local->page_lock, flags);
    ei_outb(dev, 0x00, EN0_IMR);
    spin_unlock_irqrestore(&ei_local->page_lock, flags);

    disable_irq_nosync(dev->irq);
    spin_lock(&ei_local->page_lock);
    ei_local->irqlock = 1;

    // A positive length marks the buffer as loaded but not started; it becomes -1 below once
    // sending begins. Zero is the only value that means free.
    if (ei_local->tx1 == 0) {
        output_page = ei_local->tx_start_page;
        ei_local->tx1 = send_length;
        if ((ei_local->msg_enable & NETIF_MSG_TX_QUEUED) && ei_local->tx2 > 0)
            netdev_dbg(dev, "idle transmitter tx2=%d, lasttx=%d, txing=%d\n", ei_local->tx2, ei_local->lasttx,
                       ei_local->txing);
    } else if (ei_local->tx2 == 0) {
        // The second buffer starts six pages, or 1536 bytes, after the first: with tx_start_page
        // 0x40 it is at 0x46.
        output_page = ei_local->tx_start_page + TX_PAGES / 2;
        ei_local->tx2 = send_length;
        if ((ei_local->msg_enable & NETIF_MSG_TX_QUEUED) && ei_local->tx1 > 0)
            netdev_dbg(dev, "idle transmitter, tx1=%d, lasttx=%d, txing=%d\n", ei_local->tx1,
                       ei_local->lasttx, ei_local->txing);
    } else {
        if (ei_local->msg_enable & NETIF_MSG_TX_ERR)
            netdev_dbg(dev, "No Tx buffers free! tx1=%d tx2=%d last=%d\n", ei_local->tx1, ei_local->tx2,
                       ei_local->lasttx);
        // Undoes the masking before giving up. NETDEV_TX_BUSY leaves the frame with the caller, so
        // it must not be freed here. The queue stays stopped until ei_tx_intr or the time-out
        // wakes it.
        ei_local->irqlock = 0;
        netif_stop_queue(dev);
        ei_outb(dev, ENISR_ALL, EN0_IMR);
        spin_unlock(&ei_local->page_lock);
        enable_irq(dev->irq);
        dev->stats.tx_errors++;
        return NETDEV_TX_BUSY;
    }

    ei_local->block_output(dev, send_length, (const unsigned char*)data, output_page);

    // The sign of lasttx records who started the buffer: -1 or -2 for a start from here, 1 or 2
    // for a start from ei_tx_intr.
    if (!ei_local->txing) {
        ei_local->txing = 1;
        NS8390_trigger_send(dev, send_length, output_page);
        if (output_page == ei_local->tx_start_page) {
            ei_local->tx1 = -1;
            ei_local->lasttx = -1;
        } else {
            ei_local->tx2 = -1;
            ei_local->lasttx = -2;
        }
    } else {
        ei_local->txqueue++;
    }

    // Both -1 and a positive length count as occupied, so tx1 = -1 with tx2 = 60 stops the queue.
    // It stays open while either buffer is free.
    if (ei_local->tx1 && ei_local->tx2)
        netif_stop_queue(dev);
    else
        netif_start_queue(dev);

    // irqlock is cleared before the chip's interrupts are unmasked and the lock is dropped;
    // otherwise a handler arriving right away would take its interrupt for a spurious one.
    ei_local->irqlock = 0;
    ei_outb(dev, ENISR_ALL, EN0_IMR);
    spin_unlock(&ei_local->page_lock);
    enable_irq(dev->irq);

    if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP)
        skb_tstamp_tx(skb, nullptr);
    // block_output has already been given the data, so the frame can go. The time stamp flags
    // above had to be read before this. The byte count uses the padded length.
    dev_consume_skb_any(skb);
    dev->stats.tx_bytes += send_length;
    return NETDEV_TX_OK;
}

// The interrupt service, shared by the handler and the polled entry.
static irqreturn_t __ei_interrupt(int irq, void* dev_id)
{
    struct net_device* dev = static_cast<struct net_device*>(dev_id);
    struct ei_device* ei_local = ei_priv(dev);
    int interrupts, nr_serviced = 0;
    (void)irq;

    spin_lock(&ei_local->page_lock);

    if (ei_local->irqlock) {
        // The transmit path masked chip interrupts: this one should not
        // have come.
        netdev_err(dev, "Interrupted while interrupts are masked! isr=%#2x imr=%#2x\n", ei_inb(dev, EN0_ISR),
                   ei_inb(dev, EN0_IMR));
        spin_unlock(&ei_local->page_lock);
        return IRQ_NONE;
    }

    ei_outb(dev, E8390_NODMA + E8390_PAGE0, E8390_CMD);
    if (ei_local->msg_enable & NETIF_MSG_INTR)
        netdev_dbg(dev, "interrupt(isr=%#2.2x)\n", ei_inb(dev, EN0_ISR));

    // The twelfth non-zero read ends the loop before its body, so at most eleven passes do work.
    // The status is read anew each time, because events can arrive while earlier ones are handled.
    while ((interrupts = ei_inb(dev, EN0_ISR)) != 0 && ++nr_serviced < MAX_SERVICE) {
        // Acknowledges everything that was read, and clears the local copy so that the "too much
        // work" branch below is skipped.
        if (!netif_running(dev)) {
            netdev_warn(dev, "interrupt from stopped card\n");
            ei_outb(dev, interrupts, EN0_ISR);
            interrupts = 0;
            break;
        }
        // ei_rx_overrun empties the ring through ei_receive itself, so the plain receive branch is
        // an alternative, not a second step.
        if (interrupts & ENISR_OVER)
            ei_rx_overrun(dev);
        else if (interrupts & (ENISR_RX + ENISR_RX_ERR))
            ei_receive(dev);

        // If both transmit bits are set, the completion is handled now; the error bit stays set in
        // the chip and is seen on the next pass.
        if (interrupts & ENISR_TX)
            ei_tx_intr(dev);
        else if (interrupts & ENISR_TX_ERR)
            ei_tx_err(dev);

        if (interrupts & ENISR_COUNTERS) {
            dev->stats.rx_frame_errors += ei_inb(dev, EN0_COUNTER0);
            dev->stats.rx_crc_errors += ei_inb(dev, EN0_COUNTER1);
            dev->stats.rx_missed_errors += ei_inb(dev, EN0_COUNTER2);
            ei_outb(dev, ENISR_COUNTERS, EN0_ISR);
        }

        // ENISR_RDC (0x40) is outside ENISR_ALL (0x3f), so it raises no interrupt, but it still
        // shows in the status. Left set, it would keep this loop going to its limit.
        if (interrupts & ENISR_RDC)
            ei_outb(dev, ENISR_RDC, EN0_ISR);

        ei_outb(dev, E8390_NODMA + E8390_PAGE0 + E8390_START, E8390_CMD);
    }

    // Still busy after the last pass: acknowledge everything, but only when
    // interrupt messages are wanted (else the status is left as it is).
    if (interrupts && (ei_local->msg_enable & NETIF_MSG_INTR)) {
        ei_outb(dev, E8390_NODMA + E8390_PAGE0 + E8390_START, E8390_CMD);
        // 0xff is what a removed board reads as.
        if (interrupts != 0xff)
            netdev_warn(dev, "Too much work at interrupt, status %#2.2x\n", interrupts);
        ei_outb(dev, ENISR_ALL, EN0_ISR);
    }
    spin_unlock(&ei_local->page_lock);
    return nr_serviced > 0 ? IRQ_HANDLED : IRQ_NONE;
}

irqreturn_t ei_interrupt(int irq, void* dev_id)
{
    return __ei_interrupt(irq, dev_id);
}

// Lets the service run without an interrupt. Unlike the transmit path, it uses the waiting form of
// disable_irq, so a handler already running has finished before the service is called.
void ei_poll(struct net_device* dev)
{
    disable_irq(dev->irq);
    __ei_interrupt(dev->irq, dev);
    enable_irq(dev->irq);
}

// An abort or FIFO underrun means that the frame is finished, so ei_tx_intr frees the buffer,
// starts the next frame and does the counting. The statistics here are for the other errors only,
// so nothing is counted twice.
static void ei_tx_err(struct net_device* dev)
{
    unsigned char txsr = ei_inb(dev, EN0_TSR);
    unsigned char tx_was_aborted = txsr & (ENTSR_ABT + ENTSR_FU);

    ei_outb(dev, ENISR_TX_ERR, EN0_ISR);
    if (tx_was_aborted) {
        ei_tx_intr(dev);
    } else {
        dev->stats.tx_errors++;
        if (txsr & ENTSR_CRS)
            dev->stats.tx_carrier_errors++;
        if (txsr & ENTSR_CDH)
            dev->stats.tx_heartbeat_errors++;
        if (txsr & ENTSR_OWC)
            dev->stats.tx_window_errors++;
    }
}

// Finishes the buffer marked -1 and, if the other one holds a waiting frame, starts that at once
// so the transmitter does not idle. The caller holds page_lock.
static void ei_tx_intr(struct net_device* dev)
{
    struct ei_device* ei_local = ei_priv(dev);
    // Read before a new frame is started below, because the counters at the end must describe the
    // frame that has just finished.
    int status = ei_inb(dev, EN0_TSR);

    ei_outb(dev, ENISR_TX, EN0_ISR);
    ei_local->txqueue--;

    if (ei_local->tx1 < 0) {
        // The buffer in flight must match lasttx, whichever path started it; a mismatch is only
        // reported.
        if (ei_local->lasttx != 1 && ei_local->lasttx != -1)
            pr_err("%s: bogus last_tx_buffer %d, tx1=%d\n", ei_local->name, ei_local->lasttx, ei_local->tx1);
        ei_local->tx1 = 0;
        if (ei_local->tx2 > 0) {
            ei_local->txing = 1;
            NS8390_trigger_send(dev, ei_local->tx2, ei_local->tx_start_page + TX_PAGES / 2);
            txq_trans_cond_update(netdev_get_tx_queue(dev, 0));
            ei_local->tx2 = -1;
            ei_local->lasttx = 2;
        } else {
            // 20 and 10 record that the transmitter went idle after the first or second buffer.
            // With txing at 0, the next ei_start_xmit starts its frame itself.
            ei_local->lasttx = 20;
            ei_local->txing = 0;
        }
    } else if (ei_local->tx2 < 0) {
        if (ei_local->lasttx != 2 && ei_local->lasttx != -2)
            pr_err("%s: bogus last_tx_buffer %d, tx2=%d\n", ei_local->name, ei_local->lasttx, ei_local->tx2);
        ei_local->tx2 = 0;
        if (ei_local->tx1 > 0) {
            ei_local->txing = 1;
            NS8390_trigger_send(dev, ei_local->tx1, ei_local->tx_start_page);
            txq_trans_cond_update(netdev_get_tx_queue(dev, 0));
            ei_local->tx1 = -1;
            ei_local->lasttx = 1;
        } else {
            ei_local->lasttx = 10;
            ei_local->txing = 0;
        }
    }

    if (status & ENTSR_COL)
        dev->stats.collisions++;
    if (status & ENTSR_PTX) {
        dev->stats.tx_packets++;
    } else {
        dev->stats.tx_errors++;
        if (status & ENTSR_ABT) {
            dev->stats.tx_aborted_errors++;
            // An abort comes after 16 failed attempts, which are added as that many collisions.
            dev->stats.collisions += 16;
        }
        if (status & ENTSR_CRS)
            dev->stats.tx_carrier_errors++;
        if (status & ENTSR_FU)
            dev->stats.tx_fifo_errors++;
        if (status & ENTSR_CDH)
            dev->stats.tx_heartbeat_errors++;
        if (status & ENTSR_OWC)
            dev->stats.tx_window_errors++;
    }
    // At least one buffer has been freed when a frame was in flight, so a queue stopped by
    // ei_start_xmit can move again.
    netif_wake_queue(dev);
}

// Walks the ring from the page after the boundary up to the chip's write page, passing good frames
// up and moving the boundary past each entry dealt with. The caller holds page_lock, which also
// covers the switches between register pages.
static void ei_receive(struct net_device* dev)
{
    struct ei_device* ei_local = ei_priv(dev);
    unsigned char rxing_page, this_frame, next_frame;
    unsigned short current_offset;
    int rx_pkt_count = 0;
    struct e8390_pkt_hdr rx_frame;
    int num_rx_pages = ei_local->stop_page - ei_local->rx_start_page;

    while (++rx_pkt_count <= MAX_RX_FRAMES) {
        int pkt_len, pkt_stat;

        // The chip's write pointer lives on page 1.
        ei_outb(dev, E8390_NODMA + E8390_PAGE1, E8390_CMD);
        rxing_page = ei_inb(dev, EN1_CURPAG);
        ei_outb(dev, E8390_NODMA + E8390_PAGE0, E8390_CMD);

        // The boundary trails the next frame by one page. After initialisation it is stop_page -
        // 1, so adding one reaches stop_page and wraps to rx_start_page.
        this_frame = ei_inb(dev, EN0_BOUNDARY) + 1;
        if (this_frame >= ei_local->stop_page)
            this_frame = ei_local->rx_start_page;

        if ((ei_local->msg_enable & NETIF_MSG_RX_STATUS) && this_frame != ei_local->current_page
            && (this_frame != 0x0 || rxing_page != 0xff))
            netdev_err(dev, "mismatched read page pointers %2x vs %2x\n", this_frame, ei_local->current_page);

        if (this_frame == rxing_page)
            break;  // the ring is empty

        current_offset = this_frame << 8;
        ei_local->get_8390_hdr(dev, &rx_frame, this_frame);

        pkt_len = rx_frame.count - sizeof(struct e8390_pkt_hdr);
        pkt_stat = rx_frame.status;

        // Estimates the page after this frame. With a ring of pages 0x4c to 0x7f (52 pages), a
        // frame at 0x7f with count 68 gives 0x80; the chip stores 0x4c, which is 0x80 - 52, so the
        // wrapped values must be accepted as well.
        next_frame = this_frame + 1 + ((pkt_len + 4) >> 8);

        // A next pointer that fits none of the frame's possible lengths:
        // the ring is out of step; continue from the chip's write pointer.
        // A frame that fills its last page exactly ends one page earlier
        // than next_frame says, and is in step too.
        bool exact_fit = (rx_frame.count & 0xff) == 0;
        // For an exact fit, count 256 at page 0x50 gives pkt_len 252 and next_frame 0x52, while
        // the frame really ends with its first page and the chip stores 0x51.
        if (rx_frame.next != next_frame && rx_frame.next != next_frame + 1
            && rx_frame.next != next_frame - num_rx_pages && rx_frame.next != next_frame + 1 - num_rx_pages
            && !(exact_fit
                 && (rx_frame.next == (unsigned char)(next_frame - 1)
                     || rx_frame.next == next_frame - 1 - num_rx_pages))) {
            // Everything between here and the write pointer is skipped as one error. The next pass
            // finds the ring empty unless new frames have arrived meanwhile.
            ei_local->current_page = rxing_page;
            ei_outb(dev, ei_local->current_page - 1, EN0_BOUNDARY);
            dev->stats.rx_errors++;
            continue;
        }

        if (pkt_len < RX_MIN || pkt_len > RX_MAX) {
            if (ei_local->msg_enable & NETIF_MSG_RX_STATUS)
                netdev_dbg(dev, "bogus packet size: %d, status=%#2x nxpg=%#2x\n", rx_frame.count,
                           rx_frame.status, rx_frame.next);
            dev->stats.rx_errors++;
            dev->stats.rx_length_errors++;
        } else if ((pkt_stat & 0x0f) == ENRSR_RXOK) {
            struct sk_buff* skb = netdev_alloc_skb(dev, pkt_len + 2);
            if (skb == nullptr) {
                if (ei_local->msg_enable & NETIF_MSG_RX_ERR)
                    netdev_err(dev, "Couldn't allocate a sk_buff of size %d\n", pkt_len);
                // The boundary has not moved, so the frame stays in the ring and a later call
                // starts with it again.
                dev->stats.rx_dropped++;
                break;
            }
            // With two spare bytes in front, the 14-byte Ethernet header ends on a 16-byte offset.
            skb_reserve(skb, 2);  // IP header alignment
            skb_put(skb, pkt_len);
            // The data begins behind the chip's four-byte header: for page 0x4c the offset is
            // 0x4c00 + 4.
            ei_local->block_input(dev, pkt_len, skb, current_offset + sizeof(rx_frame));
            skb->protocol = eth_type_trans(skb, dev);
            netif_rx(skb);
            // The statistics use pkt_len, because the buffer belongs to the network stack after
            // netif_rx.
            dev->stats.rx_packets++;
            dev->stats.rx_bytes += pkt_len;
            if (pkt_stat & ENRSR_PHY)
                dev->stats.multicast++;
        } else {
            if (ei_local->msg_enable & NETIF_MSG_RX_ERR)
                netdev_err(dev, "bogus packet: status=%#2x nxpg=%#2x size=%d\n", rx_frame.status,
                           rx_frame.next, rx_frame.count);
            dev->stats.rx_errors++;
            if (pkt_stat & ENRSR_FO)
                dev->stats.rx_fifo_errors++;
        }
        next_frame = rx_frame.next;

        if (next_frame >= ei_local->stop_page) {
            netdev_notice(dev, "next frame inconsistency, %#2x\n", next_frame);
            next_frame = ei_local->rx_start_page;
        }
        ei_local->current_page = next_frame;
        ei_outb(dev, next_frame - 1, EN0_BOUNDARY);
    }

    // The overrun bit is left alone here; ei_rx_overrun acknowledges it after this call returns.
    ei_outb(dev, ENISR_RX + ENISR_RX_ERR, EN0_ISR);
}

// Recovers from a full ring: stop the chip, let it settle, restart it in loopback, empty the ring,
// then return to normal sending. Loopback keeps the transmitter off the wire while the ring is
// drained. It runs under page_lock, so the wait has to be a busy one.
static void ei_rx_overrun(struct net_device* dev)
{
    struct ei_device* ei_local = ei_priv(dev);
    unsigned char was_txing, must_resend = 0;

    // Must be read before the stop command, which overwrites the command register.
    was_txing = ei_inb(dev, E8390_CMD) & E8390_TRANS;
    ei_outb(dev, E8390_NODMA + E8390_PAGE0 + E8390_STOP, E8390_CMD);

    if (ei_local->msg_enable & NETIF_MSG_RX_ERR)
        netdev_dbg(dev, "Receiver overrun\n");
    dev->stats.rx_over_errors++;

    // The chip needs up to 10 ms to finish what it was doing.
    mdelay(10);

    ei_outb(dev, 0x00, EN0_RCNTLO);
    ei_outb(dev, 0x00, EN0_RCNTHI);

    // A transmission the stop cut short is sent again, unless it
    // completed (or failed) already.
    if (was_txing) {
        unsigned char tx_completed = ei_inb(dev, EN0_ISR) & (ENISR_TX + ENISR_TX_ERR);
        if (!tx_completed)
            must_resend = 1;
    }

    ei_outb(dev, E8390_TXOFF, EN0_TXCR);
    ei_outb(dev, E8390_NODMA + E8390_PAGE0 + E8390_START, E8390_CMD);

    ei_receive(dev);
    ei_outb(dev, ENISR_OVER, EN0_ISR);

    // Normal transmit mode must be back before the resend, or the repeated frame would only loop
    // inside the chip. The buffer, count and start page are still programmed, so the command bit
    // alone is enough.
    ei_outb(dev, E8390_TXCONFIG, EN0_TXCR);
    if (must_resend)
        ei_outb(dev, E8390_NODMA + E8390_PAGE0 + E8390_START + E8390_TRANS, E8390_CMD);
}

struct net_device_stats* ei_get_stats(struct net_device* dev)
{
    struct ei_device* ei_local = ei_priv(dev);
    unsigned long flags;

    // A stopped interface's tallies are not read: the chip may be off.
    if (!netif_running(dev))
        return &dev->stats;

    // The chip's tallies restart from zero when read, so each reading is added to the totals. The
    // lock keeps the interrupt service, which reads the same registers, from running in between.
    spin_lock_irqsave(&ei_local->page_lock, flags);
    dev->stats.rx_frame_errors += ei_inb(dev, EN0_COUNTER0);
    dev->stats.rx_crc_errors += ei_inb(dev, EN0_COUNTER1);
    dev->stats.rx_missed_errors += ei_inb(dev, EN0_COUNTER2);
    spin_unlock_irqrestore(&ei_local->page_lock, flags);

    return &dev->stats;
}

// The 64-bit hash filter: bit (top six bits of the address's CRC) set for
// each address on the list.
static inline void make_mc_bits(u8* bits, struct net_device* dev)
{
    struct netdev_hw_addr* ha;

    netdev_for_each_mc_addr(ha, dev)
    {
        // The top three bits choose the byte and the next three the bit: a CRC of 0xa4000000
        // begins 101 001, so bit 1 of byte 5 is set. Addresses that share these six bits share a
        // filter bit.
        u32 crc = bitrev32(crc32_le(~0u, ha->addr, ETH_ALEN));
        bits[crc >> 29] |= (1 << ((crc >> 26) & 7));
    }
}

// Rebuilds the hash filter, loads it and then sets the receive mode. The caller holds page_lock,
// since the filter registers are on page 1 and other code expects page 0 to be selected.
static void do_set_multicast_list(struct net_device* dev)
{
    struct ei_device* ei_local = ei_priv(dev);
    int i;

    if (!(dev->flags & (IFF_PROMISC | IFF_ALLMULTI))) {
        __builtin_memset(ei_local->mcfilter, 0, 8);
        if (!netdev_mc_empty(dev))
            make_mc_bits(ei_local->mcfilter, dev);
    } else {
        // All 64 bits set lets every multicast address through the filter.
        __builtin_memset(ei_local->mcfilter, 0xff, 8);
    }

    if (netif_running(dev))
        ei_outb(dev, E8390_RXCONFIG, EN0_RXCR);
    ei_outb(dev, E8390_NODMA + E8390_PAGE1, E8390_CMD);
    for (i = 0; i < 8; i++)
        ei_outb(dev, ei_local->mcfilter[i], EN1_MULT + i);
    ei_outb(dev, E8390_NODMA + E8390_PAGE0, E8390_CMD);

    // Promiscuous mode is tested first, as it includes the multicast setting: 0x1c against 0x0c. A
    // non-empty list needs the multicast setting too, or the filter loaded above would have no
    // effect.
    if (dev->flags & IFF_PROMISC)
        ei_outb(dev, E8390_RXCONFIG | 0x18, EN0_RXCR);
    else if (dev->flags & IFF_ALLMULTI || !netdev_mc_empty(dev))
        ei_outb(dev, E8390_RXCONFIG | 0x08, EN0_RXCR);
    else
        ei_outb(dev, E8390_RXCONFIG, EN0_RXCR);
}

void ei_set_multicast_list(struct net_device* dev)
{
    unsigned long flags;
    struct ei_device* ei_local = ei_priv(dev);

    spin_lock_irqsave(&ei_local->page_lock, flags);
    do_set_multicast_list(dev);
    spin_unlock_irqrestore(&ei_local->page_lock, flags);
}

// Programs the chip from scratch while it is stopped and, if startp is non-zero, starts it. Board
// reset, page layout and station address must be in place beforehand.
static void __NS8390_init(struct net_device* dev, int startp)
{
    struct ei_device* ei_local = ei_priv(dev);
    int i;
    // Gives 0x48 for byte-wide boards, 0x49 for 16-bit ones and 0x4b for big-endian 16-bit ones;
    // bigendian is ignored without word16.
    int endcfg = ei_local->word16 ? (0x48 | ENDCFG_WTS | (ei_local->bigendian ? ENDCFG_BOS : 0)) : 0x48;

    ei_outb(dev, E8390_NODMA + E8390_PAGE0 + E8390_STOP, E8390_CMD);
    ei_outb(dev, endcfg, EN0_DCFG);
    ei_outb(dev, 0x00, EN0_RCNTLO);
    ei_outb(dev, 0x00, EN0_RCNTHI);
    ei_outb(dev, E8390_RXOFF, EN0_RXCR);
    ei_outb(dev, E8390_TXOFF, EN0_TXCR);
    ei_outb(dev, ei_local->tx_start_page, EN0_TPSR);
    ei_local->tx1 = ei_local->tx2 = 0;
    ei_outb(dev, ei_local->rx_start_page, EN0_STARTPG);
    // Boundary at the last page and write pointer at the first make the ring empty: ei_receive
    // computes rx_start_page for both sides and stops.
    ei_outb(dev, ei_local->stop_page - 1, EN0_BOUNDARY);
    ei_local->current_page = ei_local->rx_start_page;
    ei_outb(dev, ei_local->stop_page, EN0_STOPPG);
    ei_outb(dev, 0xff, EN0_ISR);
    ei_outb(dev, 0x00, EN0_IMR);

    ei_outb(dev, E8390_NODMA + E8390_PAGE1 + E8390_STOP, E8390_CMD);
    for (i = 0; i < 6; i++) {
        // With probe messages enabled, each byte is read back, which shows up a wrong base address
        // or a chip that does not answer.
        ei_outb(dev, dev->dev_addr[i], EN1_PHYS + i);
        if ((ei_local->msg_enable & NETIF_MSG_PROBE) && ei_inb(dev, EN1_PHYS + i) != dev->dev_addr[i])
            netdev_err(dev, "Hw. address read/write mismap %d\n", i);
    }

    ei_outb(dev, ei_local->rx_start_page, EN1_CURPAG);
    ei_outb(dev, E8390_NODMA + E8390_PAGE0 + E8390_STOP, E8390_CMD);

    ei_local->tx1 = ei_local->tx2 = 0;
    ei_local->txing = 0;

    if (startp) {
        // Stale status is cleared before interrupts are unmasked, so no old event fires at once.
        // Transmit and receive modes leave loopback and monitor mode only after the start command,
        // and the multicast set-up comes last because it finishes the receive configuration.
        ei_outb(dev, 0xff, EN0_ISR);
        ei_outb(dev, ENISR_ALL, EN0_IMR);
        ei_outb(dev, E8390_NODMA + E8390_PAGE0 + E8390_START, E8390_CMD);
        ei_outb(dev, E8390_TXCONFIG, EN0_TXCR);
        ei_outb(dev, E8390_RXCONFIG, EN0_RXCR);
        do_set_multicast_list(dev);
    }
}

// Exported entry for board drivers; it takes no lock itself.
void NS8390_init(struct net_device* dev, int startp)
{
    __NS8390_init(dev, startp);
}

}  // extern "C"
