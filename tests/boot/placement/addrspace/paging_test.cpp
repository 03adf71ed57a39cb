// Paging-depth choice, low-area placement, the switch in both directions and
// the trampoline blob's layout (checked against capstone's decoding).

#include <gtest/gtest.h>

#include <capstone/capstone.h>

#include <string>
#include <vector>

#include "addrspace_fixture.h"
#include "boot/placement/addrspace_deps.h"

namespace {

// Memory-encryption bit used as sme_me_mask in the four-level test; the code under test has to
// strip it before treating an entry or CR3 as an address.
constexpr uint64_t CBIT = 1ull << 47;
constexpr uint64_t NX = 1ull << 63;
constexpr uint64_t NEW_TOP_PAGE = TEST_HEAD + TEST_PGTABLE_OFFSET + 0x20000;

// Places a patterned first MiB under the base fixture, so that any byte the switch borrows and
// fails to restore shows up. Tests that loop over cases call SetUp again to start each case from
// fresh fakes.
class AddrSpacePaging : public AddrSpaceTest {
protected:
    uint8_t* low = nullptr;

    void SetUp() override
    {
        AddrSpaceTest::SetUp();
        low = m.add_region(0, 0x100000);
        // i * 7 repeats every 256 bytes, so the page number is added to tell pages apart: offset 0
        // of page 0x9d000 holds 0x9d and that of 0x9e000 holds 0x9e. A page restored from the
        // wrong place therefore differs.
        for (uint64_t i = 0; i < 0x100000; i++)
            low[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
        set_bda(0x9fc0, 639); // EBDA at 0x9fc00, 639 KiB base memory
    }
    // The word at 0x40e is a real-mode segment, so 0x9fc0 means address 0x9fc00; the word at 0x413
    // counts KiB.
    void set_bda(uint16_t ebda_seg, uint16_t base_kb)
    {
        std::memcpy(low + 0x40e, &ebda_seg, 2);
        std::memcpy(low + 0x413, &base_kb, 2);
    }
    // Leaf 7 is filled in even when max_leaf is below 7. That way the max_leaf = 6 case can only
    // yield four levels if the code checks leaf 0 first.
    void cpu(uint32_t max_leaf, bool la57)
    {
        cpu_fake_set_cpuid(0, CPU_FAKE_ANY_SUBLEAF, max_leaf, 0, 0, 0);
        cpu_fake_set_cpuid(7, CPU_FAKE_ANY_SUBLEAF, 0, 0, la57 ? CPUID_7_ECX_LA57 : 0u, 0);
    }
    // The e820 rows are address, size, type: RAM up to 0x9fc00, then RAM from 1 MiB to 2 GiB. With
    // the BDA values of SetUp the low area lands at 0x9d000.
    boot_params* page(const char* cmdline)
    {
        boot_params* bp = make_boot_params(0x200000, 0x201000, cmdline);
        bp->e820_entries = 2;
        bp->e820_table[0] = {0, 0x9fc00, 1};
        bp->e820_table[1] = {0x100000, 0x7ff00000, 1};
        return bp;
    }
};

// Runs every case twice, entered with four and with five levels, because the choice must depend on
// the inputs alone while the trampoline runs only when the choice differs from the current mode.
TEST_F(AddrSpacePaging, DepthFollowsTheFlagTheCpuidLeavesAndNothingElse)
{
    struct Case {
        const char* cmdline; // nullptr = no command line
        uint32_t max_leaf;
        bool la57;
        bool five;
        bool reads_leaf7;
    };
    // Only the whole word no5lvl turns five levels off, so no5lvlx leaves them on. A missing
    // command line gives four levels without reading leaf 7, whereas an empty one behaves like any
    // line without the word.
    const Case cases[] = {
        {"quiet", 7, true, true, true},
        {"", 0xd, true, true, true},
        {"quiet no5lvl", 7, true, false, false},
        {nullptr, 7, true, false, false},
        {"no5lvlx", 7, true, true, true},
        {"quiet", 6, true, false, false},
        {"quiet", 7, false, false, true},
    };
    for (const Case& c : cases) {
        for (bool entered_la57 : {false, true}) {
            SetUp();
            m.add_region(NEW_TOP_PAGE, 0x1000);
            // Current tables: a 4-level top whose first entry leads to a
            // table, or a 5-level top above it.
            m.add_region(0x500000, 0x2000);
            // 0x67 is present, writable, user, accessed and dirty. Going from five levels to four
            // follows this entry to find the table that becomes the new top.
            m.q(0x500000) = 0x501000 | 0x67;
            cpu_fake.cr3 = 0x500000;
            cpu_fake.cr4 = entered_la57 ? CR4_LA57 : 0;
            cpu(c.max_leaf, c.la57);
            boot_params* bp = c.cmdline ? page(c.cmdline) : make_boot_params(0x200000);
            set_paging_depth(bp, m.at(NEW_TOP_PAGE));

            SCOPED_TRACE(std::string(c.cmdline ? c.cmdline : "(none)") + (entered_la57 ? " la57" : ""));
            EXPECT_EQ(active_boot_params, bp);
            EXPECT_EQ(pgtable_l5_enabled, c.five ? 1 : 0);
            EXPECT_EQ(pgdir_shift, c.five ? 48 : 39);
            EXPECT_EQ(ptrs_per_p4d, c.five ? 512 : 1);
            EXPECT_EQ(std::count(m.cpuid_log.begin(), m.cpuid_log.end(), 7u), c.reads_leaf7 ? 1 : 0);
            // For example, entering with LA57 set and "quiet no5lvl" wants four levels: one
            // trampoline call, and CR3 ends on the new top page. Entering the same way with plain
            // "quiet" makes no call and leaves CR3 at 0x500000.
            const bool switched = entered_la57 != c.five;
            EXPECT_EQ(m.trampoline_calls.size(), switched ? 1u : 0u);
            EXPECT_EQ((cpu_fake.cr4 & CR4_LA57) != 0, c.five);
            EXPECT_EQ(cpu_fake.cr3, switched ? NEW_TOP_PAGE : 0x500000u);
        }
    }
}

TEST_F(AddrSpacePaging, AlreadyInTheWantedModeTouchesNoLowMemory)
{
    m.mem.ranges.erase(0); // any low-memory access now aborts the test
    cpu(7, true);
    cpu_fake.cr4 = CR4_LA57;
    boot_params* bp = page("quiet");
    // The null top page is acceptable only because no switch happens here; a switch would have to
    // fill that page.
    set_paging_depth(bp, nullptr);
    EXPECT_EQ(pgtable_l5_enabled, 1);
    EXPECT_TRUE(m.trampoline_calls.empty());
    EXPECT_EQ(trampoline_area, 0u);
}

// One placement case; expected is the start of the two-page area, table page first and code page
// after it.
struct LowAreaCase {
    const char* name;
    uint32_t efi_sig;
    uint16_t ebda_seg, base_kb;
    std::vector<boot_e820_entry> rows;
    uint64_t expected;
};

TEST_F(AddrSpacePaging, LowAreaPlacement)
{
    // The limit is base memory, replaced by 0x9f000 when outside 0x20000 to 0x9f000, or the EBDA
    // if that is above 0x20000 and lower still. The area is the top 8 KiB of the highest usable
    // row, cut at the limit. In the second case the EBDA at 0x90000 is the limit, giving 0x8e000;
    // in the third, 600 KiB is 0x96000, giving 0x94000.
    const LowAreaCase cases[] = {
        {"ram row up to 0x9fc00, limit 0x9f000", 0, 0x9fc0, 640, {{0, 0x9fc00, 1}}, 0x9d000},
        {"ebda below base memory sets the limit", 0, 0x9000, 639, {{0, 0x9fc00, 1}}, 0x8e000},
        {"ebda at or below 0x20000 is ignored", 0, 0x2000, 600, {{0, 0x9fc00, 1}}, 0x94000},
        {"base memory below 128 KiB falls back", 0, 0, 100, {{0, 0x9fc00, 1}}, 0x9d000},
        {"efi signature skips the bios data", EFI64_LOADER_SIGNATURE, 0x1000, 100, {{0, 0x9fc00, 1}}, 0x9d000},
        {"efi32 signature too", EFI32_LOADER_SIGNATURE, 0x1000, 100, {{0, 0x9fc00, 1}}, 0x9d000},
        {"too small row is passed over", 0, 0, 640, {{0, 0x50000, 1}, {0x9e000, 0x1800, 1}}, 0x4e000},
        {"reserved rows do not count", 0, 0, 640, {{0, 0x50000, 1}, {0x60000, 0x20000, 2}}, 0x4e000},
        {"no usable row: limit - 8 KiB", 0, 0, 640, {{0x100000, 0x100000, 1}}, 0x9d000},
        {"row ending below the limit", 0, 0, 640, {{0x1000, 0x7f800, 1}}, 0x7e000},
        {"highest qualifying row wins", 0, 0, 640, {{0x10000, 0x10000, 1}, {0x40000, 0x10000, 1}}, 0x4e000},
        {"row ending below 8 KiB wraps to limit - 8 KiB", 0, 0, 640, {{0, 0x1000, 1}}, 0x9d000},
    };
    for (const auto& c : cases) {
        SetUp();
        set_bda(c.ebda_seg, c.base_kb);
        boot_params* bp = make_boot_params(0x200000);
        bp->efi_info.efi_loader_signature = c.efi_sig;
        bp->e820_entries = static_cast<uint8_t>(c.rows.size());
        for (size_t i = 0; i < c.rows.size(); i++)
            bp->e820_table[i] = c.rows[i];
        if (c.efi_sig) {
            // The BIOS data area is not read: poison it.
            set_bda(0x0100, 1);
        }
        EXPECT_EQ(find_low_area(bp), c.expected) << c.name;
        EXPECT_EQ(trampoline_area, c.expected) << c.name;
    }
}

// Recomputes the expected place independently for each combination of EBDA, base memory and RAM
// row, so rounding and clamping are checked together and not only at hand-picked values.
TEST_F(AddrSpacePaging, LowAreaSweepStaysBelowTheLimitInsideUsableMemory)
{
    for (uint32_t ebda = 0x10000; ebda <= 0xa0000; ebda += 0x3400) {
        for (uint32_t base_kb = 96; base_kb <= 660; base_kb += 37) {
            for (uint32_t row_end = 0x1000; row_end <= 0xa0000; row_end += 0x5300) {
                boot_params* bp = make_boot_params(0x200000);
                // The sweep does not call SetUp, so the page is cleared by hand; a zero loader
                // signature also makes the search read the BIOS data.
                std::memset(bp, 0, sizeof(*bp));
                set_bda(static_cast<uint16_t>(ebda >> 4), static_cast<uint16_t>(base_kb));
                bp->e820_entries = 2;
                // row_end serves as the row's size, so the row ends at 0x8000 + row_end. The
                // second row starts above any possible limit and must never be chosen.
                bp->e820_table[0] = {0x8000, row_end, 1};
                bp->e820_table[1] = {0x100000, 0x100000, 1};
                uint64_t base = uint64_t(base_kb) << 10;
                if (base < 0x20000 || base > 0x9f000)
                    base = 0x9f000;
                uint64_t limit = (ebda > 0x20000 && ebda < base) ? ebda : base;
                limit &= ~0xfffull;
                const uint64_t r = find_low_area(bp);
                ASSERT_EQ(r & 0xfff, 0u);
                ASSERT_LE(r + 0x2000, limit);
                // With row_end 0x15c00 and a limit of 0x2a000 the row ends at 0x1dc00, rounded
                // down to 0x1d000, so the area starts at 0x1b000. With row_end 0x1000 it ends at
                // 0x9000, too short for two pages above 0x8000, and the answer is limit - 0x2000 =
                // 0x28000.
                const uint64_t usable_end = std::min<uint64_t>(0x8000 + row_end, limit) & ~0xfffull;
                if (usable_end >= 0x8000 + 0x2000)
                    ASSERT_EQ(r, usable_end - 0x2000) << std::hex << ebda << " " << base_kb << " " << row_end;
                else
                    ASSERT_EQ(r, limit - 0x2000);
            }
        }
    }
}

TEST_F(AddrSpacePaging, SwitchToFiveLevelsRestoresTheLowAreaByteForByte)
{
    m.add_region(NEW_TOP_PAGE, 0x1000);
    const std::vector<uint8_t> before(low, low + 0x100000);
    cpu_fake.cr3 = 0x3a9b000 | 0x18; // PWT and PCD in the low bits
    cpu(7, true);
    boot_params* bp = page("console=ttyS0");
    set_paging_depth(bp, m.at(NEW_TOP_PAGE));

    ASSERT_EQ(m.trampoline_calls.size(), 1u);
    const auto& call = m.trampoline_calls[0];
    EXPECT_EQ(call.table, 0x9d000u);
    EXPECT_EQ(call.code, 0x9e000u);
    // The copy is the blob with its far-jump operand relocated.
    std::vector<uint8_t> want(paging_mode_trampoline, paging_mode_trampoline + 160);
    // The far jump needs an absolute address: the code page plus 0x1d, where the blob's 64-bit
    // continuation begins.
    const uint32_t target = 0x9e000 + 0x1d;
    std::memcpy(&want[0x60], &target, 4);
    EXPECT_EQ(call.code_bytes, want);
    // The old top hangs under entry 0; CR3's control bits are not flags.
    std::vector<uint8_t> table(4096, 0);
    const uint64_t e0 = 0x3a9b000 | 0x67;
    std::memcpy(table.data(), &e0, 8);
    EXPECT_EQ(call.table_bytes, table);
    // The top table must also end up in the permanent page, since the low page that held it gets
    // its old contents back.
    EXPECT_EQ(std::vector<uint8_t>(m.at(NEW_TOP_PAGE), m.at(NEW_TOP_PAGE) + 4096), table);
    EXPECT_EQ(cpu_fake.cr3, NEW_TOP_PAGE);
    EXPECT_TRUE(cpu_fake.cr4 & CR4_LA57);
    EXPECT_EQ(std::vector<uint8_t>(low, low + 0x100000), before);
}

TEST_F(AddrSpacePaging, SwitchToFourLevelsMasksTheCBitAndNxOfTheTopEntry)
{
    sme_me_mask = CBIT;
    m.add_region(NEW_TOP_PAGE, 0x1000);
    m.add_region(0x500000, 0x2000);
    // Both extra bits lie outside the low flags, so masking only the low 12 bits would give a
    // wrong address instead of 0x501000.
    m.q(0x500000) = 0x501000 | CBIT | NX | 0x67;
    for (int i = 0; i < 512; i++)
        m.q(0x501000 + 8 * i) = 0x1000000ull * i | 0x63 | CBIT;
    cpu_fake.cr3 = 0x500000 | CBIT;
    cpu_fake.cr4 = CR4_LA57;
    cpu(7, true);
    const std::vector<uint8_t> before(low, low + 0x100000);
    boot_params* bp = page("no5lvl");
    set_paging_depth(bp, m.at(NEW_TOP_PAGE));

    ASSERT_EQ(m.trampoline_calls.size(), 1u);
    // The lower table is copied as it stands, C bits included; only the pointers leading to it are
    // masked.
    const std::vector<uint8_t> lower(m.at(0x501000), m.at(0x501000) + 4096);
    EXPECT_EQ(m.trampoline_calls[0].table_bytes, lower);
    EXPECT_EQ(std::vector<uint8_t>(m.at(NEW_TOP_PAGE), m.at(NEW_TOP_PAGE) + 4096), lower);
    EXPECT_FALSE(cpu_fake.cr4 & CR4_LA57);
    EXPECT_EQ(cpu_fake.cr3, NEW_TOP_PAGE);
    EXPECT_EQ(std::vector<uint8_t>(low, low + 0x100000), before);
}

// ---------------------------------------------------------------------------
// The blob, decoded by capstone
// ---------------------------------------------------------------------------

std::vector<std::string> decode(const uint8_t* code, size_t size, uint64_t at, cs_mode mode,
                                std::vector<uint64_t>* offsets)
{
    csh h;
    EXPECT_EQ(cs_open(CS_ARCH_X86, mode, &h), CS_ERR_OK);
    cs_insn* insn;
    // A count of 0 decodes until the bytes run out or one cannot be decoded, so a damaged blob
    // yields a shorter list and fails the comparison.
    size_t n = cs_disasm(h, code, size, at, 0, &insn);
    std::vector<std::string> out;
    for (size_t i = 0; i < n; i++) {
        out.push_back(std::string(insn[i].mnemonic) + (insn[i].op_str[0] ? " " : "") + insn[i].op_str);
        if (offsets)
            offsets->push_back(insn[i].address);
    }
    cs_free(insn, n);
    cs_close(&h);
    return out;
}

TEST(AddrSpaceTrampolineBlob, LayoutDecodesAsTheModeSwitch)
{
    const uint8_t* b = paging_mode_trampoline;
    std::vector<uint64_t> off64;
    // The first 0x2f bytes run in 64-bit mode and the rest in 32-bit mode, so each part needs its
    // own decoder mode. The upper half of rsp is kept in rbx across the 32-bit part, and the far
    // return through selector 8 enters that part.
    const auto head = decode(b, 0x2f, 0, CS_MODE_64, &off64);
    const std::vector<std::string> want64 = {
        "push r15", "push r14", "push r13", "push r12", "push rbp", "push rbx",
        "mov rbx, rsp", "shr rbx, 0x20", "push 8", "lea rax, [rip + 0x15]", "push rax", "retfq",
        "shl rbx, 0x20", "or rsp, rbx", "pop rbx", "pop rbp", "pop r12", "pop r13", "pop r14", "pop r15", "ret"};
    EXPECT_EQ(head, want64);
    ASSERT_EQ(off64.size(), want64.size());
    EXPECT_EQ(off64[12], 0x1du) << "64-bit continuation";
    // The lea lands on 0x2f: 0x13 + 7 + 0x15.
    EXPECT_EQ(off64[9] + 7 + 0x15, 0x2fu);

    std::vector<uint64_t> off32;
    // Paging goes off before CR4 bit 12 changes, because the processor refuses to change LA57 in
    // long mode. The bit is toggled, not set, so one blob serves both directions but must run only
    // when the mode really differs. The jb skips wrmsr when EFER.LME is already on.
    const auto tail = decode(b + 0x2f, 0x66 - 0x2f, 0x2f, CS_MODE_32, &off32);
    const std::vector<std::string> want32 = {
        "mov eax, cr0", "btr eax, 0x1f", "mov cr0, eax", "mov cr3, edi", "mov ecx, 0xc0000080", "rdmsr",
        "bts eax, 8", "jb 0x4b", "wrmsr", "mov eax, cr4", "btc eax, 0xc", "mov cr4, eax",
        "mov eax, cr0", "bts eax, 0x1f", "mov cr0, eax", "ljmp 0x10:0x1d"};
    EXPECT_EQ(tail, want32);
    ASSERT_EQ(off32.size(), want32.size());
    EXPECT_EQ(off32.back(), 0x5fu);
    // The word after the code tells the copier where the operand to relocate is: 0x60, one byte
    // past the ljmp opcode at 0x5f.
    EXPECT_EQ(b[0x66] | (b[0x67] << 8), 0x60);
    uint32_t operand;
    std::memcpy(&operand, b + 0x60, 4);
    EXPECT_EQ(operand, 0x1du);
}

} // namespace
