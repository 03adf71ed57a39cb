// The board stand-in for module "8390" (see board.h).
#include "board.h"

#include <cstring>

#include <kavro/etherdevice.h>

namespace board8390 {

// The first byte 0x02 marks a locally administered unicast address. make() gives it to the device,
// frame() uses it as the default destination, and the tests expect these six bytes in the chip's
// address registers.
const uint8_t mac[6] = {0x02, 0x00, 0x86, 0x1a, 0x2b, 0x3c};

namespace {

// The board's record lives in the extra private bytes behind ei_device.
board* of(struct net_device* dev)
{
    // Copied bytewise because the bytes behind ei_device need not be aligned for a pointer. make()
    // must have stored the pointer first; a device allocated with no extra bytes has none to
    // fetch.
    board* b;
    std::memcpy(&b, static_cast<char*>(netdev_priv(dev)) + sizeof(struct ei_device), sizeof b);
    return b;
}

void cb_reset(struct net_device* dev)
{
    board* b = of(dev);
    // The lock state and disable depth are sampled for the tests to check later. The chip's fields
    // are then set directly, not through the ports, so a reset does no port access of its own that
    // the lock check would see.
    b->resets++;
    b->reset_under_lock = b->ei->page_lock.locked != 0;
    b->irq_depth_at_reset = ksim::irq::depth(irq);
    b->chip.cr = 0x21;
    b->chip.isr |= ns8390::isr_reset;
}

void cb_get_hdr(struct net_device* dev, struct e8390_pkt_hdr* hdr, int ring_page)
{
    // Ring pages are 256 bytes, so page 0x4c begins at byte 0x4c00 of the chip's memory.
    std::memcpy(hdr, &of(dev)->chip.mem[static_cast<unsigned>(ring_page) * 256], sizeof *hdr);
}

void cb_block_output(struct net_device* dev, int count, const unsigned char* buf, int start_page)
{
    board* b = of(dev);
    // Sampled before the copy, so a test can tell whether the chip's interrupts were masked and
    // irqlock was set while the frame was being loaded.
    b->imr_at_output = b->chip.imr;
    b->irqlock_at_output = b->ei->irqlock;
    std::memcpy(&b->chip.mem[static_cast<unsigned>(start_page) * 256], buf, static_cast<size_t>(count));
}

// Copies out of the ring, wrapping from the stop page to the start page.
void cb_block_input(struct net_device* dev, int count, struct sk_buff* skb, int ring_offset)
{
    board* b = of(dev);
    unsigned at = static_cast<unsigned>(ring_offset);
    for (int i = 0; i < count; ++i) {
        // The stop page is exclusive. With the fixture's pages the byte after 0x7fff comes from
        // 0x4c00, not 0x8000. Testing before each read also covers an offset that starts exactly
        // at the stop page.
        if (at >= b->ei->stop_page * 256u)
            at = b->ei->rx_start_page * 256u;
        skb->data[i] = b->chip.mem[at++];
    }
}

}  // namespace

std::string site_mode_name(const ::testing::TestParamInfo<ksim::site_mode>& p)
{
    // The result becomes part of a test's name, so it keeps to letters and underscores.
    return p.param == ksim::site_mode::patched ? "patched" : "as_built";
}

void fixture::SetUp()
{
    // Only the simulated kernel is prepared here. Loading is left to each test, because module
    // parameters are given at load time.
    ksim::reset({KSIM_MODULE_DIR, GetParam()});
}

void fixture::TearDown()
{
    // A test that frees its device itself must set dev to null, or it would be freed again here.
    // The lock check goes off first, so that chip accesses made while unregistering are not
    // recorded as violations.
    if (dev) {
        b.check_lock = false;
        unregister_netdev(dev);
        free_netdev(dev);
        ksim::irq::detach(irq);
        ksim::ports::detach(base);
    }
    if (ksim::loaded("ei_importer")) {
        EXPECT_EQ(ksim::unload("ei_importer"), 0);
    }
    if (ksim::loaded("8390")) {
        EXPECT_EQ(ksim::unload("8390"), 0);
    }
    // Counted after the device is freed and the modules are unloaded, so whatever is still live
    // has leaked.
    EXPECT_EQ(ksim::net::live_devices(), 0u);
    EXPECT_EQ(ksim::net::skbs().live, 0u);
    EXPECT_EQ(ksim::live_allocations(), 0u);
    auto v = ksim::violations();
    // The message is evaluated only when the expectation fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(v.empty()) << v.front();
    ksim::reset({KSIM_MODULE_DIR, GetParam()});
    b = board{};
}

void fixture::load(const std::string& params)
{
    ASSERT_EQ(ksim::load("8390", params), 0) << ksim::last_error();
    const kmod::image& m = *ksim::image_of("8390");
    // These addresses belong to this load of the module. After an unload, load() must run again
    // before lib is used.
    lib.alloc = reinterpret_cast<decltype(lib.alloc)>(kmod::symbol_address(m, "__alloc_ei_netdev"));
    lib.init = reinterpret_cast<decltype(lib.init)>(kmod::symbol_address(m, "NS8390_init"));
    lib.interrupt = reinterpret_cast<decltype(lib.interrupt)>(kmod::symbol_address(m, "ei_interrupt"));
    lib.poll = reinterpret_cast<decltype(lib.poll)>(kmod::symbol_address(m, "ei_poll"));
    lib.ops = reinterpret_cast<decltype(lib.ops)>(kmod::symbol_address(m, "ei_netdev_ops"));
    ASSERT_TRUE(lib.alloc && lib.init && lib.interrupt && lib.poll && lib.ops);
}

struct net_device* fixture::make(bool word16, bool bigendian)
{
    // The extra private bytes have room for just the board pointer that of() reads back.
    dev = lib.alloc(sizeof(board*));
    if (!dev)
        return nullptr;
    ei = static_cast<struct ei_device*>(netdev_priv(dev));
    b.dev = dev;
    b.ei = ei;
    board* self = &b;
    std::memcpy(static_cast<char*>(netdev_priv(dev)) + sizeof(struct ei_device), &self, sizeof self);
    ei->name = "sim8390";
    // The callbacks, page limits and bus settings must be in place before lib.init, which programs
    // the chip from them.
    ei->reset_8390 = cb_reset;
    ei->get_8390_hdr = cb_get_hdr;
    ei->block_output = cb_block_output;
    ei->block_input = cb_block_input;
    ei->word16 = word16;
    ei->bigendian = bigendian;
    ei->tx_start_page = tx_start;
    ei->rx_start_page = rx_start;
    ei->stop_page = stop;
    dev->base_addr = base;
    dev->irq = irq;
    eth_hw_addr_set(dev, mac);

    // Both hooks record a violation instead of stopping the access, so the test runs on and
    // TearDown reports it.
    ksim::ports::attach(base, 0x20,
                        {[this](unsigned off) {
                             if (b.check_lock && !ei->page_lock.locked)
                                 ksim::record_violation("chip read outside page_lock");
                             return b.chip.read(off);
                         },
                         [this](unsigned off, uint8_t v) {
                             if (b.check_lock && !ei->page_lock.locked)
                                 ksim::record_violation("chip write outside page_lock");
                             b.chip.write(off, v);
                         }});
    b.chip.irq_out = [](bool level) { ksim::irq::set_level(irq, level); };
    ksim::irq::attach(irq, lib.interrupt, dev);
    // The ports and interrupt line are attached by now, since initialisation writes to the chip
    // through them.
    lib.init(dev, 0);  // the board owns the chip while probing
    // An ASSERT would not compile here, because it needs a function that returns void.
    EXPECT_EQ(register_netdev(dev), 0);
    ksim::net::set_driver_name(dev, "sim8390");
    // Switched on last, since the initialisation above runs without page_lock. From here an access
    // without the lock fails the test in TearDown.
    b.check_lock = true;
    return dev;
}

void fixture::open()
{
    ASSERT_EQ(ksim::net::open(dev), 0);
}

void fixture::close()
{
    ASSERT_EQ(ksim::net::close(dev), 0);
}

std::vector<uint8_t> fixture::frame(size_t len, const uint8_t* dest, uint8_t seed)
{
    std::vector<uint8_t> f(len);
    // The header overwrites the first 14 bytes, so len must be at least 14. The payload steps by 7
    // modulo 256: with seed 1, byte 14 is 1 + 98 = 99.
    for (size_t i = 0; i < len; ++i)
        f[i] = static_cast<uint8_t>(seed + i * 7);
    std::memcpy(f.data(), dest, 6);
    std::memcpy(f.data() + 6, "\x02\x11\x22\x33\x44\x55", 6);
    f[12] = 0x08;
    f[13] = 0x00;
    return f;
}

std::vector<ns8390::access> fixture::writes() const
{
    std::vector<ns8390::access> w;
    for (const auto& a : b.chip.trace)
        if (a.write)
            w.push_back(a);
    return w;
}

bool fixture::logged(int level, const std::string& text) const
{
    // Level and whole text must both match, including any newline; logged_part() accepts a
    // fragment at any level.
    for (const auto& l : ksim::log())
        if (l.level == level && l.text == text)
            return true;
    return false;
}

bool fixture::logged_part(const std::string& part) const
{
    for (const auto& l : ksim::log())
        if (l.text.find(part) != std::string::npos)
            return true;
    return false;
}

}  // namespace board8390
