// The simulated C2 target on its own: a hand-written host drives the pins,
// so the frame decoder, the registers, the programming engine and the
// target's checks are tested independently of module "core".
#include <gtest/gtest.h>

#include "standins/c2target/c2target.h"

namespace {

// A host that clocks frames by hand, with its own time and interrupt flag.
struct hand_host {
    // Time moves only when a strobe or a test adds to it, so every run has the same timing.
    // enables counts how often interrupts were switched back on, which lets the target notice an
    // enable that irqs_off alone would not show.
    uint64_t us = 0, enables = 0;
    bool irqs_off = false;
    c2sim::target t;

    static uint64_t now(void* c) { return static_cast<hand_host*>(c)->us; }
    static bool off(void* c) { return static_cast<hand_host*>(c)->irqs_off; }
    static uint64_t en(void* c) { return static_cast<hand_host*>(c)->enables; }

    // The target gets this as the context of its callbacks, so a host must stay where it was
    // constructed. Both clock callbacks read the same us. t is the last member, so the values
    // behind the callbacks are initialised before it.
    explicit hand_host(unsigned flash = 256) : t(flash, {this, now, now, off, en})
    {
        // The clock goes high before the lines are switched on, because switching them on with the
        // clock low is itself a violation.
        t.set_ck(1);
        t.set_access(true);
    }
    // One clock pulse, with interrupts off for the whole low phase. The default of 1 us is
    // accepted, 0 is flagged as too short and 25 resets the target. enables goes up only after the
    // clock is high again, since a change during the low phase counts as a violation.
    void strobe(uint64_t low = 1)
    {
        irqs_off = true;
        t.set_ck(0);
        us += low;
        t.set_ck(1);
        irqs_off = false;
        ++enables;
        us += 1;
    }
    void send(unsigned v, int n)
    {
        t.set_dir(0);
        // Least significant bit first, with the data line set before each pulse: send(2, 2) puts
        // out 0 and then 1.
        for (int i = 0; i < n; ++i) {
            t.set_d((v >> i) & 1);
            strobe();
        }
    }
    unsigned receive(int n)
    {
        // The host lets go of the line before the first pulse, because the target starts driving
        // on that pulse. Each bit is read after the clock has risen, and the first one read
        // becomes bit 0.
        t.set_dir(1);
        unsigned v = 0;
        for (int i = 0; i < n; ++i) {
            strobe();
            v |= unsigned(t.get_d()) << i;
        }
        return v;
    }
    bool wait()
    {
        t.set_dir(1);
        // The target holds off with zeros and ends the wait with a one. The limit of 20 pulses
        // turns a target that never answers into a failed check instead of a hang.
        for (int i = 0; i < 20; ++i) {
            strobe();
            if (t.get_d())
                return true;
        }
        return false;
    }
    void stop()
    {
        // The line must be released before this pulse: a STOP while the host still drives is a
        // violation.
        t.set_dir(1);
        strobe();
    }
    void address_write(uint8_t a)
    {
        // A START pulse with the line released, a two-bit instruction, eight address bits and a
        // STOP make 12 pulses in all.
        t.set_dir(1);
        strobe();
        send(3, 2);
        send(a, 8);
        stop();
    }
    uint8_t address_read()
    {
        t.set_dir(1);
        strobe();
        send(2, 2);
        uint8_t v = static_cast<uint8_t>(receive(8));
        stop();
        return v;
    }
    int data_read()
    {
        t.set_dir(1);
        strobe();
        // Two instruction bits and two length bits, all zero: a read of one byte. In a read the
        // wait comes before the data, while data_write waits after it.
        send(0, 4);
        if (!wait())
            return -1;
        // A byte is 0 to 255, so the -1 returned on a timeout cannot be mistaken for data.
        int v = static_cast<int>(receive(8));
        stop();
        return v;
    }
    bool data_write(uint8_t v)
    {
        t.set_dir(1);
        strobe();
        send(1, 4);
        send(v, 8);
        if (!wait())
            return false;
        stop();
        return true;
    }
    // FPDAT write followed by the polls the protocol asks for.
    void fpdat(uint8_t v)
    {
        // ASSERT returns only from this helper, so the calling test carries on after a failure.
        // Bit 0x02 of the status stays set while the target has yet to take the byte, and the next
        // byte must wait for it to clear.
        ASSERT_TRUE(data_write(v));
        while (address_read() & 0x02) {
        }
    }
    int answer()
    {
        // Bit 0x01 of the status says an answer is ready. Neither the polling nor the read changes
        // the selected register, so 0xb4 must have been selected beforehand.
        for (int i = 0; i < 100; ++i)
            if (address_read() & 0x01)
                return data_read();
        return -1;
    }
    void enable_programming()
    {
        // Programming is enabled by writing 0x02 and then 0x01 to register 0x02, in that order.
        // Selecting 0xb4 at the end leaves the host ready for fpdat and answer.
        address_write(0x02);
        ASSERT_TRUE(data_write(0x02));
        ASSERT_TRUE(data_write(0x01));
        // 25000 us is the 25 ms the target wants between enabling and the first flash command.
        us += 25000;
        address_write(0xb4);
    }
};

TEST(c2target, decodes_frames_and_answers_register_reads)
{
    hand_host h;
    h.address_write(0xb4);
    EXPECT_EQ(h.t.address_register(), 0xb4);
    ASSERT_EQ(h.t.frames.size(), 1u);
    EXPECT_EQ(h.t.frames[0].kind, c2sim::frame_kind::address_write);
    // The instruction 3 gives 1, 1; then 0xb4, binary 10110100, follows from its lowest bit: 0, 0,
    // 1, 0, 1, 1, 0, 1. The START and STOP pulses are not in the list.
    EXPECT_EQ(h.t.frames[0].host_bits, (std::vector<int>{1, 1, 0, 0, 1, 0, 1, 1, 0, 1}));
    EXPECT_TRUE(h.t.frames[0].stopped);

    h.address_write(0x00);
    EXPECT_EQ(h.data_read(), 0x16);
    h.address_write(0x01);
    // With 5 set here the frame records 6 wait pulses, well within the 20 that wait() allows.
    h.t.k.wait_strobes = 5;
    EXPECT_EQ(h.data_read(), 0x02);
    EXPECT_EQ(h.t.frames.back().wait_strobes, 6u);
    EXPECT_EQ(h.address_read(), 0x00);  // nothing busy, nothing ready
    EXPECT_TRUE(h.t.violations.empty()) << h.t.violations.front();
}

TEST(c2target, programs_flash_through_fpdat)
{
    hand_host h(256);
    h.enable_programming();
    EXPECT_TRUE(h.t.programming_enabled());
    h.fpdat(0x07);  // block write of 4 bytes at 0x10
    EXPECT_EQ(h.answer(), 0x0d);
    // The address goes high byte first, so 0x00, 0x10 means 0x0010, followed by the length. The
    // command, this header and the data are each acknowledged with 0x0d.
    h.fpdat(0x00);
    h.fpdat(0x10);
    h.fpdat(4);
    EXPECT_EQ(h.answer(), 0x0d);
    for (uint8_t b : {0x0f, 0xf0, 0x3c, 0xff})
        h.fpdat(b);
    EXPECT_EQ(h.answer(), 0x0d);  // done
    h.fpdat(0x07);                // programming only clears bits
    EXPECT_EQ(h.answer(), 0x0d);
    for (uint8_t b : {0x00, 0x10, 1})
        h.fpdat(b);
    EXPECT_EQ(h.answer(), 0x0d);
    h.fpdat(0xf1);
    EXPECT_EQ(h.answer(), 0x0d);
    // 0x0f was already there and 0xf1 was written over it: 0x0f & 0xf1 = 0x01. The neighbour at
    // 0x11 keeps its first value because the second write had length 1.
    EXPECT_EQ(h.t.flash[0x10], 0x01);
    EXPECT_EQ(h.t.flash[0x11], 0xf0);

    h.fpdat(0x06);  // block read back
    EXPECT_EQ(h.answer(), 0x0d);
    for (uint8_t b : {0x00, 0x10, 3})
        h.fpdat(b);
    EXPECT_EQ(h.answer(), 0x0d);
    EXPECT_EQ(h.answer(), 0x01);
    EXPECT_EQ(h.answer(), 0xf0);
    EXPECT_EQ(h.answer(), 0x3c);

    h.fpdat(0x06);  // past the end: refused
    EXPECT_EQ(h.answer(), 0x0d);
    // Two bytes from 0x00ff would reach 0x100, one beyond the last byte of the 256-byte flash. The
    // answer is 0x00 in place of 0x0d.
    for (uint8_t b : {0x00, 0xff, 2})
        h.fpdat(b);
    EXPECT_EQ(h.answer(), 0x00);

    h.fpdat(0x03);  // erase needs the whole key
    EXPECT_EQ(h.answer(), 0x0d);
    // The last key byte is off by one bit, so nothing is erased, and the target still accepts the
    // next command.
    for (uint8_t b : {0xde, 0xad, 0xa4})
        h.fpdat(b);
    EXPECT_EQ(h.t.erases, 0u);
    h.fpdat(0x03);
    EXPECT_EQ(h.answer(), 0x0d);
    for (uint8_t b : {0xde, 0xad, 0xa5})
        h.fpdat(b);
    EXPECT_EQ(h.answer(), 0x0d);
    EXPECT_EQ(h.t.erases, 1u);
    EXPECT_EQ(h.t.flash, std::vector<uint8_t>(256, 0xff));
    EXPECT_TRUE(h.t.violations.empty()) << h.t.violations.front();
}

TEST(c2target, commands_need_programming_enabled_and_settled)
{
    hand_host h;
    h.address_write(0xb4);
    h.fpdat(0x03);
    EXPECT_EQ(h.answer(), 0x00);  // not enabled
    h.address_write(0x02);
    // The 0x01 comes before any 0x02 and has no effect. The 0x02 after it starts the sequence, so
    // a single further 0x01 completes it.
    ASSERT_TRUE(h.data_write(0x01));  // out of order
    ASSERT_TRUE(h.data_write(0x02));
    EXPECT_FALSE(h.t.programming_enabled());
    ASSERT_TRUE(h.data_write(0x01));
    EXPECT_TRUE(h.t.programming_enabled());
    h.address_write(0xb4);
    // Only the few microseconds of the strobes have passed since enabling, far short of 25 ms, so
    // the command is refused and also recorded as a violation.
    h.fpdat(0x03);  // too early
    EXPECT_EQ(h.answer(), 0x00);
    EXPECT_EQ(h.t.violations, (std::vector<std::string>{"flash command within 25 ms of enabling programming"}));

    // A long clock-low phase resets the target: programming is off again.
    h.strobe(25);
    EXPECT_EQ(h.t.resets, 1u);
    EXPECT_FALSE(h.t.programming_enabled());
}

TEST(c2target, flags_what_the_host_does_wrong)
{
    struct wrong {
        const char* name;
        void (*act)(hand_host& h);
        const char* violation;
    };
    const wrong cases[] = {
        {"START with C2D driven", [](hand_host& h) { h.t.set_dir(0); h.strobe(); }, "START with C2D driven by the host"},
        {"both drive C2D",
         [](hand_host& h) {
             h.t.set_dir(1);
             h.strobe();
             h.send(2, 2);
             h.strobe();  // the target drives the first status bit...
             h.t.set_dir(0);  // ...and the host takes the line
         },
         "host and target drive C2D together"},
        {"interrupts on in a low phase",
         [](hand_host& h) {
             // Drives the clock directly because strobe() would switch interrupts off first.
             h.t.set_ck(0);
             h.us += 1;
             h.t.set_ck(1);
         },
         "interrupts enabled during a clock-low phase"},
        {"enable inside a low phase",
         [](hand_host& h) {
             // irqs_off stays true throughout and only the count moves, so this case passes only
             // if the target compares enables across the low phase.
             h.irqs_off = true;
             h.t.set_ck(0);
             ++h.enables;
             h.us += 1;
             h.t.set_ck(1);
         },
         "interrupts enabled during a clock-low phase"},
        {"short low phase", [](hand_host& h) { h.strobe(0); }, "clock low phase shorter than 1 us"},
        {"read of an undriven line", [](hand_host& h) { h.t.set_dir(1); h.t.get_d(); }, "C2D read while nobody drives it"},
        {"pulse with the lines off",
         [](hand_host& h) {
             h.t.set_access(false);
             h.t.set_ck(0);
         },
         "clock pulsed while the port's lines are off"},
        {"lines on with the clock low",
         [](hand_host& h) {
             h.t.set_access(false);
             h.t.set_ck(0);
             // Pulling the clock low with the lines off is a violation of its own. It is cleared
             // so that the first entry is the one this case is about.
             h.t.violations.clear();
             h.t.set_access(true);
         },
         "lines switched on with the clock low"},
        {"STOP with C2D driven",
         [](hand_host& h) {
             h.t.set_dir(1);
             h.strobe();
             h.send(3, 2);
             h.send(0, 8);
             // send() leaves the host driving the line. stop() would have released it first, so
             // the bare strobe makes the faulty STOP.
             h.strobe();  // the host still drives
         },
         "STOP with C2D driven by the host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh target for each row keeps one case's violations out of the next. Only the first
        // violation is compared, as one mistake may lead to others.
        hand_host h;
        c.act(h);
        ASSERT_FALSE(h.t.violations.empty());
        EXPECT_EQ(h.t.violations.front(), c.violation);
    }
}

}  // namespace
