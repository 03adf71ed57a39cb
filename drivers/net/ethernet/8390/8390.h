// The NS8390 library's interface for board drivers: the per-device record
// that follows the network device, the chip's receive header, the register
// map and the library's exported calls.
#pragma once

#include <kavro/interrupt.h>
#include <kavro/netdevice.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

// The chip's header in front of every received frame.
struct e8390_pkt_hdr {
    unsigned char status;  // receive status
    unsigned char next;    // page of the next frame
    unsigned short count;  // length including this header
};
static_assert(sizeof(struct e8390_pkt_hdr) == 4);

// The library's record, directly behind the network device. The board
// driver fills the page layout and the four callbacks before registering.
struct ei_device {
    const char* name;
    void (*reset_8390)(struct net_device* dev);
    void (*get_8390_hdr)(struct net_device* dev, struct e8390_pkt_hdr* hdr, int ring_page);
    void (*block_output)(struct net_device* dev, int count, const unsigned char* buf, int start_page);
    void (*block_input)(struct net_device* dev, int count, struct sk_buff* skb, int ring_offset);
    unsigned long rmem_start;
    unsigned long rmem_end;
    void* mem;
    unsigned char mcfilter[8];
    unsigned open : 1;
    unsigned word16 : 1;          // 16-bit data path
    unsigned bigendian : 1;       // big-endian data path (with word16)
    unsigned txing : 1;           // the transmitter is busy
    unsigned irqlock : 1;         // the transmit path has masked chip interrupts
    unsigned dmaing : 1;          // remote DMA in progress (board drivers only)
    unsigned char tx_start_page;  // first page of the two transmit buffers
    unsigned char rx_start_page;  // first page of the receive ring
    unsigned char stop_page;      // page after the receive ring
    unsigned char current_page;   // next ring page to read
    unsigned char interface_num;
    unsigned char txqueue;  // frames waiting behind the busy transmitter
    short tx1, tx2;         // 0 free, > 0 length of a frame waiting, -1 being sent
    short lasttx;           // buffer started last (see the transmit path)
    unsigned char reg0, reg5, saved_irq;
    u32* reg_offset;
    spinlock_t page_lock;  // every chip access and the fields above
    unsigned long priv;
    u32 msg_enable;
};
static_assert(offsetof(struct ei_device, mcfilter) == 64);
static_assert(offsetof(struct ei_device, tx_start_page) == 73);
static_assert(offsetof(struct ei_device, tx1) == 80);
static_assert(offsetof(struct ei_device, page_lock) == 104);
static_assert(offsetof(struct ei_device, msg_enable) == 120);

// Two transmit buffers of this many 256-byte pages each.
#define TX_PAGES 12
#define ETHER_ADDR_LEN 6

// Register offsets from the device's base_addr (page 0 unless noted).
#define E8390_CMD 0x00     // command register, every page
#define EN0_STARTPG 0x01   // write: receive ring start page
#define EN0_STOPPG 0x02    // write: receive ring stop page
#define EN0_BOUNDARY 0x03  // boundary: last page read
#define EN0_TSR 0x04       // read: transmit status
#define EN0_TPSR 0x04      // write: transmit start page
#define EN0_TCNTLO 0x05    // write: transmit byte count
#define EN0_TCNTHI 0x06
#define EN0_ISR 0x07     // interrupt status (write 1s to acknowledge)
#define EN0_RCNTLO 0x0a  // write: remote byte count
#define EN0_RCNTHI 0x0b
#define EN0_RXCR 0x0c      // write: receive configuration
#define EN0_TXCR 0x0d      // write: transmit configuration
#define EN0_COUNTER0 0x0d  // read: frame-alignment error tally
#define EN0_DCFG 0x0e      // write: data configuration
#define EN0_COUNTER1 0x0e  // read: CRC error tally
#define EN0_IMR 0x0f       // write: interrupt mask
#define EN0_COUNTER2 0x0f  // read: missed-frame tally
#define EN1_PHYS 0x01      // page 1: station address, 6 bytes
#define EN1_CURPAG 0x07    // page 1: current page (receive write pointer)
#define EN1_MULT 0x08      // page 1: multicast filter, 8 bytes

// Command bits.
#define E8390_STOP 0x01
#define E8390_START 0x02
#define E8390_TRANS 0x04
#define E8390_NODMA 0x20
#define E8390_PAGE0 0x00
#define E8390_PAGE1 0x40

// Interrupt bits.
#define ENISR_RX 0x01
#define ENISR_TX 0x02
#define ENISR_RX_ERR 0x04
#define ENISR_TX_ERR 0x08
#define ENISR_OVER 0x10
#define ENISR_COUNTERS 0x20
#define ENISR_RDC 0x40
#define ENISR_RESET 0x80
#define ENISR_ALL 0x3f

// Receive, transmit and data configuration values.
#define E8390_RXCONFIG 0x04  // accept broadcast
#define E8390_RXOFF 0x20     // monitor mode: receive nothing
#define E8390_TXCONFIG 0x00  // normal
#define E8390_TXOFF 0x02     // internal loopback
#define ENDCFG_WTS 0x01      // word-wide transfers
#define ENDCFG_BOS 0x02      // big-endian byte order
#define ENDCFG_BYTE 0x48     // byte-wide transfers, FIFO threshold, normal operation

// Transmit status bits.
#define ENTSR_PTX 0x01  // sent without error
#define ENTSR_COL 0x04  // collided at least once
#define ENTSR_ABT 0x08  // aborted after excess collisions
#define ENTSR_CRS 0x10  // carrier lost
#define ENTSR_FU 0x20   // FIFO underrun
#define ENTSR_CDH 0x40  // heartbeat (collision detect) failed
#define ENTSR_OWC 0x80  // out-of-window collision

// Receive status bits (header `status`).
#define ENRSR_RXOK 0x01
#define ENRSR_FO 0x08
#define ENRSR_PHY 0x20

extern "C" {
int ei_open(struct net_device* dev);
int ei_close(struct net_device* dev);
netdev_tx_t ei_start_xmit(struct sk_buff* skb, struct net_device* dev);
struct net_device_stats* ei_get_stats(struct net_device* dev);
void ei_set_multicast_list(struct net_device* dev);
void ei_tx_timeout(struct net_device* dev, unsigned int txqueue);
irqreturn_t ei_interrupt(int irq, void* dev_id);
void ei_poll(struct net_device* dev);
extern const struct net_device_ops ei_netdev_ops;
struct net_device* __alloc_ei_netdev(int size);
void NS8390_init(struct net_device* dev, int startp);
}
