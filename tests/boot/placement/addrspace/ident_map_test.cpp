// Boot identity tables: pool accounting, set-up on both roads, range
// widening, on-demand mapping from the page-fault handler, its reports, and
// per-page attribute changes.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "addrspace_fixture.h"
#include "tests/support/fatal_stop.h"
#include "boot/placement/addrspace_deps.h"
#include "tests/support/setup_data_chain.h"

namespace {

// The tests lay page tables out in fake memory, point the fake CR3 at them, run the real mapping
// code and read the result back through a separate walker. Beside the leaves they check how many
// bytes the table pool handed out, because that count shows whether existing tables were reused or
// new ones built. CR3 decides how set-up begins: it adopts the startup tables, directly or under a
// five-level top, or starts a new top page when it finds a loader's tables. The fault tests and
// then the page-attribute tests build on the adopted state. Loops that need a fresh machine call
// SetUp themselves, since gtest runs it only once per test.
constexpr uint64_t CBIT = 1ull << 47;
constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t MiB2 = 0x200000;

using AddrSpaceIdentMap = AddrSpaceTest;

TEST_F(AddrSpaceIdentMap, TakeTablePageHandsOutPagesInOrderUntilTheSizeIsUsed)
{
    // The fields are base, size in bytes and bytes used. After three pages used is 12288, equal to
    // size, so the fourth call returns null and must leave used alone.
    table_page_pool_rec pool{area(), 3 * 4096, 0};
    EXPECT_EQ(take_table_page(&pool), m.at(area()));
    EXPECT_EQ(take_table_page(&pool), m.at(area() + 0x1000));
    EXPECT_EQ(take_table_page(&pool), m.at(area() + 0x2000));
    EXPECT_EQ(pool.used, 3u * 4096);
    EXPECT_EQ(take_table_page(&pool), nullptr);
    EXPECT_EQ(pool.used, 3u * 4096);
}

// Snapshot of the six startup pages, to prove set-up never rewrites them.
std::vector<uint64_t> snapshot(FakeMachine& m, uint64_t base, int pages)
{
    std::vector<uint64_t> v(pages * 512);
    std::memcpy(v.data(), m.at(base), v.size() * 8);
    return v;
}

// Loader ranges that leave the canonical lower half are mapped only up to its
// end: a command line or a setup_data node beyond it (read, it would raise #GP)
// is not touched and puts no wrapped leaves over low memory; the chain is
// followed no further. The readers of those addresses stop with a message.
TEST_F(AddrSpaceIdentMap, SetupMapsLoaderRangesOnlyInsideTheLowerHalf)
{
    build_startup_tables(m, 0);
    cpu_fake.cr3 = area();
    const uint64_t edge = CANONICAL_END_4LEVEL;
    struct row {
        const char* name;
        uint64_t cmdline;
        uint64_t second_node;  // next of the first node
    };
    // The last row starts 8 bytes before the edge, so the node's next field still fits below it
    // but the rest of the header does not. Checking only the start address would let that node
    // through.
    const row rows[] = {
        {"command line at the end of the lower half", edge, 0},
        {"command line in the upper half", 0xffff800000000000ull, 0},
        {"setup_data node past the end", 0, edge + 0x1000},
        {"setup_data node crossing the end", 0, edge - 8},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        build_startup_tables(m, 0);
        cpu_fake.cr3 = area();
        const auto before = snapshot(m, area(), 6);
        boot_params* bp = make_boot_params(0x14000);
        // The pointer is stored in two 32-bit halves: 0xffff800000000000 becomes 0 in the low
        // field and 0xffff8000 in the extended one. Set-up has to join both, or this row would
        // look like a command line at address 0.
        bp->hdr.cmd_line_ptr = static_cast<uint32_t>(r.cmdline);
        bp->ext_cmd_line_ptr = static_cast<uint32_t>(r.cmdline >> 32);
        add_setup_data(bp, 0x30000, 64);
        m.ptr<setup_data>(0x30000)->next = r.second_node;

        setup_boot_identity_map(bp);

        // The image, the boot page and the first node at 0x30000 all lie below 4 GiB, where the
        // startup leaves already reach. A single pool page used would therefore mean that the
        // out-of-range address was mapped.
        EXPECT_EQ(table_page_pool.used, 0u) << "everything asked for lies in the startup tables";
        EXPECT_EQ(snapshot(m, area(), 6), before);
    }
}

// Over a chain that comes back on itself the walk ends once every node was
// mapped: nothing can print yet, and the extraction stops over the loop once
// its console is up.
TEST_F(AddrSpaceIdentMap, SetupMapsEveryNodeOfAChainThatLoopsAndGoesOn)
{
    for (const setup_data_loop& l : SETUP_DATA_LOOPS) {
        SCOPED_TRACE(l.name);
        SetUp();
        build_startup_tables(m, 0);
        cpu_fake.cr3 = area();
        boot_params* bp = make_boot_params(0x14000);
        std::vector<uint64_t> at;
        for (int i = 0; i < SETUP_DATA_LOOP_NODES; i++) {
            // Nodes start above the 4 GiB of the startup tables and stand 16 MiB apart, so no two
            // share a 2 MiB leaf. A node the walk skipped cannot appear present because of its
            // neighbour.
            at.push_back(5 * GiB + i * 8 * MiB2);
            add_setup_data(bp, at.back(), 64);
        }
        link_setup_data(&bp->hdr.setup_data, at, l.back_to,
                        [&](uint64_t pa) { return m.ptr<setup_data>(pa); });

        setup_boot_identity_map(bp);

        for (uint64_t node : at)
            EXPECT_TRUE(walk(node).present) << std::hex << node;
        ASSERT_FALSE(m.cr3_writes.empty());
    }
}

// The startup tables fill six pages: the top, one 512 GiB-level table and four 2 MiB-level tables.
// The pool starts right behind them, which leaves 32 - 6 = 26 pages. The second node ends at 5 GiB
// + 0x201000, so it needs two leaves, but both hang from the same new table.
TEST_F(AddrSpaceIdentMap, SetupAdoptsTheStartupTablesAndMapsNodesAboveFourGiB)
{
    build_startup_tables(m, 0);
    cpu_fake.cr3 = area();
    const auto before = snapshot(m, area(), 6);
    boot_params* bp = make_boot_params(0x14000, 0x20000, "console=ttyS0");
    add_setup_data(bp, 0x30000, 64);
    add_setup_data(bp, 5 * GiB + 0x1ff000, 0x2000); // crosses a 2 MiB boundary

    setup_boot_identity_map(bp);

    EXPECT_EQ(table_page_pool.base, area() + 6 * 4096);
    EXPECT_EQ(table_page_pool.size, 26u * 4096);
    EXPECT_EQ(table_page_pool.used, 4096u) << "one 2 MiB-level table for the sixth GiB";
    EXPECT_EQ(boot_top_table, area());
    EXPECT_EQ(active_boot_params, bp);
    // 0x1e3 is present, writable, accessed, dirty, large page and global; 0x63 is the first four
    // only, for entries that point to a further table.
    EXPECT_EQ(boot_mapping_info.page_flag, 0x1e3u);
    EXPECT_EQ(boot_mapping_info.kernpg_flag, 0x63u);
    ASSERT_FALSE(m.cr3_writes.empty());
    EXPECT_EQ(m.cr3_writes.back(), area());

    for (uint64_t va : {5 * GiB, 5 * GiB + MiB2}) {
        Walk w = walk(va);
        ASSERT_TRUE(w.present) << std::hex << va;
        EXPECT_EQ(w.pa, va);
        EXPECT_EQ(w.leaf_entry, va | 0x1e3);
    }
    EXPECT_FALSE(walk(5 * GiB + 2 * MiB2).present);

    // Only the one new 2 MiB-level entry was added to the startup pages.
    auto after = snapshot(m, area(), 6);
    // The second startup page begins at word 512 of the snapshot and has one entry per GiB, so
    // word 517 covers 5 GiB. Clearing it undoes the one expected change before the whole snapshot
    // is compared.
    after[512 + 5] = 0;
    EXPECT_EQ(after, before);
    // The rest of the pool was cleared before use.
    for (uint64_t off = 7 * 4096; off < TABLE_POOL_SPAN; off += 8)
        ASSERT_EQ(m.q(area() + off), 0u);

    // The SEV hooks run in order around the CR3 load.
    std::vector<std::string> order;
    // The log also holds other events, so it is reduced to these three kinds. Comparing the whole
    // list then checks both their order and that CR3 was loaded exactly once.
    for (auto& e : m.events)
        if (e == "snp_map" || e == "snp_check" || e.rfind("cr3", 0) == 0)
            order.push_back(e);
    char cr3[40];
    std::snprintf(cr3, sizeof cr3, "cr3 %llx", (unsigned long long)area());
    EXPECT_EQ(order, (std::vector<std::string>{"snp_map", cr3, "snp_check"}));
}

// The five-level top lies in page 32 of the area, just behind the 32-page pool span, and its first
// entry links to the startup top. Set-up must follow that link and strip the C-bit from it to
// recognise the startup tables; otherwise the pool would not start at page 6.
TEST_F(AddrSpaceIdentMap, SetupAdoptsStartupTablesUnderAFiveLevelTopAndKeepsTheirCBit)
{
    sme_me_mask = CBIT;
    build_startup_tables(m, CBIT);
    pgtable_l5_enabled = 1;
    pgdir_shift = 48;
    ptrs_per_p4d = 512;
    const uint64_t new_top = area() + 0x20000;
    std::memset(m.at(new_top), 0, 4096);
    m.q(new_top) = area() | CBIT | 0x67;
    cpu_fake.cr3 = new_top;
    cpu_fake.cr4 = CR4_LA57;
    const auto before = snapshot(m, area(), 6);
    boot_params* bp = make_boot_params(0x14000);
    add_setup_data(bp, 9 * GiB, 16);

    setup_boot_identity_map(bp);

    // The address mask has to leave out bit 47 here, or an entry carrying the C-bit would be read
    // as pointing 128 TiB too high.
    EXPECT_EQ(phys_addr_mask, 0x000fffffffffffffull & ~CBIT);
    EXPECT_EQ(table_page_pool.base, area() + 6 * 4096);
    EXPECT_EQ(boot_top_table, new_top);
    EXPECT_EQ(table_page_pool.used, 4096u);
    Walk w = walk(9 * GiB);
    ASSERT_TRUE(w.present);
    EXPECT_EQ(w.leaf_entry, 9 * GiB | CBIT | 0x1e3);
    Walk low = walk(0x14000);
    ASSERT_TRUE(low.present);
    // Startup leaves carry 0x183, without the accessed and dirty bits of 0x1e3. A leaf that set-up
    // had rewritten would show the extra 0x60.
    EXPECT_EQ(low.leaf_entry, CBIT | 0x183) << "startup leaf keeps its own flags";
    auto after = snapshot(m, area(), 6);
    after[512 + 9] = 0;
    EXPECT_EQ(after, before);
}

TEST_F(AddrSpaceIdentMap, SetupStartsFreshOnALoadersTables)
{
    m.add_region(0x100000, 0x1000);
    cpu_fake.cr3 = 0x100000 | 0x8; // a loader's table, with a cache-control bit
    boot_params* bp = make_boot_params(0x14000, 0x20000, "quiet");
    add_setup_data(bp, 0x7ff000, 0x2000);
    add_setup_data(bp, 700 * GiB, 32); // a second 512 GiB region

    setup_boot_identity_map(bp);

    EXPECT_EQ(table_page_pool.base, area());
    EXPECT_EQ(table_page_pool.size, 32u * 4096);
    EXPECT_EQ(boot_top_table, area()) << "the first pool page becomes the top";
    // top + (512 GiB-level... GiB 0) pud + pmd, + pud + pmd for 700 GiB
    EXPECT_EQ(table_page_pool.used, 5u * 4096);
    EXPECT_EQ(m.cr3_writes.back(), area());
    // The image runs from 0x3000000 to 0x3abc000, so its last leaf is only partly used and it
    // takes six leaves. The node at 0x7ff000 ends at 0x801000 and so needs the leaves at 0x600000
    // and 0x800000.
    for (uint64_t va = TEST_HEAD; va < TEST_HEAD + TEST_IMAGE_SPAN; va += MiB2)
        ASSERT_TRUE(walk(va).present);
    for (uint64_t va : std::vector<uint64_t>{0x14000, 0x20000, 0x7ff000, 0x800000, 700 * GiB}) {
        Walk w = walk(va);
        ASSERT_TRUE(w.present) << std::hex << va;
        EXPECT_EQ(w.pa, va);
        EXPECT_EQ(w.leaf_entry & 0xfff, 0x1e3u);
    }
    EXPECT_EQ(leaves().size(), 1 /*low 2 MiB*/ + 2 /*node 1*/ + 6 /*image*/ + 1 /*node 2*/);
}

struct RangeCase {
    uint64_t start, end;
    std::vector<uint64_t> units;
};

TEST_F(AddrSpaceIdentMap, MapIdentityRangeWidensToWhole2MiBUnits)
{
    // The start is rounded down and the end up to 2 MiB, and only then are they compared. So GiB +
    // 0x10 to GiB + 0x8 still maps one unit although the end comes first, while a start at GiB + 3
    // MiB with an end at GiB + 2 MiB rounds to an empty range. The last row crosses a 512 GiB
    // boundary and so needs two entries in the top table.
    const std::vector<RangeCase> cases = {
        {GiB, GiB, {}},
        {GiB + 0x123456, GiB + 0x123457, {GiB}},
        {GiB + MiB2 - 0x1000, GiB + MiB2 + 0x1000, {GiB, GiB + MiB2}},
        {GiB - 1, GiB + 1, {GiB - MiB2, GiB}},
        {GiB + 0x10, GiB + 0x8, {GiB}},
        {GiB + 3 * MiB2 / 2, GiB + MiB2, {}},
        {0, 1, {0}},
        {(1ull << 39) - 1, (1ull << 39) + 1, {(1ull << 39) - MiB2, 1ull << 39}},
    };
    for (const auto& c : cases) {
        SetUp();
        init_empty_tables();
        map_identity_range(c.start, c.end);
        std::vector<uint64_t> got;
        for (auto& [va, e] : leaves()) {
            got.push_back(va);
            EXPECT_EQ(e, va | 0x1e3);
        }
        EXPECT_EQ(got, c.units) << std::hex << c.start << ".." << c.end;
    }
}

TEST_F(AddrSpaceIdentMap, RangeCoveredByStartupLeavesTakesNoPoolPage)
{
    sme_me_mask = CBIT;
    build_startup_tables(m, CBIT);
    cpu_fake.cr3 = area();
    boot_params* bp = make_boot_params(0x14000);
    setup_boot_identity_map(bp);
    const uint64_t used = table_page_pool.used;
    const auto before = snapshot(m, area(), 6);
    // The start rounds down to 0, so the request spans all 2048 startup leaves. Each is found
    // present and left as it is, which the unchanged snapshot proves, flags included.
    map_identity_range(0x1000, 4 * GiB);
    EXPECT_EQ(table_page_pool.used, used);
    EXPECT_EQ(snapshot(m, area(), 6), before);
}

TEST_F(AddrSpaceIdentMap, PoolOfTwentySixPagesRunsOutOnTheTwentySeventhTable)
{
    build_startup_tables(m, 0);
    cpu_fake.cr3 = area();
    setup_boot_identity_map(make_boot_params(0x14000));
    ASSERT_EQ(table_page_pool.used, 0u);
    // One byte in an untouched GiB costs exactly one 2 MiB-level table, since the startup 512
    // GiB-level table already covers it. GiBs 8 to 33 therefore use up the 26 pages, and the next
    // new GiB finds the pool empty.
    for (uint64_t i = 0; i < 26; i++)
        map_identity_range((8 + i) * GiB, (8 + i) * GiB + 1);
    EXPECT_EQ(table_page_pool.used, 26u * 4096);
    m.console.clear();
    EXPECT_EQ(fatal_stop_of([] { map_identity_range(40 * GiB, 40 * GiB + 1); }),
              "Error: kernel_ident_mapping_init() failed\n");
    EXPECT_EQ(m.console, "\n\nError: kernel_ident_mapping_init() failed\n\n\n -- System halted");
}

TEST_F(AddrSpaceIdentMap, KernelIdentMappingInitReportsNoMemoryAndKeepsWhatItBuilt)
{
    init_empty_tables();
    table_page_pool.size = 2 * 4096; // the top and one more
    // The pud page is taken, the pmd is not: nothing to link yet.
    EXPECT_EQ(kernel_ident_mapping_init(&boot_mapping_info, m.ptr<uint64_t>(boot_top_table), 0, MiB2),
              ERR_NO_MEMORY);
    EXPECT_TRUE(leaves().empty());
}

TEST_F(AddrSpaceIdentMap, DirectGigabytePagesMakeOneGiBLeavesOnlyForWholeGiBs)
{
    init_empty_tables();
    boot_mapping_info.direct_gbpages = true;
    // The first two GiBs are covered whole and become 1 GiB leaves; the 2 MiB left over at 3 GiB
    // must not be widened to a full GiB. The flags are 0x1e3 at both levels, so only the leaf size
    // tells the two kinds apart.
    map_identity_range(GiB, 3 * GiB + MiB2);
    auto l = leaves();
    EXPECT_EQ(l.at(GiB), GiB | 0x1e3);
    EXPECT_EQ(l.at(2 * GiB), 2 * GiB | 0x1e3);
    EXPECT_EQ(l.at(3 * GiB), 3 * GiB | 0x1e3); // a 2 MiB leaf under a new table
    EXPECT_EQ(l.size(), 3u);
    EXPECT_EQ(walk(3 * GiB).leaf_size, MiB2);
    EXPECT_EQ(walk(GiB + 5).leaf_size, GiB);
}

// ---------------------------------------------------------------------------
// Page faults
// ---------------------------------------------------------------------------

class AddrSpacePageFault : public AddrSpaceTest {
protected:
    // The address lies above the 4 GiB that the startup tables map, so a first access finds
    // nothing there. Its 2 MiB unit starts at 0x123400000 and its 4 KiB page at 0x123456000.
    static constexpr uint64_t FAULT_ADDR = 0x123456789ull;
    // Leaves the adopted startup tables both in CR3 and in boot_top_table. The handler maps a page
    // only while these two agree, so the tests below break that state on purpose when they want a
    // report.
    void SetUp() override
    {
        AddrSpaceTest::SetUp();
        build_startup_tables(m, 0);
        cpu_fake.cr3 = area();
        setup_boot_identity_map(make_boot_params(0x14000));
        m.console.clear();
    }
    // The report gives the instruction pointer as an offset from the image head, so 0x4242 stays
    // the same wherever the image lies. It matches the ip that fault() puts into the frame.
    std::string expected_report(const char* msg, uint64_t code)
    {
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      "%s\nError Code: %016llx\nCR2: 0x%016llx\nRIP relative to _head: 0x%016llx\n"
                      "\n\nStopping.\n\n\n -- System halted",
                      msg, (unsigned long long)code, (unsigned long long)FAULT_ADDR, 0x4242ull);
        return buf;
    }
    // Returns the report, or "" when the handler returned.
    std::string fault(uint64_t code)
    {
        cpu_fake.cr2 = FAULT_ADDR;
        pt_regs regs{};
        regs.ip = m.head + 0x4242;
        // Cleared right before the handler runs, so that the returned text holds this fault's
        // report alone and can be compared whole.
        m.console.clear();
        if (fatal_stop_of([&] { handle_boot_page_fault(&regs, code); }))
            return m.console;
        return "";
    }
};

TEST_F(AddrSpacePageFault, AbsentPageFaultsMapExactlyTheir2MiBUnit)
{
    // These codes combine only the write bit (2) and the instruction-fetch bit (0x10). Neither
    // rules out a plain missing page, so the handler maps it and returns.
    for (uint64_t code : {0x0ull, 0x2ull, 0x10ull, 0x12ull}) {
        // The first fault maps the unit for good, so without a fresh machine the next code would
        // find the leaf in place and the count would not grow.
        SetUp();
        const auto before = leaves();
        EXPECT_EQ(fault(code), "") << code;
        auto after = leaves();
        EXPECT_EQ(after.size(), before.size() + 1);
        EXPECT_EQ(after.at(FAULT_ADDR & ~(MiB2 - 1)), (FAULT_ADDR & ~(MiB2 - 1)) | 0x1e3);
    }
}

TEST_F(AddrSpacePageFault, ProtectionUserAndReservedBitFaultsAreReportedAndStop)
{
    // Each of these codes has at least one of bit 0 (page was present), bit 2 (user mode) or bit 3
    // (reserved bit set). Mapping the page would cure none of them. The state is not reset between
    // codes because a reported fault must leave the leaves unchanged.
    for (uint64_t code : {0x1ull, 0x3ull, 0x4ull, 0x6ull, 0x8ull, 0x9ull, 0xdull, 0x11ull, 0x1full}) {
        const auto before = leaves();
        EXPECT_EQ(fault(code), expected_report("Unexpected page-fault:", code)) << code;
        EXPECT_EQ(leaves(), before);
    }
}

TEST_F(AddrSpacePageFault, AnyFaultOnTheEarlyGhcbPageIsReportedAsSuch)
{
    m.ghcb_page = FAULT_ADDR & ~0xfffull;
    EXPECT_EQ(fault(0), expected_report("Page-fault on GHCB page:", 0));
    EXPECT_EQ(fault(2), expected_report("Page-fault on GHCB page:", 2));
    // The error-code check comes first.
    EXPECT_EQ(fault(9), expected_report("Unexpected page-fault:", 9));
    // The next 4 KiB page lies in the same 2 MiB unit as the fault, so this shows that the
    // comparison is made per 4 KiB page. It comes last because this fault really maps the unit.
    m.ghcb_page = (FAULT_ADDR & ~0xfffull) + 0x1000;
    EXPECT_EQ(fault(0), "");
}

TEST_F(AddrSpacePageFault, FaultBeforeSetupIsReportedInsteadOfWalkingTableZero)
{
    // Error code 0 would normally be cured by mapping, so the report can only come from the
    // missing top table.
    boot_top_table = 0; // install_boot_idt has run, set-up has not
    EXPECT_EQ(fault(0), expected_report("Unexpected page-fault:", 0));
}

TEST_F(AddrSpacePageFault, FaultWhileFreshTablesAreNotYetLoadedIsReportedNotRepeated)
{
    // The 64-bit road: set-up fills a fresh table while the loader's is in
    // CR3. Mapping into the fresh table cannot cure the access.
    m.add_region(0x100000, 0x1000);
    // boot_top_table still names the adopted tables while CR3 now names another page. If the
    // handler mapped and returned, the same access would fault again without end.
    cpu_fake.cr3 = 0x100000;
    const auto before = leaves();
    EXPECT_EQ(fault(0), expected_report("Unexpected page-fault:", 0));
    EXPECT_EQ(leaves(), before);
}

TEST_F(AddrSpacePageFault, FaultDuringAdoptedSetupIsCuredBecauseTheTablesAreLive)
{
    // On the 32-bit road the adopted tables are in CR3 during set-up: a node
    // above 4 GiB is reached through the handler.
    SetUp();
    EXPECT_EQ(boot_top_table, cpu_fake.cr3);
    EXPECT_EQ(fault(2), "");
}

// ---------------------------------------------------------------------------
// change_page_bits
// ---------------------------------------------------------------------------

class AddrSpacePageBits : public AddrSpacePageFault {};

TEST_F(AddrSpacePageBits, TwoPagesOfOneLeafSplitItOnce)
{
    // Both pages belong to the 2 MiB leaf at 0x10000000, as its 4 KiB pages 3 and 5. The first
    // call takes a pool page to split the leaf; the second finds the split done and takes none.
    const uint64_t a = 0x10003000, b = 0x10005000;
    const uint64_t used = table_page_pool.used;
    m.cr3_writes.clear();
    EXPECT_EQ(mark_page_not_present(a), 0);
    EXPECT_EQ(table_page_pool.used, used + 4096);
    EXPECT_EQ(m.cr3_writes.size(), 2u) << "after the split and at the end";
    EXPECT_EQ(mark_page_not_present(b), 0);
    EXPECT_EQ(table_page_pool.used, used + 4096);

    // The first 2 MiB-level table is the third startup page, and 0x10000000 >> 21 is entry 128, so
    // the entry sits at offset 0x2400 of the area.
    const uint64_t pmd = m.q(area() + 0x2000 + 8 * (0x10000000 >> 21));
    EXPECT_EQ(pmd & 0xfff, 0x63u);
    const uint64_t pt = pmd & ~0xfffull;
    for (uint64_t i = 0; i < 512; i++) {
        // The new entries get their flags from the mapping info, not from the old leaf: 0x1e3
        // without the large-page bit 0x80 is 0x163, whereas the startup leaf's 0x183 would have
        // given 0x103. The two pages made absent lose bit 0 and nothing else.
        uint64_t want = (0x10000000 + i * 4096) | 0x163;
        if (i == 3 || i == 5)
            want &= ~1ull;
        ASSERT_EQ(m.q(pt + 8 * i), want) << i;
    }
    for (auto& e : m.events)
        EXPECT_TRUE(e.rfind("clflush", 0) != 0 && e != "mfence") << "no flush without a C-bit change";
}

TEST_F(AddrSpacePageBits, DecryptFlushesAndSharesBeforeClearingTheCBit)
{
    sme_me_mask = CBIT;
    // The fixture's startup leaves have no C-bit. The split fills its entries from page_flag, so
    // setting the bit here makes the page encrypted before it is to be decrypted.
    boot_mapping_info.page_flag |= CBIT;
    const uint64_t page = 0x10007000;
    bool checked = false;
    // The hook runs inside the call and so sees the entry as it stands at that moment. The checked
    // flag proves that it ran; without it, a hook never called would pass unnoticed.
    m.on_make_shared = [&](uint64_t p) {
        EXPECT_EQ(p, page);
        EXPECT_TRUE(walk(page).leaf_entry & CBIT) << "still encrypted when shared";
        checked = true;
    };
    m.events.clear();
    EXPECT_EQ(mark_page_decrypted(page + 0x123), 0);
    EXPECT_TRUE(checked);
    EXPECT_FALSE(walk(page).leaf_entry & CBIT);
    // The full sequence is the CR3 load after the split, a fence, 64 flushes of 64 bytes covering
    // the whole page, the share, and the CR3 load after the entry was changed: 68 events. The
    // flushes begin at the page start although the call passed page + 0x123.
    std::vector<std::string> want{"cr3 " + [&] { char b[32]; std::snprintf(b, 32, "%llx", (unsigned long long)boot_top_table); return std::string(b); }(), "mfence"};
    for (uint64_t off = 0; off < 4096; off += 64) {
        char b[40];
        std::snprintf(b, sizeof b, "clflush %llx", (unsigned long long)(page + off));
        want.push_back(b);
    }
    want.push_back("shared 10007000");
    want.push_back(want.front());
    EXPECT_EQ(m.events, want);
}

TEST_F(AddrSpacePageBits, EncryptSetsTheCBitBeforeMakingThePagePrivate)
{
    sme_me_mask = CBIT;
    // page_flag is left without the C-bit here, so the split yields unencrypted entries and the
    // bit seen in the hook must come from the attribute change itself.
    const uint64_t page = 0x10009000;
    bool checked = false;
    m.on_make_private = [&](uint64_t p) {
        EXPECT_EQ(p, page);
        EXPECT_TRUE(walk(page).leaf_entry & CBIT);
        checked = true;
    };
    m.events.clear();
    EXPECT_EQ(mark_page_encrypted(page), 0);
    EXPECT_TRUE(checked);
    // Event 0 is the CR3 load after the split, so the fence comes next: caches are flushed in this
    // direction as well.
    EXPECT_EQ(m.events[1], "mfence");
    EXPECT_EQ(std::count_if(m.events.begin(), m.events.end(), [](auto& e) { return e.rfind("shared", 0) == 0; }), 0);
}

TEST_F(AddrSpacePageBits, SplitWithAnEmptyPoolFailsAndLeavesTheLeaf)
{
    // Marks the pool as used up. The split must get its page before it touches the leaf, so that a
    // failure leaves the 2 MiB mapping whole.
    table_page_pool.used = table_page_pool.size;
    const uint64_t pmd_pa = area() + 0x2000 + 8 * (0x10000000 >> 21);
    const uint64_t before = m.q(pmd_pa);
    EXPECT_EQ(mark_page_not_present(0x10003000), ERR_NO_MEMORY);
    EXPECT_EQ(m.q(pmd_pa), before);
}

TEST_F(AddrSpacePageBits, AnAbsentAddressIsMappedByTheFaultBeforeTheWalk)
{
    const uint64_t page = 6 * GiB + 0x5000;
    // The call touches the address first; the one counted fault lets the handler map its 2 MiB
    // unit. Only then does the walk find a leaf to split, which is why the neighbouring page ends
    // up present with a 4 KiB leaf.
    EXPECT_EQ(mark_page_not_present(page), 0);
    EXPECT_EQ(m.fault_count, 1);
    EXPECT_FALSE(walk(page).present);
    EXPECT_TRUE(walk(page + 0x1000).present);
    EXPECT_EQ(walk(page + 0x1000).leaf_size, 4096u);
}

// ---------------------------------------------------------------------------
// Property test against the walker
// ---------------------------------------------------------------------------

TEST_F(AddrSpaceIdentMap, RandomRangesMapIdentityAndTakeExactlyTheNeededTables)
{
    // The fixed seed makes a failing iteration repeat on the next run.
    std::mt19937_64 rng(20261217);
    for (int iter = 0; iter < 600; iter++) {
        SetUp();
        const bool five = rng() & 1;
        const bool adopt = rng() & 1;
        // The C-bit sits above every address used here, as on real parts.
        const uint64_t cbit = (rng() & 1) ? (1ull << 51) : 0;
        sme_me_mask = cbit;
        if (five) {
            pgtable_l5_enabled = 1;
            pgdir_shift = 48;
            ptrs_per_p4d = 512;
            cpu_fake.cr4 = CR4_LA57;
        }
        // These hold the regions that have a table before the run, keyed by address >> 48, >> 39
        // and >> 30. Adopted tables cover region 0 at the upper levels and GiBs 0 to 3; with a
        // loader's table all three stay empty.
        std::set<uint64_t> have5, have4, have3;
        if (adopt) {
            build_startup_tables(m, cbit);
            have4.insert(0);
            for (uint64_t g = 0; g < 4; g++)
                have3.insert(g);
            if (five) {
                const uint64_t top = area() + 0x20000;
                std::memset(m.at(top), 0, 4096);
                m.q(top) = area() | cbit | 0x67;
                cpu_fake.cr3 = top;
                have5.insert(0);
            } else {
                cpu_fake.cr3 = area();
            }
        } else {
            m.add_region(0x100000, 0x1000);
            cpu_fake.cr3 = 0x100000;
        }
        // The image and the boot page share GiB 0 with the startup tables.
        boot_params* bp = make_boot_params(0x14000);
        // Set-up maps these by itself, so they belong in the prediction. The last one falls into
        // the same 2 MiB unit as the boot page and adds no leaf.
        std::vector<std::pair<uint64_t, uint64_t>> ranges = {{TEST_HEAD, TEST_HEAD + TEST_IMAGE_SPAN},
                                                             {0x14000, 0x15000},
                                                             {0, 2048}};
        setup_boot_identity_map(bp);
        const auto startup_leaves = leaves();

        // 51 bits keep addresses below the C-bit at bit 51, and 46 bits stay inside the lower half
        // with four levels.
        const uint64_t top_bits = five ? 51 : 46;
        const int n = 1 + rng() % 4;
        for (int i = 0; i < n; i++) {
            uint64_t s = rng() & ((1ull << top_bits) - 1);
            // Rounds down to 1 GiB or 512 GiB and then steps back by less than 8 MiB, so that many
            // ranges cross into the next table. If s rounds to 0 the subtraction wraps; the mask
            // below brings it back into range.
            if (rng() & 1) // near a boundary of a 1 GiB / 512 GiB region
                s = (s & ~((1ull << (30 + 9 * (rng() % 2))) - 1)) - (rng() % (4 * MiB2));
            s &= (1ull << top_bits) - 1;
            // Leaves 32 MiB of room at the top, and a range is shorter than 16 MiB, so s + len
            // cannot pass the limit.
            if (s > (1ull << top_bits) - 16 * MiB2)
                s = (1ull << top_bits) - 16 * MiB2;
            const uint64_t len = rng() % (8 * MiB2);
            ranges.push_back({s, s + len});
            map_identity_range(s, s + len);
        }

        // A set, because ranges may overlap and a unit mapped twice still has one leaf and costs
        // no further table.
        std::set<uint64_t> units;
        for (auto [s, e] : ranges) {
            const uint64_t ws = s & ~(MiB2 - 1), we = (e + MiB2 - 1) & ~(MiB2 - 1);
            for (uint64_t u = ws; u < we; u += MiB2)
                units.insert(u);
        }
        // A fresh start pays for its top page, adopted tables do not. Each region without a table
        // then adds one page per level: with four levels, a fresh start and low ranges only, that
        // is 1 + 1 + 1 = 3.
        uint64_t expected_pages = adopt ? 0 : 1;
        std::set<uint64_t> t5, t4, t3;
        for (uint64_t u : units) {
            if (five && !have5.count(u >> 48))
                t5.insert(u >> 48);
            if (!have4.count(u >> 39))
                t4.insert(u >> 39);
            if (!have3.count(u >> 30))
                t3.insert(u >> 30);
        }
        expected_pages += t5.size() + t4.size() + t3.size();
        ASSERT_EQ(table_page_pool.used, expected_pages * 4096) << "iteration " << iter;

        const auto all = leaves();
        for (uint64_t u : units) {
            Walk w = walk(u);
            ASSERT_TRUE(w.present) << iter << std::hex << " unit " << u;
            ASSERT_EQ(w.pa, u);
            // Leaves that existed after set-up are left out here, as adopted ones carry other
            // flags; the loop below checks that they did not change.
            if (!startup_leaves.count(u & ~(w.leaf_size - 1)) && !(adopt && u < 4 * GiB)) {
                ASSERT_EQ(w.leaf_entry, u | cbit | 0x1e3);
            }
        }
        for (auto [va, e] : startup_leaves)
            ASSERT_EQ(all.at(va), e) << "existing leaves keep their flags";
        size_t low_units = 0;
        for (uint64_t u : units)
            low_units += u < 4 * GiB;
        // Adopted tables bring 2048 leaves for 4 GiB. Units below 4 GiB are already among those,
        // so they are subtracted to avoid counting them twice.
        ASSERT_EQ(all.size(), units.size() + (adopt ? 2048 - low_units : 0));
    }
}

} // namespace
