// A20, the hand-over to protected mode, and the main sequence.
#include "rm_test.h"

using RmA20 = RmTest;

namespace {

size_t writes_to(const fakebios::Machine& m, uint16_t port)
{
    size_t n = 0;
    for (const auto& w : m.writes)
        if (w.port == port)
            n++;
    return n;
}

} // namespace

// The ways to open the gate are tried in a fixed order: probe, BIOS, keyboard controller, fast
// gate on port 0x92. Each row enables one of them and checks that the earlier ones were tried and
// the later ones left alone. When none works, the whole round is repeated 255 times before -1 is
// returned.
TEST_F(RmA20, Scenarios)
{
    using Kbc = fakebios::Machine::Kbc;
    struct {
        const char* what;
        bool already, bios, kbc_opens, fast;
        Kbc kbc;
        int result;
        size_t bios_calls;
        // An absent controller gets no command on port 0x64, yet the fast gate is still tried
        // after it.
        bool kbc_cmds, fast_write;
    } cases[] = {
        {"already on", true, false, false, false, Kbc::Normal, 0, 0, false, false},
        {"BIOS", false, true, false, false, Kbc::Normal, 0, 1, false, false},
        {"controller", false, false, true, false, Kbc::Normal, 0, 1, true, false},
        {"fast gate", false, false, false, true, Kbc::Normal, 0, 1, true, true},
        {"fast gate, no controller", false, false, false, true, Kbc::Absent, 0, 1, false, true},
        {"nothing works", false, false, false, false, Kbc::Normal, -1, 255, true, true},
        {"nothing, no controller", false, false, false, false, Kbc::Absent, -1, 255, false, true},
    };
    for (const auto& c : cases) {
        SetUp();
        m->a20 = c.already;
        m->a20_bios_works = c.bios;
        m->kbc_opens_a20 = c.kbc_opens;
        m->fast_gate_works = c.fast;
        m->kbc = c.kbc;
        // Known bytes at both ends of the four that the probe writes to, so a missing restore
        // shows up.
        m->mem[0x200] = 0x5a;
        m->mem[0x203] = 0xa5;
        EXPECT_EQ(rm_a20_enable(), c.result) << c.what;
        EXPECT_EQ(m->count_int(0x15, 0x2401), c.bios_calls) << c.what;
        EXPECT_EQ(writes_to(*m, 0x64) > 0, c.kbc_cmds) << c.what;
        EXPECT_EQ(writes_to(*m, 0x92) > 0, c.fast_write) << c.what;
        // One fast-gate write per round proves that the last method is reached in all 255 rounds.
        if (c.result == -1) {
            EXPECT_EQ(writes_to(*m, 0x92), 255u) << c.what;
        }
        if (c.already) {
            // One probe step: a single delay, nothing else.
            ASSERT_EQ(m->writes.size(), 1u) << c.what;
            EXPECT_EQ(m->writes[0].port, 0x80);
        }
        // The probe word is put back.
        EXPECT_EQ(m->mem[0x200], 0x5a) << c.what;
        EXPECT_EQ(m->mem[0x203], 0xa5) << c.what;
        TearDown();
    }
}

// Bit 0 of port 0x92 resets the machine and bit 1 opens A20. Starting from 0x01, the write must
// set bit 1 and also clear bit 0, which gives 0x02; writing back 0x03 would reboot.
TEST_F(RmA20, FastGateNeverResets)
{
    m->port92 = 0x01;
    m->fast_gate_works = true;
    m->kbc = fakebios::Machine::Kbc::Absent;
    EXPECT_EQ(rm_a20_enable(), 0);
    EXPECT_EQ(m->port92, 0x02);
}

// A controller that stays busy is polled 100000 times, with one delay write to port 0x80 per poll,
// so the wait is long but has an end.
TEST_F(RmA20, DrainGivesUpWhenNeverEmpty)
{
    m->kbc = fakebios::Machine::Kbc::Dead;
    EXPECT_EQ(rm_kbc_drain(), -1);
    EXPECT_EQ(writes_to(*m, 0x80), 100000u);
}

TEST_F(RmA20, DrainGivesUpWithoutController)
{
    // An absent controller is recognised after 32 polls, far sooner than the limit for a dead one.
    // That matters because enabling A20 may run into this in each of its rounds.
    m->kbc = fakebios::Machine::Kbc::Absent;
    EXPECT_EQ(rm_kbc_drain(), -1);
    size_t reads_delays = writes_to(*m, 0x80);
    EXPECT_EQ(reads_delays, 32u + 31u); // one delay per poll, one per byte discarded before giving up
}

using RmHandover = RmTest;

TEST_F(RmHandover, SwitchSequence)
{
    // With the gate already open, the A20 step adds nothing but a delay write, which the filter
    // below removes.
    m->a20 = true;
    // The real switch does not return. The fake throws at that point instead, so the state left
    // behind can be inspected.
    EXPECT_THROW(rm_enter_protected_mode(), fakebios::Switched);
    EXPECT_TRUE(m->cli);
    std::vector<std::pair<uint16_t, uint16_t>> w;
    for (const auto& x : m->writes)
        if (x.port != 0x80)
            w.push_back({x.port, x.value});
    std::vector<std::pair<uint16_t, uint16_t>> want = {{0x70, 0x80}, {0xf0, 0}, {0xf1, 0}, {0xa1, 0xff}, {0x21, 0xfb}};
    EXPECT_EQ(w, want);
    EXPECT_EQ(cpu_fake.idt_loads, 1u);
    // An IDT of size 0 at address 0: no handler is valid until the kernel loads its own table.
    EXPECT_EQ(cpu_fake.idt.size, 0);
    EXPECT_EQ(cpu_fake.idt.address, 0u);
    // The limit is the size less one: five descriptors of 8 bytes are 40 bytes, so 0x27.
    EXPECT_EQ(cpu_fake.gdt.size, 0x27);
    EXPECT_EQ(m->pm_entry, 0x100000u);
    // Protected mode uses flat addresses, so the boot parameters are passed as segment * 16 +
    // offset.
    EXPECT_EQ(m->pm_bp, (fakebios::Machine::SETUP_SEG << 4) + rm_off(&RMS.bp));
    EXPECT_EQ(m->far_called, 0u);
}

// A loader hook replaces both the disabling of interrupts and the NMI mask. Setup calls it once
// and does neither step itself.
TEST_F(RmHandover, LoaderHookOwnsInterrupts)
{
    m->a20 = true;
    // A far pointer with the segment in the high half: 0x9000:0x0010.
    bp().hdr.realmode_swtch = 0x90000010;
    EXPECT_THROW(rm_enter_protected_mode(), fakebios::Switched);
    EXPECT_EQ(m->far_called, 1u);
    EXPECT_EQ(m->far_target, 0x90000010u);
    EXPECT_FALSE(m->cli);
    EXPECT_EQ(writes_to(*m, 0x70), 0u);
}

TEST_F(RmHandover, DeadA20Halts)
{
    m->kbc = fakebios::Machine::Kbc::Absent;
    EXPECT_TRUE(halts([] { rm_enter_protected_mode(); }));
    EXPECT_EQ(m->tty, "A20 gate not responding, unable to boot...\r\n");
    EXPECT_EQ(m->pm_entry, 0u);
}

// Two empty descriptors come first, then code at selector 0x10 and data at 0x18, both with base 0
// and a 4 GiB limit (0xfffff pages of 4 KiB). Selector 0x20 is a task segment at 0x1000 with limit
// 0x67. The kernel is entered with these selectors, so their order is fixed.
TEST_F(RmHandover, GdtBytes)
{
    const uint8_t want[40] = {
        0, 0, 0, 0, 0, 0, 0, 0,          0, 0, 0, 0, 0, 0, 0, 0,
        0xff, 0xff, 0, 0, 0, 0x9b, 0xcf, 0, 0xff, 0xff, 0, 0, 0, 0x93, 0xcf, 0,
        0x67, 0, 0, 0x10, 0, 0x89, 0, 0,
    };
    EXPECT_EQ(std::memcmp(rm_gdt, want, 40), 0);
}

using RmMain = RmTest;

// When SS equals DS the loader's SP is kept, rounded down to a multiple of 4, and 0 becomes
// 0xfffc. Otherwise a new stack is made: 1024 bytes above heap_end_ptr if flag 0x80 allows a heap,
// or above the end of the image if not.
TEST_F(RmMain, StackTop)
{
    const uint32_t end = rm_image_end();
    // Three rows reach 0xfffc in different ways: 0xfe00 + 0x400 and 0xfc00 + 0x400 overflow 16
    // bits and are capped, while 0xfbfe + 0x400 = 0xfffe is only rounded down.
    struct {
        int ss_is_ds;
        uint32_t sp;
        uint8_t loadflags;
        uint16_t heap_end_ptr;
        uint32_t top;
    } cases[] = {
        {1, 0xfff0, 0x81, 0xfe00, 0xfff0},
        {1, 0x7ffe, 0x81, 0xfe00, 0x7ffc},
        {1, 0, 0x81, 0xfe00, 0xfffc},
        {0, 0, 0x01, 0xfe00, (end + 1024) & ~3u},
        {0, 0, 0x81, 0x9000, 0x9400},
        {0, 0, 0x81, 0xfe00, 0xfffc},
        {0, 0, 0x81, 0xfc00, 0xfffc},
        {0, 0, 0x81, 0xfbfe, 0xfffc},
        {0, 0, 0x81, 0x8003, 0x8400},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rm_stack_top(c.ss_is_ds, c.sp, c.loadflags, c.heap_end_ptr), c.top)
            << c.ss_is_ds << " " << c.sp << " " << c.heap_end_ptr;
}

// The old protocol keeps a magic word at 0x20 and an offset at 0x22, and is used only if
// cmd_line_ptr is 0 and the magic matches. An offset below setup_move_size belongs to the block at
// 0x10000, giving 0x10100; a larger one is taken from 0x90000, giving 0x99000.
TEST_F(RmMain, OldCommandLineProtocol)
{
    struct {
        uint32_t cmd_line_ptr;
        uint16_t magic, offset, move_size;
        uint32_t result;
    } cases[] = {
        {0, 0xa33f, 0x100, 0x8000, 0x10000 + 0x100},
        {0, 0xa33f, 0x9000, 0x8000, 0x90000 + 0x9000},
        {0, 0xa33e, 0x100, 0x8000, 0},
        {0x20000, 0xa33f, 0x100, 0x8000, 0x20000},
    };
    for (const auto& c : cases) {
        SetUp();
        std::memcpy(m->ds_ptr(0x20), &c.magic, 2);
        std::memcpy(m->ds_ptr(0x22), &c.offset, 2);
        bp().hdr.cmd_line_ptr = c.cmd_line_ptr;
        bp().hdr.setup_move_size = c.move_size;
        rm_resolve_old_cmdline();
        EXPECT_EQ(bp().hdr.cmd_line_ptr, c.result);
        TearDown();
    }
}

namespace {

// Index of the first BIOS call matching, or -1.
int first_call(const fakebios::Machine& m, int intno, int ax, int ah = -1)
{
    // A negative ax or ah matches anything. The index returned doubles as a time stamp, which lets
    // callers check order by comparing two results.
    for (size_t i = 0; i < m.calls.size(); i++) {
        const auto& c = m.calls[i];
        if (c.intno == intno && (ax < 0 || c.in.ax == ax) && (ah < 0 || c.in.ah == ah))
            return static_cast<int>(i);
    }
    return -1;
}

} // namespace

TEST_F(RmMain, FullSequence)
{
    m->a20 = true;
    m->disks = {fakebios::Disk{}};
    m->ist[0] = 0x11;
    m->ist[1] = 0x22;
    m->ist[2] = 0x33;
    m->ist[3] = 0x44;
    m->shift_state = 0x5a;
    m->set_cmdline("debug earlyprintk=serial,ttyS1");
    // Written to the image's header, not to the boot parameters, so the value can get there only
    // through the header copy.
    image_hdr()->type_of_loader = 0xb0;
    EXPECT_THROW(rm_main(), fakebios::Switched);

    // The header copy.
    EXPECT_EQ(std::memcmp(&bp().hdr, m->ds_ptr(RM_HDR_OFF), sizeof(setup_header)), 0);
    EXPECT_EQ(bp().hdr.type_of_loader, 0xb0);
    EXPECT_EQ(bp().kbd_status, 0x5a);
    EXPECT_EQ(bp().ist_info.signature, 0x11u);
    EXPECT_EQ(bp().ist_info.perf_level, 0x44u);
    EXPECT_EQ(bp().e820_entries, 3);
    EXPECT_EQ(bp().alt_mem_k, 0x7c00u);
    EXPECT_EQ(bp().eddbuf_entries, 1);
    EXPECT_EQ(bp().screen_info.orig_y, 5);
    EXPECT_EQ(bp().screen_info.orig_video_cols, 80);
    EXPECT_EQ(bp().screen_info.orig_video_points, 16);
    // The lower of two limits: 0xfe00 + 0x200 = 0x10000 from the header, and 0xfff0 - 1024 =
    // 0xfbf0, which leaves room for the stack. Here the stack decides.
    EXPECT_EQ(rm_heap_end, std::min<uint32_t>(0xfe00 + 0x200, 0xfff0 - 1024));

    const std::string text = "early console in setup code\r\nProbing EDD (edd=off to disable)... ok\r\n";
    EXPECT_EQ(m->tty, text);
    EXPECT_EQ(uart_out(0x2f8), text);

    // Order of the firmware calls.
    int ec00 = first_call(*m, 0x15, 0xec00);
    int e820 = first_call(*m, 0x15, 0xe820);
    int kbd = first_call(*m, 0x16, -1, 0x02);
    int rate = first_call(*m, 0x16, 0x0305);
    int ist = first_call(*m, 0x15, 0xe980);
    int edd = first_call(*m, 0x13, -1);
    // Must come before the comparisons: a call that was never made has index -1, which would pass
    // as earlier than the others and is no valid index into calls.
    ASSERT_TRUE(ec00 >= 0 && e820 >= 0 && kbd >= 0 && rate >= 0 && ist >= 0 && edd >= 0);
    EXPECT_LT(ec00, e820);
    EXPECT_LT(e820, kbd);
    EXPECT_LT(kbd, rate);
    EXPECT_LT(rate, ist);
    EXPECT_LT(ist, edd);
    EXPECT_EQ(m->calls[ec00].in.bx, 2);
    EXPECT_EQ(m->calls[rate].in.bx, 0);
    EXPECT_EQ(m->calls[ist].in.edx, 0x47534943u);
}

TEST_F(RmMain, AncientLoaderWarnsAfterConsoleBeforeCpu)
{
    m->a20 = true;
    // Without the heap flag in loadflags, rm_main must leave the heap end where it is, so the heap
    // stays empty.
    rm_heap_end = rm_image_end();
    image_hdr()->loadflags = LOADFLAG_LOADED_HIGH;
    m->set_cmdline("earlyprintk=serial quiet");
    m->set_cpu("GenuineIntel", 0x6f0, 0, fakebios::EDX1_ALL, 0, 0); // refused
    EXPECT_TRUE(halts([] { rm_main(); }));
    EXPECT_EQ(m->tty, "WARNING: Ancient bootloader, some functionality may be limited!\r\n"
                      "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"
                      "Unable to boot - please use a kernel appropriate for your CPU.\r\n");
    EXPECT_EQ(uart_out(0x3f8), m->tty);
    EXPECT_EQ(rm_heap_end, rm_image_end());
    // The CPU check halts before memory detection has made its first call.
    EXPECT_EQ(m->count_int(0x15, 0xe820), 0u);
}

// With no readable line, "debug" counts as present too, which is why the early console message is
// printed.
TEST_F(RmMain, DebugMessageWithoutReachableLine)
{
    for (uint32_t addr : {0u, 0x100000u, 0x7f000000u}) {
        SetUp();
        m->a20 = true;
        m->set_cmdline("", addr);
        EXPECT_THROW(rm_main(), fakebios::Switched);
        // Without a line "quiet" counts as present, so EDD is silent.
        EXPECT_EQ(m->tty, "early console in setup code\r\n") << addr;
        TearDown();
    }
}

TEST_F(RmMain, HeapEndFollowsTheStack)
{
    m->a20 = true;
    m->sp = 0x9000;
    m->set_cmdline("quiet");
    EXPECT_THROW(rm_main(), fakebios::Switched);
    // 0x9000 - 0x400 = 0x8c00, well below the limit from the header, so a low stack shrinks the
    // heap.
    EXPECT_EQ(rm_heap_end, 0x9000u - 1024);
}
