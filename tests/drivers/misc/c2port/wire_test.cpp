// The C2 wire protocol of module "core" as the simulated target sees it:
// frame encodings and bit order, the WAIT, InBusy and OutReady limits with
// their errors, nothing sent after a refused command, errors of the last
// polls passed up, interrupts off in every clock-low phase, the reset pulse
// and the programming-enable wait.
#include <gtest/gtest.h>

#include "tests/drivers/misc/c2port/c2_fixture.h"

namespace {

using c2_wire = c2port_test;
using c2sim::frame_kind;

std::vector<int> bits_of(std::initializer_list<int> ins, unsigned value, int n)
{
    std::vector<int> v(ins);
    for (int i = 0; i < n; ++i)
        v.push_back((value >> i) & 1);
    return v;
}

size_t count_kind(const std::vector<c2sim::frame>& f, size_t from, frame_kind k)
{
    size_t n = 0;
    for (size_t i = from; i < f.size(); ++i)
        n += f[i].kind == k;
    return n;
}

TEST_P(c2_wire, frames_carry_their_fields_least_significant_bit_first)
{
    c2_board& b = board(64, 8);
    c2port_device* p = add(b, "board0");
    ASSERT_EQ(store(p, "access", "1"), 1);
    b.clear();

    std::string id;
    ASSERT_EQ(show(p, "dev_id", &id), 3);
    EXPECT_EQ(id, "22\n");  // 0x16
    const auto& f = b.sim.frames;
    ASSERT_EQ(f.size(), 2u);
    // Address write: INS 11b, then the address 0x00.
    EXPECT_EQ(f[0].kind, frame_kind::address_write);
    EXPECT_EQ(f[0].host_bits, bits_of({1, 1}, 0x00, 8));
    EXPECT_TRUE(f[0].stopped);
    // Data read: INS 00b and LENGTH 00b from the host; the byte from the target.
    EXPECT_EQ(f[1].kind, frame_kind::data_read);
    EXPECT_EQ(f[1].host_bits, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(f[1].value, 0x16);
    EXPECT_EQ(f[1].wait_strobes, 2u);  // one not ready, then ready
    EXPECT_TRUE(f[1].stopped);

    // A flash command: FPDAT 0xb4 goes out as 0,0,1,0,1,1,0,1; the command
    // byte in a data write (INS 01b sent 1 then 0, LENGTH 00b); the polls are
    // address reads (INS 10b sent 0 then 1).
    ASSERT_EQ(store(p, "flash_access", "1"), 1);
    b.clear();
    ASSERT_EQ(store(p, "flash_erase", "1"), 1);
    ASSERT_GE(f.size(), 3u);
    EXPECT_EQ(f[0].kind, frame_kind::address_write);
    EXPECT_EQ(f[0].host_bits, (std::vector<int>{1, 1, 0, 0, 1, 0, 1, 1, 0, 1}));
    EXPECT_EQ(f[1].kind, frame_kind::data_write);
    EXPECT_EQ(f[1].host_bits, bits_of({1, 0, 0, 0}, 0x03, 8));
    EXPECT_EQ(f[2].kind, frame_kind::address_read);
    EXPECT_EQ(f[2].host_bits, (std::vector<int>{0, 1}));
    // The erase key follows, each byte least significant bit first.
    std::vector<uint8_t> written;
    for (const auto& fr : f)
        if (fr.kind == frame_kind::data_write)
            written.push_back(fr.value);
    EXPECT_EQ(written, (std::vector<uint8_t>{0x03, 0xde, 0xad, 0xa5}));
    EXPECT_EQ(b.sim.erases, 1u);
}

TEST_P(c2_wire, a_target_that_never_gets_ready_fails_after_twenty_wait_strobes)
{
    c2_board& b = board(64, 8);
    c2port_device* p = add(b, "board0");
    ASSERT_EQ(store(p, "access", "1"), 1);
    b.sim.k.wait_never = true;

    // Data read (register read): -5, no STOP, nothing after it.
    b.clear();
    EXPECT_EQ(show(p, "rev_id"), -5);
    ASSERT_EQ(b.sim.frames.size(), 2u);
    EXPECT_EQ(b.sim.frames[1].kind, frame_kind::data_read);
    EXPECT_EQ(b.sim.frames[1].wait_strobes, 20u);
    EXPECT_FALSE(b.sim.frames[1].stopped);
    EXPECT_EQ(error_lines(), (std::vector<std::string>{"c2port c2port0: cannot read from board0\n"}));

    // Data write (programming enable): the same, and programming stays off.
    b.sim.k.wait_never = false;
    ASSERT_EQ(store(p, "reset", "1"), 1);  // the target drops the abandoned frame
    b.sim.k.wait_never = true;
    b.clear();
    ksim::clear_log();
    EXPECT_EQ(store(p, "flash_access", "1"), -5);
    ASSERT_EQ(b.sim.frames.size(), 2u);
    EXPECT_EQ(b.sim.frames[1].kind, frame_kind::data_write);
    EXPECT_EQ(b.sim.frames[1].value, 0x02);
    EXPECT_EQ(b.sim.frames[1].wait_strobes, 20u);
    EXPECT_FALSE(b.sim.frames[1].stopped);
    EXPECT_EQ(error_lines(), (std::vector<std::string>{"c2port c2port0: cannot enable board0 flash programming\n"}));
    std::string fa;
    show(p, "flash_access", &fa);
    EXPECT_EQ(fa, "0\n");
    b.sim.k.wait_never = false;
    ASSERT_EQ(store(p, "reset", "1"), 1);

    // A byte of the erase key (the command itself was taken): the erase
    // fails there and sends nothing more.
    ASSERT_EQ(store(p, "flash_access", "1"), 1);
    b.sim.k.wait_never_on_write = 0xad;
    b.clear();
    ksim::clear_log();
    EXPECT_EQ(store(p, "flash_erase", "1"), -5);
    ASSERT_FALSE(b.sim.frames.empty());
    EXPECT_EQ(b.sim.frames.back().kind, frame_kind::data_write);
    EXPECT_EQ(b.sim.frames.back().value, 0xad);
    EXPECT_EQ(b.sim.frames.back().wait_strobes, 20u);
    EXPECT_FALSE(b.sim.frames.back().stopped);
    EXPECT_EQ(b.sim.erases, 0u);
    EXPECT_EQ(error_lines(), (std::vector<std::string>{"c2port c2port0: cannot erase board0 flash\n"}));
    b.sim.k.wait_never_on_write = -1;
    ASSERT_EQ(store(p, "reset", "1"), 1);
}

struct poll_case {
    const char* name;
    void (*fault)(c2sim::knobs&);
    size_t address_reads;
};

TEST_P(c2_wire, polls_give_up_after_their_limits)
{
    const poll_case cases[] = {
        {"InBusy stuck", [](c2sim::knobs& k) { k.in_busy_stuck = true; }, 20},
        {"OutReady never", [](c2sim::knobs& k) { k.out_ready_never = true; }, 2 + 10000},  // InBusy shows once
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c2_board& b = board(64, 8);
        c2port_device* p = add(b, "board0");
        enable(p);
        c.fault(b.sim.k);
        b.clear();
        ksim::clear_log();
        EXPECT_EQ(store(p, "flash_erase", "1"), -5);
        const auto& f = b.sim.frames;
        // FPDAT, the command, then only the polls' address reads.
        ASSERT_GE(f.size(), 2u);
        EXPECT_EQ(f[1].kind, frame_kind::data_write);
        EXPECT_EQ(count_kind(f, 2, frame_kind::address_read), c.address_reads);
        EXPECT_EQ(f.size(), 2 + c.address_reads);
        EXPECT_EQ(error_lines(), (std::vector<std::string>{"c2port c2port0: cannot erase board0 flash\n"}));
        remove(p);
    }
}

TEST_P(c2_wire, a_refused_command_fails_with_busy_and_sends_nothing_more)
{
    struct op {
        const char* name;
        ssize_t (*run)(c2port_device*);
        const char* message;
    };
    const op ops[] = {
        {"erase", [](c2port_device* p) { return store(p, "flash_erase", "1"); }, "cannot erase board0 flash\n"},
        {"read", [](c2port_device* p) { return read_flash(p, 0, 16); }, "cannot read board0 flash\n"},
        {"write", [](c2port_device* p) { return write_flash(p, 0, std::vector<uint8_t>(16, 0)); },
         "cannot write board0 flash\n"},
    };
    c2_board& b = board(64, 8);
    c2port_device* p = add(b, "board0");
    enable(p);
    b.sim.k.command_status = 0x00;
    for (const auto& o : ops) {
        SCOPED_TRACE(o.name);
        b.clear();
        ksim::clear_log();
        EXPECT_EQ(o.run(p), -16);
        const auto& f = b.sim.frames;
        ASSERT_FALSE(f.empty());
        // The last frame is the data read of the refusing answer.
        EXPECT_EQ(f.back().kind, frame_kind::data_read);
        EXPECT_EQ(f.back().value, 0x00);
        EXPECT_TRUE(f.back().stopped);
        EXPECT_EQ(count_kind(f, 0, frame_kind::data_read), 1u);
        EXPECT_EQ(error_lines(), (std::vector<std::string>{std::string("c2port c2port0: ") + o.message}));
    }
}

// An erase or block write whose target never reports the end of the work
// fails instead of reporting success.
TEST_P(c2_wire, a_failing_last_poll_fails_the_operation)
{
    c2_board& b = board(64, 8);
    c2port_device* p = add(b, "board0");
    enable(p);
    b.sim.k.finish_never = true;
    ksim::clear_log();
    EXPECT_EQ(store(p, "flash_erase", "1"), -5);
    EXPECT_EQ(b.sim.erases, 1u);  // the work was done, its end never seen
    EXPECT_EQ(write_flash(p, 0, std::vector<uint8_t>(8, 0x5a)), -5);
    EXPECT_EQ(error_lines(), (std::vector<std::string>{"c2port c2port0: cannot erase board0 flash\n",
                                                        "c2port c2port0: cannot write board0 flash\n"}));
}

TEST_P(c2_wire, every_clock_low_phase_runs_with_interrupts_off)
{
    c2_board& b = board(64, 8);
    c2port_device* p = add(b, "board0");
    enable(p);
    ASSERT_EQ(store(p, "flash_erase", "1"), 1);
    ASSERT_EQ(write_flash(p, 0, std::vector<uint8_t>(32, 0x12)), 32);
    ASSERT_EQ(read_flash(p, 0, 32), 32);
    // The target checks every low phase (violations are checked at the end
    // of each test); here, that it saw many and how interrupts were switched.
    EXPECT_GT(b.sim.strobes, 1000u);
    EXPECT_GE(b.sim.shortest_low_us, 1u);
    EXPECT_LT(b.sim.longest_low_us, 20u);
    auto irq = ksim::cpu::irq_ops();
    if (patched()) {  // the processor's own cli/sti
        EXPECT_EQ(irq.paravirt_entry, 0u);
        EXPECT_EQ(irq.trapped, 2 * b.sim.strobes);
    } else {  // the paravirtual calls as built
        EXPECT_EQ(irq.trapped, 0u);
        EXPECT_EQ(irq.paravirt_entry, 2 * b.sim.strobes);
    }
    EXPECT_EQ(irq.paravirt_direct, 0u);
    EXPECT_FALSE(ksim::cpu::irqs_disabled());
}

TEST_P(c2_wire, reset_pulse_and_programming_enable_keep_their_times)
{
    c2_board& b = board(64, 8);
    c2port_device* p = add(b, "board0");
    ASSERT_EQ(store(p, "access", "1"), 1);
    ASSERT_EQ(store(p, "reset", "1"), 1);
    EXPECT_EQ(b.sim.resets, 1u);
    EXPECT_GE(b.sim.longest_low_us, 25u);

    uint64_t t0 = ksim::virtual_us();
    ASSERT_EQ(store(p, "flash_access", "1"), 1);
    EXPECT_TRUE(b.sim.programming_enabled());
    EXPECT_GE(ksim::virtual_us() - t0, 25000u);
    // A command right away is accepted (the target flags one within 25 ms).
    EXPECT_EQ(store(p, "flash_erase", "1"), 1);

    // The reset pulse ends programming on both sides.
    ASSERT_EQ(store(p, "reset", "1"), 1);
    EXPECT_FALSE(b.sim.programming_enabled());
    std::string fa;
    show(p, "flash_access", &fa);
    EXPECT_EQ(fa, "0\n");
    EXPECT_EQ(store(p, "flash_erase", "1"), -16);
}

KSIM_BOTH_SITE_MODES(c2_wire);

}  // namespace
