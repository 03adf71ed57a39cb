// Slot runs: how windows become candidates, 1 GiB pages held back, the cut
// around avoided ranges, fixed (non-hot-pluggable) memory, and the choice.
#include <gtest/gtest.h>

#include "boot/placement/kaslr.h"
#include "boot/setup_data_walk.h"
#include "tests/boot/placement/kaslr/fixture.h"
#include "tests/support/setup_data_chain.h"

namespace {

// Feeds hand-built memory windows to the slot scan at several depths, from storing one run to
// scanning a whole region, and compares the runs and totals left in the placement state. A run is
// a base and a count of 2 MiB steps at which the whole image still fits, so a window of length L
// that holds the image gives 1 + (L - IMG) / 2 MiB slots. State builds up from call to call, so
// the loops start every case from a fresh PlacementCase. Scans also depend on the placement limit,
// the avoid list and the setup_data chain, which must be in place before the call.
constexpr uint64_t IMG = 0x3c00000;  // a kernel of 60 MiB

class KaslrSlots : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Rebuilding pc overwrites this limit, so tests that do so and then scan set it again.
        ps.placement_limit = PLACEMENT_LIMIT_L4;
        phys.install();
    }
    void TearDown() override { FakePhys::uninstall(); }
    PlacementCase pc;
    // Bound to the member, not to a copy: assigning a new PlacementCase to pc replaces the state
    // in place and ps still names it. pc has to be declared first.
    placement_state& ps = pc.st;
    BootPage page;
    FakePhys phys;
};

TEST_F(KaslrSlots, WindowLengthToSlotCount)
{
    struct {
        uint64_t size;
        // One slot needs the full 60 MiB and another needs a full 2 MiB more: 62 MiB - 1 still
        // gives 1, 62 MiB gives 2, and 70 MiB gives 1 + 10 / 2 = 6.
        uint64_t count;
    } cases[] = {{IMG, 1}, {IMG + 2 * MiB - 1, 1}, {IMG + 2 * MiB, 2}, {IMG + 10 * MiB, 6}};
    for (auto& c : cases) {
        pc = PlacementCase();
        ps.placement_limit = PLACEMENT_LIMIT_L4;
        scan_region_for_slots(ps, {64 * MiB, c.size}, 0, IMG);
        if (c.size < IMG) {
            EXPECT_EQ(ps.slot_run_count, 0u);
            continue;
        }
        ASSERT_EQ(ps.slot_run_count, 1u);
        EXPECT_EQ(ps.slot_runs[0].base, 64 * MiB);
        EXPECT_EQ(ps.slot_runs[0].count, c.count) << c.size;
        EXPECT_EQ(ps.slot_total, c.count);
    }
    pc = PlacementCase();
    ps.placement_limit = PLACEMENT_LIMIT_L4;
    // One byte less than the image gives no run at all, rather than a run with count 0.
    scan_region_for_slots(ps, {64 * MiB, IMG - 1}, 0, IMG);
    EXPECT_EQ(ps.slot_run_count, 0u);
}

TEST_F(KaslrSlots, RegionIsRaisedToMinimumAndAlignedAndCutAtLimit)
{
    ps.placement_limit = 200 * MiB;
    // The start goes from 1 MiB + 5 to the 17 MiB minimum and then up to the 2 MiB boundary at 18
    // MiB. The end, 401 MiB + 5, is cut to 200 MiB, which leaves 1 + (182 - 60) / 2 = 62 slots.
    scan_region_for_slots(ps, {1 * MiB + 5, 400 * MiB}, 17 * MiB, IMG);
    ASSERT_EQ(ps.slot_run_count, 1u);
    EXPECT_EQ(ps.slot_runs[0].base, 18 * MiB);
    EXPECT_EQ(ps.slot_runs[0].count, 1 + (200 * MiB - 18 * MiB - IMG) / (2 * MiB));
}

TEST_F(KaslrSlots, AvoidedRangesSplitTheWindow)
{
    // Lowest start first; a zero-sized range strictly inside still splits.
    ps.avoid_list[4] = {700 * MiB, 10 * MiB};
    // The zero-sized range ends where it starts, at 300 MiB + 4 KiB, and the next window begins at
    // the following 2 MiB boundary, 302 MiB.
    ps.avoid_list[5] = {300 * MiB + 4096, 0};
    // A single avoided byte at 100 MiB costs the whole 2 MiB step, so the next base is 102 MiB.
    // The entries are deliberately out of address order, since the scan must not rely on their
    // index.
    ps.avoid_list[0] = {100 * MiB, 1};
    scan_region_for_slots(ps, {64 * MiB, 1024 * MiB}, 0, IMG);
    // [64, 100) too short; [102, 300M+4K) ; [302, 700) ; [710, 1088)
    ASSERT_EQ(ps.slot_run_count, 3u);
    EXPECT_EQ(ps.slot_runs[0].base, 102 * MiB);
    EXPECT_EQ(ps.slot_runs[0].count, 1 + (300 * MiB + 4096 - 102 * MiB - IMG) / (2 * MiB));
    EXPECT_EQ(ps.slot_runs[1].base, 302 * MiB);
    EXPECT_EQ(ps.slot_runs[2].base, 710 * MiB);
    EXPECT_EQ(ps.slot_runs[2].count, 1 + (1088 * MiB - 710 * MiB - IMG) / (2 * MiB));
}

TEST_F(KaslrSlots, SetupDataNodesAndIndirectTargetsAreAvoided)
{
    // Chain: a plain node at 200 MiB (data 100 bytes), an indirect node at
    // 400 MiB naming [600 MiB, 601 MiB), and an indirect node whose inner type
    // is itself the indirect flag (its target is not avoided).
    uint8_t* n1 = phys.add(200 * MiB, 16 + 100);
    uint8_t* n2 = phys.add(400 * MiB, 16 + 24);
    uint8_t* n3 = phys.add(800 * MiB, 16 + 24);
    auto put = [](uint8_t* p, uint64_t next, uint32_t type, uint32_t len) {
        setup_data* sd = reinterpret_cast<setup_data*>(p);
        sd->next = next;
        sd->type = type;
        sd->len = len;
    };
    put(n1, 400 * MiB, SETUP_DATA_E820_EXTENSION, 100);
    put(n2, 800 * MiB, SETUP_DATA_INDIRECT, 24);
    put(n3, 0, SETUP_DATA_INDIRECT, 24);
    // The indirect record is the node's payload and starts right after the 16-byte setup_data
    // header.
    setup_indirect* i2 = reinterpret_cast<setup_indirect*>(n2 + 16);
    i2->type = SETUP_DATA_INDIRECT | SETUP_DATA_E820_EXTENSION;
    i2->addr = 600 * MiB;
    i2->len = MiB;
    setup_indirect* i3 = reinterpret_cast<setup_indirect*>(n3 + 16);
    i3->type = SETUP_DATA_INDIRECT;
    // This target lies inside the last window, so avoiding it would split the fifth run or shorten
    // it.
    i3->addr = 900 * MiB;
    i3->len = MiB;
    // The chain is found through this header field, so it must be set before the scan.
    page.bp->hdr.setup_data = 200 * MiB;

    scan_region_for_slots(ps, {64 * MiB, 1024 * MiB}, 0, IMG);
    std::vector<uint64_t> bases;
    for (uint32_t i = 0; i < ps.slot_run_count; i++)
        bases.push_back(ps.slot_runs[i].base);
    EXPECT_EQ(bases, (std::vector<uint64_t>{64 * MiB, 202 * MiB, 402 * MiB, 602 * MiB, 802 * MiB}));
    // The last run reaches the region's end: 900 MiB was not avoided.
    EXPECT_EQ(ps.slot_runs[4].count, 1 + (1088 * MiB - 802 * MiB - IMG) / (2 * MiB));
}

// A chain that comes back on itself stops the slot walk with its message
// instead of holding it for ever.
TEST_F(KaslrSlots, SetupDataChainThatLoopsStops)
{
    for (const setup_data_loop& l : SETUP_DATA_LOOPS) {
        SCOPED_TRACE(l.name);
        pc = PlacementCase();
        ps.placement_limit = PLACEMENT_LIMIT_L4;
        // Every case adds nodes at the same physical addresses, so those of the previous case have
        // to go first.
        phys.clear();
        std::vector<uint64_t> at;
        for (int i = 0; i < SETUP_DATA_LOOP_NODES; i++) {
            at.push_back(200 * MiB + i * 200 * MiB);
            phys.add(at.back(), sizeof(setup_data));
        }
        link_setup_data(&page.bp->hdr.setup_data, at, l.back_to,
                        [&](uint64_t pa) { return reinterpret_cast<setup_data*>(phys.host(pa)); });
        // A value comes back just when the scan halts; value_or turns an ordinary return into a
        // failed comparison instead of access to an empty optional.
        const std::string stopped =
            fatal_stop_of([&] { scan_region_for_slots(ps, {64 * MiB, 1024 * MiB}, 0, IMG); }).value_or("");
        EXPECT_EQ(stopped, SETUP_DATA_LOOP_MESSAGE);
    }
}

// Ranges that reach the top of the address space: the walk ends there
// instead of rounding past 2^64 back to 0 and starting over (for ever when
// nothing below fits, or with runs below the range when something does).
struct TopCase {
    const char* name;
    mem_range region;
    std::vector<mem_range> avoided;  // ps.avoid_list[4..]
    std::vector<slot_run> runs;
};

// The largest 64-bit value, one below 2^64; a range's size is written as TOP minus its start so
// that start + size does not itself overflow.
constexpr uint64_t TOP = ~0ull;

// An end of 2^64 - 1 or 2^64 - 1 MiB becomes 0 when rounded up to 2 MiB, while 2^64 - 2 MiB is
// already aligned and stays put. In the last case [200, 201) MiB splits the part below 700 MiB
// into [64, 200) with 39 slots and [202, 700) with 220.
const TopCase top_cases[] = {
    {"avoided range ends at 2^64 - 1", {64 * MiB, GiB}, {{2 * MiB, TOP - 2 * MiB}}, {}},
    {"avoided range ends 1 MiB below 2^64", {64 * MiB, GiB}, {{512 * MiB, TOP - 512 * MiB - MiB + 1}},
     {{64 * MiB, 1 + (448 * MiB - IMG) / (2 * MiB)}}},
    {"avoided range ends on the last 2 MiB boundary", {64 * MiB, GiB}, {{512 * MiB, TOP - 512 * MiB - 2 * MiB + 1}},
     {{64 * MiB, 1 + (448 * MiB - IMG) / (2 * MiB)}}},
    {"later ranges still split what lies below", {64 * MiB, GiB},
     {{700 * MiB, TOP - 700 * MiB}, {200 * MiB, MiB}},
     {{64 * MiB, 1 + (200 * MiB - 64 * MiB - IMG) / (2 * MiB)}, {202 * MiB, 1 + (498 * MiB - IMG) / (2 * MiB)}}},
};

TEST_F(KaslrSlots, RangesReachingTheTopEndTheWalk)
{
    for (const TopCase& c : top_cases) {
        pc = PlacementCase();
        ps.placement_limit = PLACEMENT_LIMIT_L4;
        for (size_t i = 0; i < c.avoided.size(); i++)
            ps.avoid_list[AVOID_USER_FIRST + i] = c.avoided[i];
        scan_region_for_slots(ps, c.region, 0, IMG);
        std::vector<slot_run> runs(ps.slot_runs, ps.slot_runs + ps.slot_run_count);
        // The assertion leaves the test on a size mismatch, so the loop below cannot index past
        // the expected runs.
        ASSERT_EQ(runs.size(), c.runs.size()) << c.name;
        for (size_t i = 0; i < runs.size(); i++) {
            EXPECT_EQ(runs[i].base, c.runs[i].base) << c.name;
            EXPECT_EQ(runs[i].count, c.runs[i].count) << c.name;
        }
    }
}

TEST_F(KaslrSlots, TableOfHundredRunsIsFull)
{
    // Each window holds exactly one slot. The window at 100 GiB finds the table full and is
    // dropped, and the slot total does not count it either.
    for (int i = 0; i < 101; i++)
        store_slot_run(ps, {(uint64_t)i * GiB, IMG}, IMG);
    EXPECT_EQ(ps.slot_run_count, MAX_SLOT_RUNS);
    EXPECT_EQ(ps.slot_total, 100u);
    EXPECT_EQ(ps.slot_runs[99].base, 99 * GiB);
}

struct GbCase {
    const char* name;
    mem_range window;
    // How many aligned 1 GiB pages are still to be held back from the candidates; each page taken
    // lowers it by one.
    uint64_t budget;
    std::vector<slot_run> runs;
    uint64_t budget_after;
};

// With budget 1, [512 MiB, 3.5 GiB) loses its lowest whole page, [1, 2) GiB; the 512 MiB head
// keeps 227 slots and the 1536 MiB tail 739. A window without a whole aligned page spends nothing,
// and a head or tail shorter than the image is dropped although its page is still charged.
const GbCase gb_cases[] = {
    {"no budget", {GiB, 3 * GiB}, 0, {{GiB, 1 + (3 * GiB - IMG) / (2 * MiB)}}, 0},
    {"window inside one page", {GiB + 2 * MiB, 512 * MiB}, 2, {{GiB + 2 * MiB, 1 + (512 * MiB - IMG) / (2 * MiB)}}, 2},
    {"head and tail kept", {512 * MiB, 3 * GiB}, 1,
     {{512 * MiB, 1 + (512 * MiB - IMG) / (2 * MiB)}, {2 * GiB, 1 + (1536 * MiB - IMG) / (2 * MiB)}}, 0},
    {"all pages withheld", {GiB, 2 * GiB}, 5, {}, 3},
    {"exact budget", {GiB, 2 * GiB}, 2, {}, 0},
    {"short head dropped", {GiB - 32 * MiB, GiB + 32 * MiB + IMG}, 1,
     {{2 * GiB, 1}}, 0},
    {"short tail dropped", {GiB, GiB + 32 * MiB}, 1, {}, 0},
};

TEST_F(KaslrSlots, GigabytePagesAreWithheld)
{
    for (const GbCase& c : gb_cases) {
        pc = PlacementCase();
        ps.gb_page_budget = c.budget;
        record_slot_window(ps, c.window, IMG);
        std::vector<slot_run> runs(ps.slot_runs, ps.slot_runs + ps.slot_run_count);
        ASSERT_EQ(runs.size(), c.runs.size()) << c.name;
        for (size_t i = 0; i < runs.size(); i++) {
            EXPECT_EQ(runs[i].base, c.runs[i].base) << c.name;
            EXPECT_EQ(runs[i].count, c.runs[i].count) << c.name;
        }
        EXPECT_EQ(ps.gb_page_budget, c.budget_after) << c.name;
    }
}

TEST_F(KaslrSlots, BudgetIsSpentAcrossRegionsInWalkOrder)
{
    // The budget lives in the state, so what the first region spends is gone for the second: [1,
    // 2) and [4, 5) GiB are withheld and [5, 7) GiB remains.
    ps.gb_page_budget = 2;
    scan_region_for_slots(ps, {GiB, GiB}, 0, IMG);      // one page withheld
    scan_region_for_slots(ps, {4 * GiB, 3 * GiB}, 0, IMG);  // one more, then the rest is kept
    ASSERT_EQ(ps.slot_run_count, 1u);
    EXPECT_EQ(ps.slot_runs[0].base, 5 * GiB);
    EXPECT_EQ(ps.gb_page_budget, 0u);
}

TEST_F(KaslrSlots, FixedRangesRestrictRegions)
{
    ps.fixed_range_count = 2;
    ps.fixed_ranges[0] = {0, 512 * MiB};
    ps.fixed_ranges[1] = {2 * GiB, 2 * GiB};
    // Just the overlaps with fixed memory count: [256, 512) MiB gives 99 slots and [2, 3.25) GiB
    // gives 611. False means that the run table still has room.
    EXPECT_FALSE(scan_memory_region(ps, {256 * MiB, 3 * GiB}, 0, IMG));
    ASSERT_EQ(ps.slot_run_count, 2u);
    EXPECT_EQ(ps.slot_runs[0].base, 256 * MiB);
    EXPECT_EQ(ps.slot_runs[0].count, 1 + (256 * MiB - IMG) / (2 * MiB));
    EXPECT_EQ(ps.slot_runs[1].base, 2 * GiB);
    EXPECT_EQ(ps.slot_runs[1].count, 1 + (1280 * MiB - IMG) / (2 * MiB));
}

TEST_F(KaslrSlots, ScanReportsFullTable)
{
    for (uint32_t i = 0; i < 99; i++)
        store_slot_run(ps, {(uint64_t)i * GiB, IMG}, IMG);
    // The 99 stored runs leave one place; this region takes it, and the scan returns true so that
    // a caller can stop.
    EXPECT_TRUE(scan_memory_region(ps, {200 * GiB, GiB}, 0, IMG));
    pc = PlacementCase();
    ps.placement_limit = PLACEMENT_LIMIT_L4;
    ps.fixed_range_count = 1;
    // The range covers the whole region, so the same full-table answer is now checked on the path
    // that goes through fixed ranges.
    ps.fixed_ranges[0] = {0, 1ull << 45};
    for (uint32_t i = 0; i < 99; i++)
        store_slot_run(ps, {(uint64_t)i * GiB, IMG}, IMG);
    EXPECT_TRUE(scan_memory_region(ps, {200 * GiB, GiB}, 0, IMG));
}

TEST_F(KaslrSlots, SlotAddressWalksRunsInOrder)
{
    store_slot_run(ps, {GiB, IMG + 4 * MiB}, IMG);  // 3 slots
    store_slot_run(ps, {4 * GiB, IMG}, IMG);        // 1 slot
    EXPECT_EQ(slot_address(ps, 0), GiB);
    EXPECT_EQ(slot_address(ps, 2), GiB + 4 * MiB);
    EXPECT_EQ(slot_address(ps, 3), 4 * GiB);
    EXPECT_EQ(slot_address(ps, 4), GiB);  // modulo the total
    // With no slots the total is 0, so the lookup has to answer 0 instead of taking a remainder by
    // zero.
    pc = PlacementCase();
    EXPECT_EQ(slot_address(ps, 7), 0u);
}

}  // namespace
