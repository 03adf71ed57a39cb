// TDX guest: TDCALL's register contract, detection, port I/O through
// hypercalls, the TDCALL stop, and page acceptance against the simulated
// TDX module.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "boot/coco/tdx.h"
#include "boot/extract/console.h"
#include "boot/extract/diag.h"
#include "standins/boot_platform/fake_platform.h"
#include "standins/cpu_fake/cpu_fake.h"
#include "standins/tdxmodule/tdxmodule.h"
#include "tests/boot/coco/tdx_cpuid.h"
#include "tests/boot/extract/support/console_fixture.h"
#include "tests/support/fatal_stop.h"

// Calls `call` with `leaf` and `args` and hands back its status. The tests read `out` as the
// registers found after the return, indexed by register number, and expect the callee-saved ones
// to still hold marks set before the call.
extern "C" uint64_t tdcall_probe(uint64_t (*call)(uint64_t, tdx_module_args*), uint64_t leaf,
                                 tdx_module_args* args, uint64_t* out);

namespace {

using namespace tdxmodule;

// The low half is zero, so PROBE_MARK + r carries the register number in the clear: a register
// restored from the wrong slot fails the comparison just as a lost one does.
constexpr uint64_t PROBE_MARK = 0x5eed5eed00000000ull;
constexpr uint64_t KiB4 = 0x1000, MiB2 = 0x200000, GiB1 = 0x40000000;

// The register number of each record field, in the record's order.
constexpr unsigned FIELD_REG[13] = {RCX, RDX, R8, R9, R10, R11, R12, R13, R14, R15, RBX, RDI, RSI};

// Treats the record as an array that starts at rcx. This holds only while the record is 13
// adjacent 64-bit fields in the order of FIELD_REG; `i` must stay below 13.
uint64_t* field(tdx_module_args& a, unsigned i) { return &a.rcx + i; }

class Tdx : public FakeConsoleTest {
protected:
    void SetUp() override
    {
        cpu_fake_reset();
        reset();
        // The stop's entry mark is a global that outlives a test. Left set, it would make the next
        // test's first stop look like a second entry, which halts without printing.
        tdx_call_fatal_entered = 0;
        FakeConsoleTest::SetUp();
    }
    // A COM1 console on the recording ports; with `tdx`, reached through
    // hypercalls to the simulated module that owns those ports.
    void serial_console(bool tdx)
    {
        fake_platform::ports_install();
        fake_platform::uart_add(0x3f8);
        use_current_ports();
        if (tdx) {
            // The processor's answer has to be in place before detect_tdx() asks for it; detection
            // then puts the hypercall routines into port_io_ops.
            cpuid_names("IntelTDX    ");
            detect_tdx();
        }
        early_console.serial_base = 0x3f8;
    }
};

// ---- TDCALL register contract ----------------------------------------------

uint64_t seen[NREGS];
// What the fake TDCALL returns, indexed by register number like `seen`.
uint64_t answer[NREGS];
bool answer_all;  // false: only RAX, RCX, RDX, R8-R11 (what leaf 6 writes)

// Installed as module().raw to stand in for the whole TDCALL. `r` is input and output at once, so
// the guest's values are copied out before any of them is overwritten.
void record_and_answer(uint64_t* r)
{
    memcpy(seen, r, sizeof seen);
    for (unsigned i = 0; i < NREGS; i++) {
        // The stack and frame pointers stay as they are: the guest code still needs its stack to
        // return, and the tests expect RBP to come back with its mark.
        if (i == RSP || i == RBP)
            continue;
        bool in_leaf6 = i == RAX || i == RCX || i == RDX || (i >= R8 && i <= R11);
        if (answer_all || in_leaf6)
            r[i] = answer[i];
    }
}

// Gives every field and every answer a value of its own, so that two swapped registers show up.
// Field 3, for example, goes in as 0x1111000000000003 and must be seen in R9, then come back
// holding R9's answer.
TEST_F(Tdx, TdcallFullMarshalsBothWaysAndClearsWhatTheHypervisorChose)
{
    tdx_module_args args;
    for (unsigned i = 0; i < 13; i++)
        *field(args, i) = 0x1111000000000000ull + i;
    for (unsigned i = 0; i < NREGS; i++)
        answer[i] = 0xaaaa000000000000ull + i;
    // The fake now overwrites RBX and R12-R15 as well, so their marks can return only if
    // tdcall_full saves them before the TDCALL and restores them after it.
    answer_all = true;
    module().raw = record_and_answer;
    uint64_t out[NREGS] = {};

    uint64_t status = tdcall_probe(tdcall_full, 0x77, &args, out);

    EXPECT_EQ(seen[RAX], 0x77u);
    for (unsigned i = 0; i < 13; i++) {
        EXPECT_EQ(seen[FIELD_REG[i]], 0x1111000000000000ull + i) << "in, field " << i;
        EXPECT_EQ(*field(args, i), answer[FIELD_REG[i]]) << "out, field " << i;
    }
    EXPECT_EQ(status, answer[RAX]);
    // The answers belong in the record alone. RAX is not in this list because it carries the
    // status.
    for (unsigned r : {RCX, RDX, R8, R9, R10, R11, RDI})
        EXPECT_EQ(out[r], 0u) << "register " << r << " left with a hypervisor value";
    for (unsigned r : {RBX, RBP, R12, R13, R14, R15})
        EXPECT_EQ(out[r], PROBE_MARK + r) << "callee-saved register " << r;
    EXPECT_EQ(module().tdcalls, 1u);
}

TEST_F(Tdx, TdcallInLoadsSixRegistersAndWritesNothingBack)
{
    tdx_module_args args;
    for (unsigned i = 0; i < 13; i++)
        *field(args, i) = 0x2222000000000000ull + i;
    // The copy is compared bytewise after the call, which catches a write to any field, including
    // the seven that are not loaded.
    tdx_module_args before = args;
    for (unsigned i = 0; i < NREGS; i++)
        answer[i] = 0xbbbb000000000000ull + i;
    answer_all = false;
    module().raw = record_and_answer;
    uint64_t out[NREGS] = {};

    uint64_t status = tdcall_probe(reinterpret_cast<uint64_t (*)(uint64_t, tdx_module_args*)>(tdcall_in),
                                   6, &args, out);

    EXPECT_EQ(seen[RAX], 6u);
    // Fields 0 to 5 are RCX, RDX and R8-R11, the registers tdcall_in has to load.
    for (unsigned i = 0; i < 6; i++)
        EXPECT_EQ(seen[FIELD_REG[i]], 0x2222000000000000ull + i) << "field " << i;
    EXPECT_EQ(memcmp(&args, &before, sizeof args), 0);
    EXPECT_EQ(status, answer[RAX]);
    for (unsigned r : {RBX, RBP, R12, R13, R14, R15})
        EXPECT_EQ(out[r], PROBE_MARK + r) << "callee-saved register " << r;
}

// ---- detection and port I/O ------------------------------------------------

TEST_F(Tdx, DetectReplacesThePortTableOnlyForTheExactName)
{
    // cpuid_names() copies 12 bytes whatever they hold, so NUL padding and space padding are
    // different names. The array has a thirteenth byte for the literal's terminator.
    struct {
        char name[13];
        bool tdx;
    } cases[] = {
        {"IntelTDX    ", true},
        {"IntelTDX\0\0\0\0", false},
        {"IntelTDXabcd", false},
        {"IntelTDX   \0", false},
        {"GenuineIntel", false},
        {"", false},
    };
    for (auto& c : cases) {
        // Undoes the previous round. Without it the routines installed by the first, matching case
        // would still be in the table when the second case expects the defaults.
        port_io_install_defaults();
        cpuid_names(c.name);
        detect_tdx();
        EXPECT_EQ(cpu_fake.last_leaf, TDX_CPUID_LEAF);
        EXPECT_EQ(cpu_fake.last_subleaf, 0u);
        if (c.tdx) {
            EXPECT_EQ(port_io_ops.in8, tdx_in8) << c.name;
            EXPECT_EQ(port_io_ops.out8, tdx_out8);
            EXPECT_EQ(port_io_ops.out16, tdx_out16);
        } else {
            EXPECT_EQ(port_io_ops.in8, port_in8) << c.name;
            EXPECT_EQ(port_io_ops.out8, port_out8);
            EXPECT_EQ(port_io_ops.out16, port_out16);
        }
    }
}

TEST_F(Tdx, ConsoleThroughHypercallsEqualsTheDirectCapture)
{
    auto run = [&](bool tdx) {
        serial_console(tdx);
        serial_port_setup(0x3f8, 115200);
        console_write("TDX guest\nsecond line\n");
        console_write_hex64(0x0123456789abcdefull);
        return std::make_pair(fake_platform::uart_output(0x3f8), fake_platform::port_trace());
    };
    // The direct run comes first because the module's I/O log is not cleared between the runs: it
    // must still be empty here, and afterwards holds the second run's accesses alone.
    auto direct = run(false);
    EXPECT_TRUE(module().ios.empty());
    auto through = run(true);

    // The console sends a carriage return before each newline, and the hex value comes out as 16
    // digits with its leading zero and no prefix.
    EXPECT_EQ(through.first, "TDX guest\r\nsecond line\r\n0123456789abcdef");
    EXPECT_EQ(through.first, direct.first);
    EXPECT_EQ(through.second, direct.second);  // every access, in order
    // One hypercall per port access, those of the port setup included.
    EXPECT_EQ(module().ios.size(), direct.second.size());
    EXPECT_EQ(module().bad_vmcalls, 0u);
}

TEST_F(Tdx, PortRoutinesMarshalTheIoExit)
{
    serial_console(true);
    tdx_out8(0x5a, 0x80);
    tdx_out16(0xbeef, 0x1234);
    (void)tdx_in8(0x3fd);
    // Entries are size, direction (1 for output), port, value. The routines take the value before
    // the port, so tdx_out16(0xbeef, 0x1234) logs {2, 1, 0x1234, 0xbeef}; an input logs the value
    // 0.
    std::vector<io_call> want = {{1, 1, 0x80, 0x5a}, {2, 1, 0x1234, 0xbeef}, {1, 0, 0x3fd, 0}};
    EXPECT_EQ(module().ios, want);
}

TEST_F(Tdx, InputReadsAllOnesWhenTheHypervisorFails)
{
    serial_console(true);
    EXPECT_EQ(tdx_in8(0x3fd), 0x60);  // the UART's transmit-empty bits
    // Here TDCALL itself succeeds and only the hypervisor reports failure. That does not stop the
    // guest, unlike a refused TDCALL.
    module().hv_status = 1;
    EXPECT_EQ(tdx_in8(0x3fd), 0xff);
    tdx_out8('x', 0x3f8);  // lost without a word
    EXPECT_EQ(fake_platform::uart_output(0x3f8), "");
}

// The stop prints its text through the port routines whose TDCALL failed.
TEST_F(Tdx, TdcallFailureStopsOnceWithoutRecursion)
{
    struct {
        const char* name;
        unsigned fail_next;
        bool fails_for_good;
        const char* serial;
        const char* halt_message;
    } cases[] = {
        // The module recovers: the text comes out once, then the halt.
        {"transient", 1, false, "\r\n\r\nTDVMCALL failed. TDX module bug?\r\n\r\n -- System halted",
         TDX_CALL_FATAL_MSG},
        // It never recovers: the stop's first output fails again and the
        // second entry halts quietly.
        {"permanent", 0, true, "", ""},
    };
    for (auto& c : cases) {
        // The first case leaves the mark set. Uncleared, the second case would halt after one
        // failed call instead of two.
        tdx_call_fatal_entered = 0;
        serial_console(true);
        // The module is not reset between cases, so halts and TDCALLs are counted as differences.
        int halts = fake_platform::halt_count();
        module().fail_next = c.fail_next;
        module().tdcall_fails = c.fails_for_good;
        unsigned calls_before = module().tdcalls;
        // The first access for "boot" is already refused, so none of that text reaches the UART
        // and the transient case's output starts with the stop's own message.
        EXPECT_EQ(fatal_stop_of([] { console_write("boot"); }), c.halt_message) << c.name;
        EXPECT_EQ(fake_platform::halt_count(), halts + 1) << c.name;
        EXPECT_EQ(fake_platform::uart_output(0x3f8), c.serial) << c.name;
        if (c.fails_for_good) {
            // The first is the console's access for "boot", the second the stop's first output.
            // That failure enters the stop again, which halts without another call.
            EXPECT_EQ(module().tdcalls - calls_before, 2u) << "one failed call per entry";
        }
        module().tdcall_fails = false;
    }
}

// ---- page acceptance -------------------------------------------------------

// Expected log entries: consecutive chunks of one size over [start, end).
void run(std::vector<accept_call>& log, uint64_t start, uint64_t end, uint64_t size)
{
    // Levels count from 0 as the module logs them; any size other than 4 KiB or 2 MiB is taken as
    // 1 GiB. The range should be a multiple of `size`, or the last entry would reach past `end`.
    unsigned level = size == KiB4 ? 0 : size == MiB2 ? 1 : 2;
    for (uint64_t a = start; a < end; a += size)
        log.push_back({a, level, 0});
}

TEST_F(Tdx, AcceptRangeTakesTheLargestChunksTheModuleTakes)
{
    struct tcase {
        const char* name;
        uint64_t start, end;
        unsigned refused_levels;
        std::vector<accept_call> log;
    };
    std::vector<tcase> cases;
    {
        // One 4 KiB chunk to 2 MiB alignment, 2 MiB chunks to 1 GiB, then
        // 2 MiB chunks again: less than 1 GiB remains.
        tcase c{"climb", MiB2 - KiB4, GiB1 + 2 * MiB2, 0, {}};
        run(c.log, MiB2 - KiB4, MiB2, KiB4);
        // 513 chunks: 511 up to the 1 GiB boundary and two beyond it.
        run(c.log, MiB2, GiB1 + 2 * MiB2, MiB2);
        cases.push_back(c);
    }
    {
        tcase c{"whole GiBs", GiB1, 3 * GiB1, 0, {}};
        run(c.log, GiB1, 3 * GiB1, GiB1);
        cases.push_back(c);
    }
    {
        // Across a 1 GiB boundary from both sides: 4 KiB up, 2 MiB, 1 GiB,
        // then 2 MiB and 4 KiB down to an unaligned end.
        tcase c{"both edges", GiB1 - MiB2 - KiB4, 2 * GiB1 + MiB2 + 2 * KiB4, 0, {}};
        run(c.log, GiB1 - MiB2 - KiB4, GiB1 - MiB2, KiB4);
        run(c.log, GiB1 - MiB2, GiB1, MiB2);
        run(c.log, GiB1, 2 * GiB1, GiB1);
        run(c.log, 2 * GiB1, 2 * GiB1 + MiB2, MiB2);
        run(c.log, 2 * GiB1 + MiB2, 2 * GiB1 + MiB2 + 2 * KiB4, KiB4);
        cases.push_back(c);
    }
    {
        // A module that refuses 1 GiB pages: each aligned GiB is tried once
        // at 1 GiB, then accepted in 2 MiB chunks.
        tcase c{"1 GiB refused", 0, 2 * GiB1, 1u << 2, {}};
        // Bit 2 of refused_levels is level 2, the 1 GiB page. The refused call is logged too, and
        // the same address follows again at level 1, so each GiB takes 1 + 512 entries.
        c.log.push_back({0, 2, STATUS_PAGE_SIZE_REFUSED});
        run(c.log, 0, GiB1, MiB2);
        c.log.push_back({GiB1, 2, STATUS_PAGE_SIZE_REFUSED});
        run(c.log, GiB1, 2 * GiB1, MiB2);
        cases.push_back(c);
    }
    {
        tcase c{"empty", 5 * MiB2, 5 * MiB2, 0, {}};
        cases.push_back(c);
    }
    {
        // Nothing to accept counts as success with no TDCALL. An unsigned end - start would wrap
        // to a huge length here, so the order of the bounds matters.
        tcase c{"end below start", 5 * MiB2, MiB2, 0, {}};
        cases.push_back(c);
    }
    for (auto& c : cases) {
        // The cases overlap one another, so memory accepted in an earlier one would count as a
        // double acceptance.
        reset();
        module().refused_levels = c.refused_levels;
        EXPECT_TRUE(tdx_accept_range(c.start, c.end)) << c.name;
        EXPECT_EQ(module().accepts, c.log) << c.name;
        if (c.start < c.end) {
            EXPECT_TRUE(is_accepted(c.start, c.end)) << c.name;
        }
        // With the range known to be accepted, an equal byte total shows that nothing outside it
        // was. The condition keeps the reversed case from wrapping.
        EXPECT_EQ(accepted_bytes(), c.start < c.end ? c.end - c.start : 0) << c.name;
        EXPECT_EQ(module().misaligned + module().double_accepts, 0u) << c.name;
    }
}

TEST_F(Tdx, AcceptRangeFailsWhenNoLevelIsTaken)
{
    module().refused_levels = 1u << 0;  // 4 KiB refused: an unaligned head cannot go
    // 0x1000 is aligned for 4 KiB only, so there is no other size to try and the range ends after
    // one logged call.
    EXPECT_FALSE(tdx_accept_range(KiB4, MiB2));
    std::vector<accept_call> want = {{KiB4, 0, STATUS_PAGE_SIZE_REFUSED}};
    EXPECT_EQ(module().accepts, want);

    reset();
    EXPECT_TRUE(tdx_accept_range(0, MiB2));
    // The range starts at 0x1ff000, inside the 2 MiB page just accepted. A page already accepted
    // is a failure, not something to skip.
    EXPECT_FALSE(tdx_accept_range(MiB2 - KiB4, MiB2 + KiB4));  // the first page again
    EXPECT_EQ(module().double_accepts, 1u);
}

TEST_F(Tdx, AcceptChunkChecksAlignmentAndLength)
{
    // `length` is what remains of the range, not the chunk's size, and `result` is the number of
    // bytes accepted. A chunk that is misaligned or does not fit gives 0 before any TDCALL is
    // made.
    struct {
        uint64_t start, length;
        int level;
        uint64_t result;
        unsigned calls;
    } cases[] = {
        {0, KiB4, TDX_LEVEL_4K, KiB4, 1},
        {KiB4, MiB2, TDX_LEVEL_2M, 0, 0},       // misaligned
        {MiB2, MiB2 - 1, TDX_LEVEL_2M, 0, 0},   // too short
        {4 * MiB2, MiB2, TDX_LEVEL_2M, MiB2, 1},
        {GiB1, GiB1, TDX_LEVEL_1G, GiB1, 1},
        {GiB1 + MiB2, 4 * GiB1, TDX_LEVEL_1G, 0, 0},
    };
    for (auto& c : cases) {
        reset();
        EXPECT_EQ(tdx_accept_chunk(c.start, c.length, c.level), c.result) << c.start;
        EXPECT_EQ(module().tdcalls, c.calls) << c.start;
        if (c.calls) {
            // The TDX_LEVEL_ constants are one above the level in the module's log, where 4 KiB is
            // 0.
            std::vector<accept_call> want = {{c.start, (unsigned)(c.level - 1), 0}};
            EXPECT_EQ(module().accepts, want);
        }
    }
}

}  // namespace
