// The module-running variant's part of the test kernel: after the usual
// report it takes the module files from the initrd (a "newc" archive),
// loads each in ring 0 at its place in the module area, and runs "dummy"
// and "hookee_plain" as smoke tests and "8390" with the NE2000 board
// driver. Every step reports "TK <key>: ..." lines; a failure comes back
// as the reason for "TK FAIL".
#include <kavro/netdev_pcpu.h>
#include <kavro/netdevice.h>

#include "tests/kernel/modules/archive.h"
#include "tests/kernel/modules/mk.h"
#include "tests/kernel/tk.h"

extern "C" {
extern volatile uint64_t mk_unpatched_calls;
}

namespace mk {

namespace {

struct archive_run {
    const char* cmdline;
    int loaded;
};

const char* load_member(void* ctx, const char* name, const uint8_t* data, uint64_t size)
{
    auto* run = static_cast<archive_run*>(ctx);
    kv("module_file", "%s size=%lu", name, size);
    if (load(data, size, run->cmdline))
        return "module load refused";
    run->loaded++;
    return nullptr;
}

// Loads every "*.ko" of the archive in archive order.
const char* load_archive(const uint8_t* a, uint64_t size, const char* cmdline)
{
    archive_run run{cmdline, 0};
    if (const char* why = walk_archive(a, size, &run, load_member))
        return why;
    return run.loaded ? nullptr : "no module files in the archive";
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
