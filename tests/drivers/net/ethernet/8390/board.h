// The board stand-in for module "8390": a simulated NS8390 on ports
// 0x300-0x31f and interrupt line 9, with the four board callbacks over its
// 64 KiB of memory, and a device made through the library the way a board
// driver makes one.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/net/ethernet/8390/8390.h"
#include "standins/ksim/ksim.h"
#include "standins/ksim/ksim_net.h"
#include "standins/ksim/ksim_ports.h"
#include "standins/ns8390/ns8390.h"

namespace board8390 {

constexpr unsigned base = 0x300, irq = 9;
constexpr uint8_t tx_start = 0x40, rx_start = 0x4c, stop = 0x80;
extern const uint8_t mac[6];

struct board {
    ns8390::chip chip;
    struct net_device* dev = nullptr;
    struct ei_device* ei = nullptr;
    int resets = 0;
    bool reset_under_lock = false;
    int irq_depth_at_reset = 0;  // the line's disable depth when the reset began
    // What a frame being loaded saw: the chip's interrupt mask and irqlock.
    uint8_t imr_at_output = 0xff;
    bool irqlock_at_output = false;
    bool check_lock = false;  // every chip access must hold page_lock
};

// The library's exported calls, found in the loaded module.
struct library {
    struct net_device* (*alloc)(int);
    void (*init)(struct net_device*, int);
    irqreturn_t (*interrupt)(int, void*);
    void (*poll)(struct net_device*);
    const struct net_device_ops* ops;
};

class fixture : public ::testing::TestWithParam<ksim::site_mode> {
protected:
    void SetUp() override;
    void TearDown() override;

    // Loads the module with `params` and makes one device (probe: the
    // chip initialised stopped, then registered).
    void load(const std::string& params = "");
    struct net_device* make(bool word16 = true, bool bigendian = false);
    void open();
    void close();

    // A frame to `dest` of `len` bytes with a recognisable payload.
    static std::vector<uint8_t> frame(size_t len, const uint8_t* dest = mac, uint8_t seed = 1);
    std::vector<ns8390::access> writes() const;  // the trace without reads
    bool logged(int level, const std::string& text) const;
    bool logged_part(const std::string& part) const;

    library lib{};
    board b;
    struct net_device* dev = nullptr;
    struct ei_device* ei = nullptr;
};

std::string site_mode_name(const ::testing::TestParamInfo<ksim::site_mode>& p);

}  // namespace board8390

#define EI_BOTH_SITE_MODES(suite)                                                                    \
    INSTANTIATE_TEST_SUITE_P(sites, suite,                                                           \
                             ::testing::Values(ksim::site_mode::as_built, ksim::site_mode::patched), \
                             board8390::site_mode_name)
