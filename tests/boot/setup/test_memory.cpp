// Memory detection against scripted BIOS answers.
#include "rm_test.h"

using RmMemory = RmTest;

// Each row scripts one way for the BIOS list to end. A carry after the last entry costs one extra
// call, so 5 entries take 6 calls, while a zero EBX returned with the last entry takes 5. A list
// that never ends stops at 128 entries.
TEST_F(RmMemory, E820Endings)
{
    using fakebios::E820End;
    struct {
        E820End end;
        // Index of the call whose answer loses its signature, with -1 for none. Losing it at 3
        // means the fourth call fails, and the three entries already read are dropped as well.
        int lose_at;
        int rows;
        int expect_rows;
        size_t expect_calls;
    } cases[] = {
        {E820End::CarryAfterLast, -1, 5, 5, 6},
        {E820End::EbxZeroWithLast, -1, 5, 5, 5},
        {E820End::Endless, -1, 0, 128, 128},
        {E820End::CarryAfterLast, 3, 5, 0, 4},
        {E820End::CarryAfterLast, -1, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SetUp();
        m->e820.clear();
        for (int i = 0; i < c.rows; i++)
            m->e820.push_back({static_cast<uint64_t>(i) * 0x100000, 0x1000u + i, static_cast<uint32_t>(1 + i % 5)});
        m->e820_end = c.end;
        m->e820_lose_sig_at = c.lose_at;
        rm_memory_detect();
        EXPECT_EQ(bp().e820_entries, c.expect_rows);
        EXPECT_EQ(m->count_int(0x15, 0xe820), c.expect_calls);
        for (int i = 0; i < c.expect_rows; i++) {
            boot_e820_entry e = bp().e820_table[i];
            EXPECT_EQ(e.addr, static_cast<uint64_t>(i) * 0x100000);
            // The endless script makes up its own entries, so just their addresses are checked
            // here.
            if (c.end != E820End::Endless) {
                EXPECT_EQ(e.type, static_cast<uint32_t>(1 + i % 5));
            }
        }
        TearDown();
    }
}

TEST_F(RmMemory, E820CallRegisters)
{
    rm_memory_detect();
    // EBX must go back to the BIOS as it was returned; the fake hands out 1, 2 and so on, starting
    // from the 0 of the first call.
    uint32_t prev_ebx = 0;
    for (const auto& c : m->calls) {
        if (c.intno != 0x15 || c.in.eax != 0xe820)
            continue;
        EXPECT_EQ(c.in.ecx, 20u);
        EXPECT_EQ(c.in.edx, 0x534d4150u);
        EXPECT_EQ(c.in.es, fakebios::Machine::SETUP_SEG);
        EXPECT_EQ(c.in.di, rm_off(&RMS.e820_buf));
        EXPECT_EQ(c.in.ebx, prev_ebx);
        prev_ebx++;
    }
    // Unsorted, as the BIOS returned them.
    EXPECT_EQ(bp().e820_entries, 3);
    boot_e820_entry e = bp().e820_table[2];
    EXPECT_EQ(e.addr, 0x100000u);
    EXPECT_EQ(e.size, 0x7ee0000u);
}

// AX counts KiB from 1 MiB up and BX counts 64 KiB blocks from 16 MiB up. BX is added only when AX
// is exactly 0x3c00 (15 MiB, no hole): 0x3c00 + 0x100 * 64 = 0x7c00. A larger AX gives 0 and a
// smaller one stands alone. A non-zero CX or DX replaces the AX and BX pair.
TEST_F(RmMemory, E801AndOld88)
{
    struct {
        bool ok;
        uint16_t ax, bx, cx, dx;
        uint32_t alt_mem_k;
    } cases[] = {
        {true, 0x3c00, 0x100, 0, 0, 0x7c00},
        {true, 0x4000, 0x100, 0, 0, 0},
        {true, 0x2000, 0x100, 0, 0, 0x2000},
        {true, 0x1111, 0x2222, 0x3c00, 0x10, 0x3c00 + 0x10 * 64},
        {true, 0x3c00, 0x100, 0x1000, 0, 0x1000},
        {false, 0x3c00, 0x100, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SetUp();
        m->e801_ok = c.ok;
        m->e801_ax = c.ax;
        m->e801_bx = c.bx;
        m->e801_cx = c.cx;
        m->e801_dx = c.dx;
        rm_memory_detect();
        EXPECT_EQ(bp().alt_mem_k, c.alt_mem_k) << c.ax << " " << c.cx;
        EXPECT_EQ(bp().screen_info.ext_mem_k, 0xfc00);
        TearDown();
    }
}

TEST_F(RmMemory, Old88StoredWithoutLookingAtCarry)
{
    m->hook = [](int n, const rm_bios_regs& in, rm_bios_regs& out) {
        if (n == 0x15 && in.ah == 0x88) {
            // Returning true makes this the final answer, so the value arrives together with a set
            // carry flag and must still be stored.
            out.ax = 0x1234;
            out.eflags |= RM_EFLAGS_CF;
            return true;
        }
        return false;
    };
    rm_memory_detect();
    EXPECT_EQ(bp().screen_info.ext_mem_k, 0x1234);
}
