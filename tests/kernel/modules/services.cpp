// The kernel services this variant exports to the modules it loads: the
// kernel log, parameters, locks, busy waits, interrupt-line depth, network
// devices and socket buffers, link kinds, per-CPU data (one processor) and
// randomness. Each keeps only what the loaded modules and the board driver
// need, and breaks of the kernel's rules are reported, not survived.
#include <kavro/etherdevice.h>
#include <kavro/ethtool.h>
#include <kavro/interrupt.h>
#include <kavro/jiffies.h>
#include <kavro/moduleparam.h>
#include <kavro/netdev_pcpu.h>
#include <kavro/netdevice.h>
#include <kavro/percpu.h>
#include <kavro/random.h>
#include <kavro/rtnetlink.h>
#include <kavro/rwsem.h>
#include <kavro/sched.h>
#include <kavro/skbuff.h>
#include <kavro/spinlock.h>
#include <kavro/static_call.h>

#include "tests/kernel/modules/mk.h"

// Answers module calls from small fixed tables, flags and counters in the unnamed namespace, with
// almost all dynamic memory cut from one heap array. A driver allocates a device, registers it
// under the routing-netlink lock, and from then on lookups and log prefixes find it in the device
// table. Received frames pass from buffer allocation through eth_type_trans to netif_rx, which
// prints and counts them. A broken rule is recorded through violation() and execution usually goes
// on, so the caller must ask first_violation() at the end of the run.
extern "C" void* memset(void* d, int c, unsigned long n);
extern "C" void* memcpy(void* d, const void* s, unsigned long n);

namespace mk {

namespace {

// Only the pointer is kept, so a reason passed to violation() must outlive the run; the callers
// here pass string literals.
const char* broken = nullptr;

// Kernel heap inside the image (bss): enough for the devices, buffers and
// per-CPU data of one run.
constexpr uint64_t heap_size = 1u << 20;
// Page alignment of the array lets alloc() align offsets instead of addresses: an offset that is a
// multiple of any power of two up to 4096 gives an address that is too.
alignas(4096) uint8_t heap[heap_size];
uint64_t heap_used = 0;

constexpr int max_devices = 8;
net_device* devices[max_devices];
// Runs parallel to devices: the same index means the same device, and null means its log lines
// carry the device name alone.
const char* driver_names[max_devices];
int device_count = 0;

constexpr int max_kinds = 8;
rtnl_link_ops* kinds[max_kinds];
int kind_count = 0;

bool rtnl_held = false;
// Signed on purpose: a positive depth is a line still disabled, a negative one a line enabled too
// often, and either counts as unbalanced.
int irq_depth[16];
uint64_t random_state = 0;

bool same(const char* a, const char* b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

uint64_t rdtsc()
{
    uint32_t lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (uint64_t(hi) << 32) | lo;
}

uint64_t irq_save()
{
    uint64_t f;
    // The flags are read before cli, so the saved value still tells whether interrupts were on.
    // The memory clobber keeps the compiler from moving memory accesses out of the protected
    // section.
    asm volatile("pushfq; popq %0; cli" : "=r"(f)::"memory");
    return f;
}

void irq_restore(uint64_t f)
{
    // Bit 0x200 is the interrupt flag. When it was clear at the matching irq_save, interrupts stay
    // off, so an inner lock/unlock pair cannot enable them while an outer one is still held.
    if (f & 0x200)
        asm volatile("sti" ::: "memory");
}

// One log line: "TK klog: <level> <prefix><text>", the level taken from
// the "\001<digit>" marker (`level` without one), the text's final line
// feed dropped (the line ends here).
void log_line(int level, const char* prefix, const char* fmt, va_list ap)
{
    if (fmt[0] == '\001' && fmt[1] >= '0' && fmt[1] <= '7') {
        level = fmt[1] - '0';
        fmt += 2;
    }
    // The format itself is copied and trimmed, not the finished text: it is cut at 255 characters,
    // while the arguments are expanded later by vprintf and are not limited by this buffer.
    char copy[256];
    int n = 0;
    while (fmt[n] && n < 255) {
        copy[n] = fmt[n];
        n++;
    }
    while (n && copy[n - 1] == '\n')
        n--;
    copy[n] = 0;
    puts("TK klog: <");
    putc(static_cast<char>('0' + level));
    puts("> ");
    if (prefix)
        puts(prefix);
    vprintf(copy, ap);
    putc('\n');
}

// Device log calls: "<driver> <device>: <text>".
void netdev_log(const net_device* dev, int level, const char* fmt, va_list ap)
{
    // The longest prefix for a device listed once fits: 40 characters of driver name, a space, 16
    // of device name, colon and blank make 59, plus the terminator.
    char prefix[64];
    int n = 0;
    for (int i = 0; i < device_count; i++)
        if (devices[i] == dev && driver_names[i]) {
            for (const char* d = driver_names[i]; *d && n < 40; d++)
                prefix[n++] = *d;
            prefix[n++] = ' ';
        }
    for (int i = 0; i < IFNAMSIZ && dev && dev->name[i]; i++)
        prefix[n++] = dev->name[i];
    prefix[n++] = ':';
    prefix[n++] = ' ';
    prefix[n] = 0;
    log_line(level, prefix, fmt, ap);
}

// Accepts an optional minus sign and decimal digits only; a plus sign, a blank or trailing text
// gives -EINVAL, and the target is written only after the whole value has passed.
int param_set_int(const char* val, const kernel_param* kp)
{
    if (!val || !*val)
        return -EINVAL;
    bool neg = *val == '-';
    if (neg)
        val++;
    int64_t v = 0;
    for (; *val >= '0' && *val <= '9'; val++) {
        v = v * 10 + (*val - '0');
        // Checked after each digit, so v cannot overflow 64 bits however long the input is.
        // 0x80000000 itself must pass here because "-2147483648" is valid; without the minus sign
        // the later test refuses it.
        if (v > 0x80000000ll)
            return -EINVAL;
    }
    if (*val || (!neg && v > 0x7fffffff))
        return -EINVAL;
    *static_cast<int*>(kp->arg) = static_cast<int>(neg ? -v : v);
    return 0;
}

// Writes the number, a line feed and a terminator; the returned length counts the line feed but
// not the terminator, so -5 gives 3.
int param_get_int(char* buffer, const kernel_param* kp)
{
    int v = *static_cast<const int*>(kp->arg);
    char tmp[12];
    int n = 0;
    // Negating in unsigned arithmetic keeps the smallest int defined: -2147483648 becomes
    // 2147483648, which a signed negation could not hold.
    uint32_t u = v < 0 ? 0u - uint32_t(v) : uint32_t(v);
    do {
        tmp[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    int len = 0;
    if (v < 0)
        buffer[len++] = '-';
    // The digits were produced lowest first, so they are copied out backwards.
    while (n)
        buffer[len++] = tmp[--n];
    buffer[len++] = '\n';
    buffer[len] = 0;
    return len;
}

// "name%d": the lowest number no registered device of that pattern uses.
void assign_name(net_device* dev)
{
    char pattern[IFNAMSIZ];
    memcpy(pattern, dev->name, IFNAMSIZ);
    int pct = -1;
    // The last "%d" wins, and whatever follows it is dropped from the final name. A name without
    // the pattern is left as it is and is not checked against registered devices.
    for (int i = 0; i + 1 < IFNAMSIZ && pattern[i]; i++)
        if (pattern[i] == '%' && pattern[i + 1] == 'd')
            pct = i;
    if (pct < 0)
        return;
    // For "dummy%d" pct is 5, so the candidates are "dummy0", "dummy1" and so on up to "dummy99".
    // If all hundred are taken, the name keeps its pattern.
    for (int num = 0; num < 100; num++) {
        char name[IFNAMSIZ];
        memcpy(name, pattern, pct);
        int n = pct;
        if (num >= 10)
            name[n++] = static_cast<char>('0' + num / 10);
        name[n++] = static_cast<char>('0' + num % 10);
        name[n] = 0;
        if (!netdev_by_name(name)) {
            memcpy(dev->name, name, n + 1);
            return;
        }
    }
}

void cond_resched_target() {}

}  // namespace

uint64_t rx_count = 0;

// Only the first reason is stored and printed, because later ones are often consequences of it. It
// returns normally, so each caller decides how to carry on.
void violation(const char* why)
{
    if (!broken) {
        broken = why;
        kv("violation", "%s", why);
    }
}

const char* first_violation()
{
    return broken;
}

// Has a side effect besides its result: an unbalanced line is also recorded as a violation, unless
// an earlier one already holds that place. Checking stops at the first such line.
bool irq_lines_balanced()
{
    for (int depth : irq_depth)
        if (depth) {
            violation("interrupt line left disabled");
            return false;
        }
    return true;
}

// A bump allocator: heap_used only grows, and only on success, so a refused request leaves the
// heap as it was. The alignment must be a power of two for the mask to work.
void* alloc(uint64_t size, uint64_t align)
{
    // Rounds up to the next multiple of align: with 100 bytes used and align 16, (100 + 15) & ~15
    // places the block at 112.
    uint64_t at = (heap_used + align - 1) & ~(align - 1);
    // The second test catches a size so large that the sum wraps round and would look small to the
    // first.
    if (at + size > heap_size || at + size < at) {
        violation("kernel heap exhausted");
        return nullptr;
    }
    heap_used = at + size;
    memset(heap + at, 0, size);
    return heap + at;
}

// Works only after register_netdevice has put the device in the table; for an unlisted device it
// does nothing. The string is not copied and must stay valid as long as the device logs.
void set_driver_name(const net_device* dev, const char* driver)
{
    for (int i = 0; i < device_count; i++)
        if (devices[i] == dev)
            driver_names[i] = driver;
}

net_device* netdev_by_name(const char* name)
{
    for (int i = 0; i < device_count; i++)
        if (devices[i] && same(devices[i]->name, name))
            return devices[i];
    return nullptr;
}

}  // namespace mk

using mk::violation;

extern "C" {

volatile unsigned long jiffies = 0;
// area_init sets the %gs base to 0, so a %gs-relative read of this symbol reaches this very
// variable and yields 0.
unsigned long this_cpu_off = 0;  // one processor: per-CPU data at its own address
struct rw_semaphore pernet_ops_rwsem = {0, nullptr};
struct static_call_key __SCK__cond_resched = {reinterpret_cast<void*>(&mk::cond_resched_target), 0};

// Level 4 applies only when the format carries no level marker of its own. The result is 0, not
// the number of characters printed.
int _printk(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    mk::log_line(4, nullptr, fmt, ap);
    va_end(ap);
    return 0;
}

const struct kernel_param_ops param_ops_int = {0, mk::param_set_int, mk::param_get_int, nullptr};

// One processor and interrupts off while modules run: a lock found taken
// is a deadlock, a release of a free lock a fault of the caller.
void _raw_spin_lock(spinlock_t* lock)
{
    // Reports and carries on instead of spinning: with one processor nobody else could release the
    // lock, and the run would hang without a reason.
    if (lock->locked)
        violation("spin lock taken twice");
    lock->locked = 1;
}

void _raw_spin_unlock(spinlock_t* lock)
{
    if (!lock->locked)
        violation("spin lock released while free");
    lock->locked = 0;
}

unsigned long _raw_spin_lock_irqsave(spinlock_t* lock)
{
    // Interrupts go off before the lock is taken, and the unlock side reverses the order.
    // Otherwise a handler could run while the lock is held and try to take it again.
    uint64_t f = mk::irq_save();
    _raw_spin_lock(lock);
    return f;
}

void _raw_spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags)
{
    _raw_spin_unlock(lock);
    mk::irq_restore(flags);
}

// xloops = microseconds * 2^32 / 10^6 (0x10c7 per microsecond). Port 0x80
// writes take about a microsecond each on the ISA bus.
void __const_udelay(unsigned long xloops)
{
    // Rounds up, so any non-zero delay writes at least once: 10 microseconds are 42950 xloops,
    // giving (42950 + 4294) / 4295 = 10 writes, while 0 gives none.
    for (unsigned long us = (xloops + 0x10c6) / 0x10c7; us; us--)
        asm volatile("outb %%al, $0x80" ::"a"(0));
}

// Only the depth is counted; the interrupt controller is not touched. Lines from 16 up are ignored
// here and in enable_irq alike.
void disable_irq(unsigned int irq)
{
    if (irq < 16)
        mk::irq_depth[irq]++;
}

void disable_irq_nosync(unsigned int irq)
{
    disable_irq(irq);
}

void enable_irq(unsigned int irq)
{
    // The depth drops even when the call is one too many: from 0 it goes to -1, which
    // irq_lines_balanced later sees as unbalanced as well.
    if (irq < 16 && mk::irq_depth[irq]-- <= 0)
        violation("interrupt line enabled more often than disabled");
}

// ---- network devices ---------------------------------------------------------

struct net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, unsigned char name_assign_type,
                                    void (*setup)(struct net_device*), unsigned int txqs, unsigned int rxqs)
{
    if (sizeof_priv < 0 || !txqs || !rxqs || txqs > 16)
        return nullptr;
    // The private area shares one block with the device, directly behind the structure. The memory
    // comes zeroed, which also terminates the name copied below and leaves unset callbacks null.
    auto* dev = static_cast<net_device*>(mk::alloc(sizeof(net_device) + sizeof_priv, NETDEV_ALIGN));
    auto* tx = static_cast<netdev_queue*>(mk::alloc(sizeof(netdev_queue) * txqs));
    if (!dev || !tx)
        return nullptr;
    for (int i = 0; i < IFNAMSIZ - 1 && name[i]; i++)
        dev->name[i] = name[i];
    dev->name_assign_type = name_assign_type;
    dev->_tx = tx;
    for (unsigned i = 0; i < txqs; i++)
        tx[i].dev = dev;
    dev->num_tx_queues = txqs;
    dev->num_rx_queues = rxqs;
    dev->dev_addr = dev->addr_storage;
    // Runs last, when name, queues and address pointer are in place, so the driver's setup may use
    // or override any of them.
    setup(dev);
    return dev;
}

// Heap memory is never returned, so the device's contents stay readable after this call.
void free_netdev(struct net_device* dev)
{
    (void)dev;
}

int register_netdevice(struct net_device* dev)
{
    if (!mk::rtnl_held)
        violation("register_netdevice without the routing-netlink lock");
    if (mk::device_count == mk::max_devices)
        return -ENOMEM;
    // The name is settled before ndo_init so that messages from the driver's init show the final
    // one. The device is not in the table yet and cannot clash with itself.
    mk::assign_name(dev);
    if (dev->netdev_ops && dev->netdev_ops->ndo_init) {
        int r = dev->netdev_ops->ndo_init(dev);
        if (r)
            return r;
    }
    dev->state |= 1ul << __LINK_STATE_PRESENT;
    // Entered only after ndo_init succeeded: a failed init leaves no table entry, and
    // netdev_by_name never returns a half-made device.
    mk::devices[mk::device_count++] = dev;
    mk::kv("netdev", "%s registered", dev->name);
    return 0;
}

void rtnl_lock(void)
{
    if (mk::rtnl_held)
        violation("routing-netlink lock taken twice");
    mk::rtnl_held = true;
}

void rtnl_unlock(void)
{
    if (!mk::rtnl_held)
        violation("routing-netlink lock released while free");
    mk::rtnl_held = false;
}

void down_write(struct rw_semaphore* sem)
{
    if (sem->count)
        violation("semaphore taken twice");
    sem->count = 1;
}

void up_write(struct rw_semaphore* sem)
{
    if (!sem->count)
        violation("semaphore released while free");
    sem->count = 0;
}

// Kinds are compared by name, so a second structure with the same kind string is refused too. The
// table stores the caller's pointer, which must stay valid until it is unregistered.
int __rtnl_link_register(struct rtnl_link_ops* ops)
{
    if (!mk::rtnl_held)
        violation("link kind registered without the routing-netlink lock");
    for (int i = 0; i < mk::kind_count; i++)
        if (mk::same(mk::kinds[i]->kind, ops->kind))
            return -17;  // EEXIST
    if (mk::kind_count == mk::max_kinds)
        return -ENOMEM;
    mk::kinds[mk::kind_count++] = ops;
    mk::kv("link_kind", "%s", ops->kind);
    return 0;
}

void __rtnl_link_unregister(struct rtnl_link_ops* ops)
{
    for (int i = 0; i < mk::kind_count; i++)
        if (mk::kinds[i] == ops)
            mk::kinds[i] = mk::kinds[--mk::kind_count];
}

void rtnl_link_unregister(struct rtnl_link_ops* ops)
{
    __rtnl_link_unregister(ops);
}

// Writes to addr_storage, where alloc_netdev_mqs points dev_addr, so readers of dev_addr see the
// change at once. A range that does not fit is refused whole.
void dev_addr_mod(struct net_device* dev, unsigned int offset, const void* addr, size_t len)
{
    if (offset + len > MAX_ADDR_LEN) {
        violation("device address out of range");
        return;
    }
    memcpy(dev->addr_storage + offset, addr, len);
}

void netif_tx_wake_queue(struct netdev_queue* q)
{
    q->state &= ~(1ul << __QUEUE_STATE_DRV_XOFF);
}

unsigned long dev_trans_start(struct net_device* dev)
{
    return dev->_tx[0].trans_start;
}

void netif_carrier_on(struct net_device* dev)
{
    dev->state &= ~(1ul << __LINK_STATE_NOCARRIER);
}

void netif_carrier_off(struct net_device* dev)
{
    dev->state |= 1ul << __LINK_STATE_NOCARRIER;
}

// Takes the Ethernet header off: data then points at the payload, the
// header stays reachable through mac_header.
__be16 eth_type_trans(struct sk_buff* skb, struct net_device* dev)
{
    skb->dev = dev;
    // Must be noted before data moves on; netif_rx uses this offset from head to find the start of
    // the frame again.
    skb->mac_header = static_cast<u16>(skb->data - skb->head);
    if (skb->len < ETH_HLEN) {
        violation("eth_type_trans on a frame shorter than its header");
        return 0;
    }
    // Keeps the header address, since skb->data is about to move past it and the checks below
    // still read addresses and type from there.
    const u8* h = skb->data;
    skb->data += ETH_HLEN;
    skb->len -= ETH_HLEN;
    bool bcast = true;
    for (int i = 0; i < ETH_ALEN; i++)
        bcast = bcast && h[i] == 0xff;
    // The lowest bit of the first byte marks a group address: all 0xff gives type 1, any other
    // group 2. A single-station address gives 0 if it is the device's own and 3 otherwise.
    if (h[0] & 1)
        skb->pkt_type = bcast ? 1 : 2;
    else {
        bool mine = true;
        for (int i = 0; i < ETH_ALEN; i++)
            mine = mine && h[i] == dev->dev_addr[i];
        skb->pkt_type = mine ? 0 : 3;
    }
    // Keeps the two bytes in wire order on this little-endian machine: 0x88 0xb5 becomes the value
    // 0xb588, which lies in memory as 88 b5 again.
    return static_cast<__be16>(h[12] | h[13] << 8);
}

// The parentheses around the name keep a function-like macro of the same name from being expanded
// in this definition.
void (netdev_err)(const struct net_device* dev, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    mk::netdev_log(dev, 3, fmt, ap);
    va_end(ap);
}

void (netdev_warn)(const struct net_device* dev, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    mk::netdev_log(dev, 4, fmt, ap);
    va_end(ap);
}

void (netdev_notice)(const struct net_device* dev, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    mk::netdev_log(dev, 5, fmt, ap);
    va_end(ap);
}

void __dynamic_netdev_dbg(struct _ddebug* descriptor, const struct net_device* dev, const char* fmt, ...)
{
    (void)descriptor;
    va_list ap;
    va_start(ap, fmt);
    mk::netdev_log(dev, 7, fmt, ap);
    va_end(ap);
}

// ---- socket buffers ------------------------------------------------------------

// Room in front of the data for headers the stack would add.
constexpr unsigned skb_headroom = 64;

// The new buffer is empty: len is 0 from the zeroed heap, and skb_put must claim the space. The
// length limit also keeps the size sum from wrapping.
struct sk_buff* __netdev_alloc_skb(struct net_device* dev, unsigned int length, gfp_t gfp_mask)
{
    (void)gfp_mask;
    if (length > 65536)
        return nullptr;
    auto* skb = static_cast<sk_buff*>(mk::alloc(sizeof(sk_buff)));
    // Head room and data are rounded up to 64 bytes, and the shared info follows at that offset. A
    // length of 42 gives (64 + 42 + 63) & ~63 = 128, so skb_put can claim up to 64 bytes, not just
    // 42.
    unsigned end = (skb_headroom + length + 63) & ~63u;
    auto* buf = static_cast<unsigned char*>(mk::alloc(end + sizeof(skb_shared_info), 64));
    if (!skb || !buf)
        return nullptr;
    skb->dev = dev;
    skb->head = buf;
    skb->data = buf + skb_headroom;
    skb->tail = skb_headroom;
    skb->end = end;
    return skb;
}

void* skb_put(struct sk_buff* skb, unsigned int len)
{
    unsigned char* p = skb_tail_pointer(skb);
    // The second test catches a wrapped sum. On refusal neither tail nor len changes, though the
    // old tail pointer is still returned.
    if (skb->tail + len > skb->end || skb->tail + len < skb->tail) {
        violation("skb_put past the buffer's end");
        return p;
    }
    skb->tail += len;
    skb->len += len;
    return p;
}

void dev_kfree_skb_any_reason(struct sk_buff* skb, enum skb_drop_reason reason)
{
    (void)reason;
    if (skb)
        skb->head = nullptr;  // never given back; a second release shows
}

void consume_skb(struct sk_buff* skb)
{
    dev_kfree_skb_any_reason(skb, SKB_CONSUMED);
}

void skb_tstamp_tx(struct sk_buff* orig_skb, struct skb_shared_hwtstamps* hwtstamps)
{
    (void)orig_skb;
    (void)hwtstamps;
}

// Received frames: printed whole, with the header the driver's
// eth_type_trans took off.
int netif_rx(struct sk_buff* skb)
{
    // A null head is the mark dev_kfree_skb_any_reason leaves, so handing in a frame again after
    // its release is caught here.
    if (!skb || !skb->head) {
        violation("netif_rx of a released buffer");
        return NET_RX_DROP;
    }
    const unsigned char* frame = skb->head + skb->mac_header;
    // Adds back what lies between the frame start and data: a 60-byte frame arrives with len 46
    // and data 14 bytes in, so 60 is printed.
    unsigned len = skb->len + static_cast<unsigned>(skb->data - frame);
    mk::puts("TK rx_frame: ");
    mk::printf("%s len=%u data=", skb->dev ? skb->dev->name : "?", len);
    for (unsigned i = 0; i < len; i++)
        mk::printf("%02x", frame[i]);
    mk::putc('\n');
    // ne2k_run polls until this count reaches the expected number, so every accepted frame counts,
    // whichever device it came from.
    mk::rx_count++;
    consume_skb(skb);
    return NET_RX_SUCCESS;
}

// ---- software devices --------------------------------------------------------

void* __alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp)
{
    (void)gfp;
    // Only powers of two are accepted, because alloc() masks with align - 1, and none above 4096,
    // the alignment of the heap itself.
    if (!align || (align & (align - 1)) || align > 4096)
        return nullptr;
    return mk::alloc(size, align);
}

void free_percpu(void* ptr)
{
    (void)ptr;
}

// With one processor there is a single copy to read, so nothing is summed. A device without lstats
// reports zeros.
void dev_lstats_read(struct net_device* dev, u64* packets, u64* bytes)
{
    *packets = dev->lstats ? dev->lstats->packets : 0;
    *bytes = dev->lstats ? dev->lstats->bytes : 0;
}

// Not a source of secrets: distinct addresses for software devices.
void get_random_bytes(void* buf, size_t len)
{
    if (!mk::random_state)
        mk::random_state = mk::rdtsc() | 1;
    auto* p = static_cast<u8*>(buf);
    for (size_t i = 0; i < len; i++) {
        mk::random_state ^= mk::random_state << 13;
        mk::random_state ^= mk::random_state >> 7;
        mk::random_state ^= mk::random_state << 17;
        p[i] = static_cast<u8>(mk::random_state >> 24);
    }
}

int ethtool_op_get_ts_info(struct net_device* dev, struct ethtool_ts_info* info)
{
    (void)dev;
    info->so_timestamping =
        SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    // An index of -1 tells callers that the device has no hardware clock; only software time
    // stamps are announced.
    info->phc_index = -1;
    return 0;
}

}  // extern "C"
