// The module-running variant's part of the test kernel: after the usual
// report it takes the module files from the initrd (a "newc" archive),
// loads each in ring 0 at its place in the module area, and runs "dummy"
// and "hookee_plain" as smoke tests and "8390" with the NE2000 board
// driver. Every step reports "TK <key>: ..." lines; a failure comes back
// as the reason for "TK FAIL".
#include <kavro/netdev_pcpu.h>
#include <kavro/netdevice.h>

#include "tests/kernel/modules/mk.h"
#include "tests/kernel/tk.h"

extern "C" {
extern volatile uint64_t mk_unpatched_calls;
}

namespace mk {

namespace {

uint64_t hex_field(const uint8_t* p, bool* ok)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) {
        uint8_t c = p[i];
        unsigned d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else {
            *ok = false;
            return 0;
        }
        v = v * 16 + d;
    }
    return v;
}

bool ends_with(const char* s, uint64_t n, const char* tail)
{
    uint64_t t = 0;
    while (tail[t])
        t++;
    if (n < t)
        return false;
    for (uint64_t i = 0; i < t; i++)
        if (s[n - t + i] != tail[i])
            return false;
    return true;
}

// Walks the archive: 110-byte headers ("070701", thirteen 8-digit hex
// fields), the name (NUL-terminated, padded to 4 with the header), the data
// (padded to 4), up to "TRAILER!!!". Loads every "*.ko" in archive order.
const char* load_archive(const uint8_t* a, uint64_t size, const char* cmdline)
{
    uint64_t off = 0;
    int loaded = 0;
    for (;;) {
        if (size - off < 110)
            return "module archive truncated";
        const uint8_t* h = a + off;
        static const char magic[] = "070701";
        for (int i = 0; i < 6; i++)
            if (h[i] != uint8_t(magic[i]))
                return "module archive damaged";
        bool ok = true;
        uint64_t filesize = hex_field(h + 6 + 6 * 8, &ok);
        uint64_t namesize = hex_field(h + 6 + 11 * 8, &ok);
        if (!ok || !namesize || namesize > size - off - 110)
            return "module archive damaged";
        const char* name = reinterpret_cast<const char*>(h + 110);
        if (name[namesize - 1])
            return "module archive damaged";
        uint64_t data = (off + 110 + namesize + 3) & ~3ull;
        if (data > size || filesize > size - data)
            return "module archive damaged";
        if (ends_with(name, namesize - 1, "TRAILER!!!"))
            break;
        if (ends_with(name, namesize - 1, ".ko")) {
            kv("module_file", "%s size=%lu", name, filesize);
            if (load(a + data, filesize, cmdline))
                return "module load refused";
            loaded++;
        }
        off = (data + filesize + 3) & ~3ull;
    }
    return loaded ? nullptr : "no module files in the archive";
}

}  // namespace

// Its init printed on load; the exit runs here and the module goes away.
const char* hookee_run()
{
    module_slot* s = find("hookee_plain");
    if (!s)
        return "hookee_plain not loaded";
    if (!s->image.record->exit)
        return "hookee_plain has no exit";
    s->image.record->state = MODULE_STATE_GOING;
    s->image.record->exit();
    s->live = false;
    kmod::env e = loader_env();
    kmod::release(e, &s->image);
    kv("module_unloaded", "hookee_plain");
    return nullptr;
}

// The device the init made: registered, with its operations reachable;
// one frame through its transmit shows in its per-CPU statistics.
const char* dummy_run()
{
    if (!find("dummy"))
        return "dummy not loaded";
    net_device* dev = netdev_by_name("dummy0");
    if (!dev)
        return "dummy0 not registered";
    const net_device_ops* ops = dev->netdev_ops;
    if (!ops || !ops->ndo_start_xmit || !ops->ndo_get_stats64 || !dev->lstats)
        return "dummy0 incomplete";
    kv("dummy_dev", "%s features=0x%lx flags=0x%x addr0=0x%02x", dev->name, (unsigned long)dev->features, dev->flags,
       dev->dev_addr[0]);
    static const unsigned lengths[] = {60, 1514};
    for (unsigned len : lengths) {
        sk_buff* skb = __netdev_alloc_skb(dev, len, 0);
        if (!skb)
            return "no buffer for dummy0";
        skb_put(skb, len);
        if (ops->ndo_start_xmit(skb, dev) != NETDEV_TX_OK)
            return "dummy0 refused a frame";
    }
    rtnl_link_stats64 st{};
    ops->ndo_get_stats64(dev, &st);
    kv("dummy_stats", "%s tx_packets=%lu tx_bytes=%lu", dev->name, (unsigned long)st.tx_packets,
       (unsigned long)st.tx_bytes);
    return nullptr;
}

}  // namespace mk

extern "C" const char* tk_variant_run(uint64_t page, const char* cmdline)
{
    using namespace mk;
    kv("variant", "modules");
    if (!area_init())
        return "module area not mapped";
    auto rd32 = [page](uint32_t off) { return *reinterpret_cast<const volatile uint32_t*>(page + off); };
    uint64_t ramdisk = (uint64_t(rd32(0xc0)) << 32) | rd32(0x218);
    uint64_t ramdisk_size = (uint64_t(rd32(0xc4)) << 32) | rd32(0x21c);
    if (!ramdisk || !ramdisk_size)
        return "no module archive";
    const char* why = load_archive(reinterpret_cast<const uint8_t*>(ramdisk), ramdisk_size, cmdline);
    if (!why)
        why = hookee_run();
    if (!why)
        why = dummy_run();
    if (!why)
        why = ne2k_run(cmdline);
    kv("unpatched_calls", "%lu", mk_unpatched_calls);
    if (!why && mk_unpatched_calls)
        why = "a module call reached an unpatched site";
    if (!why && !irq_lines_balanced())
        why = "interrupt line left disabled";
    if (!why)
        why = first_violation();
    return why;
}
