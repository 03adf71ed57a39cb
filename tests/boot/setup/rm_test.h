// Shared fixture of the real-mode setup's host tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "boot/setup/setup.h"
#include "standins/fakebios/fakebios.h"
#include "tests/support/fatal_stop.h"

struct RmTest : ::testing::Test {
    fakebios::Machine* m = nullptr;

    void SetUp() override
    {
        fakebios::reset();
        m = &fakebios::machine();
        RMS.io = {rm_inb, rm_outb, rm_outw};
        load_header();
        rm_heap_end = 0xfe00; // as rm_main leaves it for QEMU's loader
    }
    void TearDown() override
    {
        EXPECT_EQ(m->off_outside, 0u) << "a BIOS buffer outside the setup segment";
    }

    // The page's header copy, as rm_main's step 2 makes it.
    void load_header() { std::memcpy(&RMS.bp.hdr, m->ds_ptr(RM_HDR_OFF), sizeof(setup_header)); }
    setup_header* image_hdr() { return reinterpret_cast<setup_header*>(m->ds_ptr(RM_HDR_OFF)); }
    boot_params& bp() { return RMS.bp; }

    std::string uart_out(uint16_t base) const { return m->tx.count(base) ? m->tx.at(base) : ""; }
};

// Runs `f` and reports whether the setup halted.
template <typename F>
bool halts(F f)
{
    return fatal_stop_of(f).has_value();
}
