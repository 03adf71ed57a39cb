// Placement against a brute-force oracle: over thousands of random boot pages
// (E820 rows, payload and initrd, "memmap"/"mem" words, setup_data chains,
// SRAT fixed memory) every legal 2 MiB-aligned place is a candidate, every
// candidate is reachable by exactly one random value, and nothing else is.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include <stdio.h>

#include "boot/placement/kaslr.h"
#include "tests/boot/placement/kaslr/fixture.h"

namespace {

// Draws a random memory layout in each round and records it twice: on the boot page and in fake
// physical memory for pick_kernel_location, and in a Scenario for legal(). legal() then judges
// each multiple of U below SPACE, and that set must equal the addresses slot_address gives for the
// values below slot_total. The two records have to stay in step, so whatever is added to the page
// as an obstacle or a limit must also go into the Scenario.
constexpr uint64_t U = 2 * MiB;
// RAM cut points are taken modulo SPACE, so trying the 2048 multiples of U below it covers every
// place a kernel could start.
constexpr uint64_t SPACE = 4 * GiB;  // every generated address lies below

struct Scenario {
    std::vector<mem_range> ram;      // E820 RAM rows, disjoint
    // Empty means no restriction, not that no memory qualifies.
    std::vector<mem_range> fixed;    // SRAT non-hot-pluggable ranges, disjoint
    std::vector<mem_range> avoided;  // everything the kernel must not touch
    uint64_t minimum;
    // An exclusive end: the kernel may finish exactly here.
    uint64_t limit;
    uint64_t size;
};

// Disjoint ranges from sorted random cut points, at 4 KiB or 2 MiB grain.
std::vector<mem_range> disjoint(std::mt19937_64& rng, int n, uint64_t grain)
{
    // Sorted cuts are taken in pairs, so 1, 3, 3, 8 gives [1, 3) and [3, 8): ranges may touch but
    // not overlap. A pair of equal cuts is dropped, so fewer than n ranges, or none, can come
    // back.
    std::vector<uint64_t> cuts;
    for (int i = 0; i < 2 * n; i++)
        cuts.push_back(rng() % (SPACE / grain) * grain);
    std::sort(cuts.begin(), cuts.end());
    std::vector<mem_range> out;
    for (int i = 0; i < n; i++)
        if (cuts[2 * i + 1] > cuts[2 * i])
            out.push_back({cuts[2 * i], cuts[2 * i + 1] - cuts[2 * i]});
    return out;
}

mem_range random_range(std::mt19937_64& rng)
{
    uint64_t grain = rng() % 2 ? 4096 : U;
    uint64_t start = rng() % (SPACE / grain) * grain;
    // At least one draw in four is empty, to try ranges that have a start but no length.
    uint64_t size = rng() % 4 == 0 ? 0 : rng() % (256 * MiB / 4096) * 4096;
    return {start, size};
}

bool legal(const Scenario& s, uint64_t a)
{
    if (a < s.minimum || a + s.size > s.limit)
        return false;
    bool inside = false;
    for (const mem_range& r : s.ram) {
        if (s.fixed.empty()) {
            inside |= r.start <= a && a + s.size <= r.start + r.size;
            continue;
        }
        for (const mem_range& f : s.fixed) {
            // When the row and the range do not meet, hi falls below lo and no address passes the
            // next test, so no separate check is needed.
            uint64_t lo = std::max(r.start, f.start), hi = std::min(r.start + r.size, f.start + f.size);
            inside |= lo <= a && a + s.size <= hi;
        }
    }
    if (!inside)
        return false;
    // An empty range still counts when it lies strictly inside the image: one at 3 MiB rules out
    // [2 MiB, 4 MiB), but one at 2 MiB does not.
    for (const mem_range& v : s.avoided)
        if (v.start < a + s.size && v.start + v.size > a)
            return false;
    return true;
}

TEST(KaslrOracle, EveryLegalSlotExactlyOnce)
{
    // The fixed seed repeats the same rounds in each run of a build, so the round number in a
    // failure message can be found again.
    std::mt19937_64 rng(20261216);
    // Counted so that the test cannot pass by skipping nearly all rounds or by comparing empty
    // sets.
    int compared = 0, with_candidates = 0;
    const int rounds = 4000;
    for (int round = 0; round < rounds; round++) {
        PlacementCase pc;
        placement_state& ps = pc.st;
        BootPage page;
        FakePhys phys;
        phys.install();
        Scenario s;

        s.ram = disjoint(rng, 1 + rng() % 5, rng() % 2 ? 4096 : U);
        for (const mem_range& r : s.ram)
            page.add_e820(r.start, r.size);
        // A non-RAM row is never offered.
        page.add_e820(rng() % SPACE, GiB, E820_TYPE_RESERVED);

        s.size = (1 + rng() % 48) * U;
        uint64_t output = (8 + rng() % 400) * U;
        uint64_t input = output + rng() % (64 * MiB);
        // At least input - output, so the span recorded below cannot have a negative size. With
        // output 16 MiB, input 20 MiB and init_size 10 MiB it is [20 MiB, 26 MiB).
        uint32_t init_size = (uint32_t)(input - output + rng() % (128 * MiB));
        page.bp->hdr.init_size = init_size;
        s.avoided.push_back({input, output + init_size - input});
        mem_range initrd = random_range(rng);
        page.bp->hdr.ramdisk_image = (uint32_t)initrd.start;
        page.bp->hdr.ramdisk_size = (uint32_t)initrd.size;
        s.avoided.push_back(initrd);

        std::string cmdline;
        s.limit = PLACEMENT_LIMIT_L4;
        // At most four, because a fifth item would overflow the user entries and turn physical
        // placement off.
        int reserved = rng() % 5;
        for (int i = 0; i < reserved; i++) {
            mem_range r = random_range(rng);
            const char* kind[] = {"$", "#", "!"};
            char item[64];
            snprintf(item, sizeof(item), "%s%llu%s0x%llx", i ? "," : " memmap=", (unsigned long long)r.size,
                     kind[rng() % 3], (unsigned long long)r.start);
            cmdline += item;
            // A range with a start is recorded even when its size is 0. One with neither start nor
            // size changes nothing.
            if (r.start)
                s.avoided.push_back(r);
            else if (r.size)
                s.limit = std::min(s.limit, r.size);  // a reservation at 0 is a limit
        }
        if (rng() % 3 == 0) {
            // From 1 MiB to 4 GiB and never 0, since mem=0 sets no limit.
            uint64_t mem = (rng() % (SPACE / MiB)) * MiB + MiB;
            cmdline += " mem=" + std::to_string(mem / MiB) + "M";
            s.limit = std::min(s.limit, mem);
        }
        if (!cmdline.empty())
            page.set_cmdline(cmdline);

        // setup_data chain: plain and indirect nodes.
        int nodes = rng() % 4;
        // Physical address of the last node linked, with 0 while the chain is empty. It decides
        // whether the next node hangs from the header or from that node.
        uint64_t prev = 0;
        std::vector<mem_range> node_ranges;
        for (int i = 0; i < nodes; i++) {
            uint64_t pa = (rng() % (SPACE / 4096)) * 4096;
            bool indirect = rng() % 2;
            uint32_t len = indirect ? 24 : (uint32_t)(rng() % 8192);
            // Overlapping nodes would overwrite each other in fake memory. Such a draw is skipped,
            // which makes the chain shorter.
            bool clash = false;
            for (const mem_range& n : node_ranges)
                clash |= n.start < pa + 16 + len && pa < n.start + n.size;
            if (clash)
                continue;
            node_ranges.push_back({pa, 16 + (uint64_t)len});
            uint8_t* node = phys.add(pa, 16 + len);
            setup_data* sd = reinterpret_cast<setup_data*>(node);
            sd->type = indirect ? SETUP_DATA_INDIRECT : SETUP_DATA_PCI_ROM;
            sd->len = len;
            s.avoided.push_back({pa, 16 + (uint64_t)len});
            if (indirect) {
                setup_indirect* in = reinterpret_cast<setup_indirect*>(node + 16);
                mem_range target = random_range(rng);
                in->type = SETUP_DATA_INDIRECT | SETUP_DATA_PCI_ROM;
                in->addr = target.start;
                in->len = target.size;
                // An indirect node costs two ranges, its own bytes and the target it points to.
                s.avoided.push_back(target);
            }
            if (prev)
                reinterpret_cast<setup_data*>(phys.host(prev))->next = pa;
            else
                page.bp->hdr.setup_data = pa;
            prev = pa;
        }

        // SRAT in half of the rounds, placed above every generated address.
        if (rng() % 2) {
            s.fixed = disjoint(rng, 1 + rng() % 3, 4096);
            std::vector<bytes> subs;
            for (const mem_range& f : s.fixed)
                subs.push_back(mem_affinity(f.start, f.size, 0));
            subs.push_back(mem_affinity(0, SPACE, 2));  // hot-pluggable: not collected
            // A node starts at most 4 KiB below SPACE and is under 8 KiB plus its header, so this
            // gap keeps the tables clear of the chain.
            put_srat(phys, SPACE + 0x10000, subs);
            page.bp->acpi_rsdp_addr = SPACE + 0x10000;
        }

        s.minimum = (std::min<uint64_t>(output, 512 * MiB) + U - 1) / U * U;
        uint64_t random = rng();
        // The first value picks the physical place, the second the virtual one.
        entropy_script = {random, 0};
        uint64_t out = output, virt = KERNEL_PHYS_BASE;
        pick_kernel_location(ps, input, 0, &out, s.size, &virt);
        // Done before the first ASSERT, which would leave the function with the fake memory still
        // installed.
        FakePhys::uninstall();

        ASSERT_EQ(ps.fixed_range_count, (int)s.fixed.size());
        if (ps.slot_run_count == MAX_SLOT_RUNS)
            continue;  // the table is full: later windows are dropped by design
        compared++;

        std::set<uint64_t> expect;
        for (uint64_t a = 0; a < SPACE; a += U)
            if (legal(s, a))
                expect.insert(a);

        std::set<uint64_t> got;
        for (uint64_t r = 0; r < ps.slot_total; r++) {
            uint64_t a = slot_address(ps, r);
            // insert() reports false for an address already in the set, which would mean two
            // random values share a place.
            ASSERT_TRUE(got.insert(a).second) << "candidate " << a << " reached twice, round " << round;
        }
        ASSERT_EQ(got, expect) << "round " << round << " cmdline '" << cmdline << "'";
        if (expect.empty()) {
            EXPECT_EQ(out, output);
            EXPECT_EQ(warnings.back(), "Physical KASLR disabled: no suitable memory region!");
        } else {
            with_candidates++;
            // The draw is passed as the full 64-bit value, not cut down to slot_total beforehand.
            EXPECT_EQ(out, slot_address(ps, random));
            EXPECT_TRUE(warnings.empty());
        }
    }
    EXPECT_GT(compared, rounds * 9 / 10);
    EXPECT_GT(with_candidates, rounds / 2);
}

}  // namespace
