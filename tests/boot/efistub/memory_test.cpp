// The firmware memory routines: map snapshots (installed or private, and
// nothing left behind on failure), pages below a limit, page release, and the
// random slot checked against a brute-force list of every slot.
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "boot/efistub/fwcall.h"
#include "boot/efistub/memory.h"
#include "boot/efistub/settings.h"
#include "boot/efistub/tables.h"
#include "tests/boot/efistub/fixture.h"

namespace {

// Checks the stub's memory routines by running them on a fake firmware whose memory map the tests
// lay out through cfg. The map and page tests compare results with the firmware's own records of
// allocations, tables and calls. The slot tests turn a list of regions into extra firmware memory,
// let pick() allocate and release one slot, and compare its address with a worked value or with
// the list from all_slots(). Tests fill in cfg before they first use fw() or run(), and after
// restart() where they call it, so the fake is set up from the new values.
constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
// The fake's own memory lies here in both layouts, above every synthetic
// region and below 4 GiB; slot searches end below it.
constexpr uint64_t ARENA = 0x70000000;
// Upper limits are inclusive: they name the last byte a slot may cover, hence the minus one.
constexpr uint64_t BELOW_ARENA = ARENA - 1;

class efistub_memory_map : public stub_test {
protected:
    void SetUp() override
    {
        stub_test::SetUp();
        cfg.arena_base = ARENA;
    }
};
STUB_TEST_LAYOUTS(efistub_memory_map);

TEST_P(efistub_memory_map, private_snapshot_matches_the_firmware_map)
{
    boot_memory_map* map = nullptr;
    efi_status_t status = EFI_LOAD_ERROR;
    run([&] { status = fetch_memory_map(&map, false); });
    ASSERT_EQ(status, EFI_SUCCESS);
    // Read after the fetch, so these rows already include the pool block that holds the snapshot.
    std::vector<EFI_MEMORY_DESCRIPTOR> rows = fw().memory_map();
    uint64_t stride = fw().map_stride();
    EXPECT_EQ(map->desc_size, stride);
    EXPECT_EQ(map->desc_ver, EFI_MEMORY_DESCRIPTOR_VERSION);
    EXPECT_EQ(map->map_key, fw().map_key());
    // map_size counts the bytes in use, while buff_size is the capacity. If the probe saw 10
    // descriptors, the buffer has room for 18 and the final map fills 11 of them.
    EXPECT_EQ(map->map_size, rows.size() * stride);
    // The probe saw one descriptor fewer: the pool block split the arena.
    EXPECT_EQ(map->buff_size, (rows.size() - 1 + 8) * stride);
    ASSERT_EQ(memory_map_entries(map), rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        // Entries are reached through the accessor because UEFI lets the descriptor stride be
        // larger than the structure, so plain array indexing could land between entries.
        EXPECT_EQ(memory_map_entry(map, i)->PhysicalStart, rows[i].PhysicalStart) << i;
        EXPECT_EQ(memory_map_entry(map, i)->Type, rows[i].Type) << i;
    }
    EXPECT_EQ(fw().table(BOOT_MEMORY_MAP_TABLE_GUID), 0u);
    // The newest allocation has to be the snapshot itself, which makes the type check on the next
    // line refer to the right block.
    ASSERT_EQ(fw().allocations().back().addr, (uint64_t)(uintptr_t)map);
    EXPECT_EQ(fw().allocations().back().type, (uint32_t)EfiLoaderData);
    // A private snapshot belongs to the caller, who has to give it back to the pool.
    run([&] { bs_free_pool(map); });
}

TEST_P(efistub_memory_map, installed_snapshot_is_a_configuration_table)
{
    boot_memory_map* map = nullptr;
    efi_status_t status = EFI_LOAD_ERROR;
    run([&] { status = fetch_memory_map(&map, true); });
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(fw().table(BOOT_MEMORY_MAP_TABLE_GUID), (uint64_t)(uintptr_t)map);
    // The installed copy has a different memory type from the private one, which is EfiLoaderData.
    // An operating system keeps ACPI reclaim memory apart until it decides to reuse it.
    EXPECT_EQ(fw().allocations().back().type, (uint32_t)EfiACPIReclaimMemory);
}

struct fetch_failure {
    const char* name;
    const char* service;
    // Which call of the service fails, counted from 1. For GetMemoryMap, 1 is the size probe and 2
    // is the real read.
    int nth;
    bool install;
    // The status the caller should see. It is also the status injected, except in the probe case.
    efi_status_t status;
};

TEST_P(efistub_memory_map, failures_leave_nothing_behind)
{
    const fetch_failure cases[] = {
        {"probe answers otherwise", "GetMemoryMap", 1, false, EFI_LOAD_ERROR},
        {"no pool", "AllocatePool", 1, false, EFI_OUT_OF_RESOURCES},
        {"install refused", "InstallConfigurationTable", 1, true, EFI_OUT_OF_RESOURCES},
        {"second call fails", "GetMemoryMap", 2, false, EFI_DEVICE_ERROR},
        {"second call fails, installed", "GetMemoryMap", 2, true, EFI_DEVICE_ERROR},
    };
    for (const fetch_failure& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        // The probe is meant to fail for lack of room, so any other answer is reported as
        // EFI_LOAD_ERROR. That case injects EFI_DEVICE_ERROR to show the translation; the other
        // cases expect the injected status unchanged.
        fw().fail(c.service, c.status == EFI_LOAD_ERROR ? EFI_DEVICE_ERROR : c.status, c.nth);
        boot_memory_map* map = nullptr;
        efi_status_t status = EFI_SUCCESS;
        run([&] { status = fetch_memory_map(&map, c.install); });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(map, nullptr);
        // In the cases with install set, no table entry may remain either, since it would refer to
        // a map the caller never received.
        EXPECT_EQ(fw().table(BOOT_MEMORY_MAP_TABLE_GUID), 0u);
        // restart() (and TearDown) report any pool block still held.
    }
}

// The address AllocatePages received in *Memory, and the pages asked for.
struct page_request {
    uint64_t pages = 0;
    uint64_t memory = 0;
};

// Records what the stub asks for without changing the outcome. The vector must outlive the last
// AllocatePages call, because the script keeps a pointer to it.
void watch_allocate_pages(fakefw::firmware& fw, std::vector<page_request>* seen)
{
    fw.script("AllocatePages", [&fw, seen](fakefw::call& c) -> std::optional<uint64_t> {
        // Arguments are taken in call order, so the allocation type and memory type must be read
        // and dropped to reach the page count.
        c.u32();
        c.u32();
        page_request r;
        r.pages = c.uintn();
        uint64_t memory = c.ptr();
        // The memory argument is both input and output, so the limit has to be copied out before
        // the fake overwrites it with the allocated address.
        if (const uint8_t* p = fw.host(memory, 8))
            memcpy(&r.memory, p, 8);
        seen->push_back(r);
        // An empty result lets the fake go on and serve the call as usual.
        return std::nullopt;
    });
}

struct below_case {
    uint64_t size;
    // The last address allowed, with 0 for no limit. A limit inside a page moves down to the end
    // of the page before: 0x70800000 becomes 0x707fffff, while 0x70ffffff already ends a page and
    // stays.
    uint64_t max;
    uint64_t top_native;
    // With mixed layouts an explicit limit above 4 GiB is cut to 0xffffffff, but a limit of 0 is
    // still sent as all ones.
    uint64_t top_mixed;
    uint64_t pages;
};

TEST_P(efistub_memory_map, pages_below_a_limit)
{
    const below_case cases[] = {
        {1, 0, ~0ull, ~0ull, 1},
        {4096, ~0ull, ~0ull, 0xffffffff, 1},
        {4097, 0xffffffff, 0xffffffff, 0xffffffff, 2},
        {0x2000, 0x70ffffff, 0x70ffffff, 0x70ffffff, 2},
        {0x2000, 0x70800000, 0x707fffff, 0x707fffff, 2},
        {0x10, 1ull << 40, (1ull << 40) - 1, 0xffffffff, 1},
    };
    for (const below_case& c : cases) {
        SCOPED_TRACE(c.max);
        restart();
        std::vector<page_request> seen;
        watch_allocate_pages(fw(), &seen);
        uint64_t addr = 0;
        efi_status_t status = EFI_LOAD_ERROR;
        run([&] { status = allocate_pages_below(c.size, &addr, c.max); });
        ASSERT_EQ(status, EFI_SUCCESS);
        // One request has to be enough; the limit is left to the firmware instead of being
        // searched for.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].memory, mixed() ? c.top_mixed : c.top_native);
        EXPECT_EQ(seen[0].pages, c.pages);
        EXPECT_EQ(fw().calls("AllocatePages")[0].args[0], (uint64_t)AllocateMaxAddress);
        EXPECT_EQ(fw().allocations().back().addr, addr);
        EXPECT_EQ(fw().allocations().back().type, (uint32_t)EfiLoaderData);
        // The last byte of the last page must respect the limit, not just the start address.
        EXPECT_LE(addr + c.pages * 4096 - 1, seen[0].memory);
        // Takes the same byte size as the allocation and rounds it to pages itself, so 4097 bytes
        // give back two pages.
        run([&] { release_pages(c.size, addr); });
        ASSERT_EQ(fw().count("FreePages"), 1u);
    }
}

TEST_P(efistub_memory_map, refused_pages_leave_the_address_alone)
{
    fw().fail("AllocatePages", EFI_OUT_OF_RESOURCES);
    // A recognisable value that shows whether a failed call writes to the output.
    uint64_t addr = 0x1234;
    efi_status_t status = EFI_SUCCESS;
    run([&] { status = allocate_pages_below(4096, &addr, 0); });
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(addr, 0x1234u);
}

TEST_P(efistub_memory_map, release_of_nothing_calls_nothing)
{
    run([&] { release_pages(0, ARENA); });
    EXPECT_EQ(fw().count("FreePages"), 0u);
}

TEST_P(efistub_memory_map, release_covers_partial_pages_above_4gib)
{
    // A 64-bit address takes two slots for 32-bit firmware.
    cfg.extra_regions = {{EfiConventionalMemory, 5 * GiB, 16, 0}};
    run([&] {
        uint64_t addr = 5 * GiB + 4096;
        // A failed assertion leaves only the lambda, so the release is skipped and the FreePages
        // count below fails as well.
        ASSERT_EQ(bs_allocate_pages(AllocateAddress, EfiLoaderData, 3, &addr), EFI_SUCCESS);
        // 8193 bytes reach one byte into the third page, so all three allocated pages have to go
        // back.
        release_pages(2 * 4096 + 1, addr);
    });
    EXPECT_EQ(fw().count("FreePages"), 1u);
}

// ---- the random slot ---------------------------------------------------------

struct region {
    uint32_t type;
    uint64_t start;
    uint64_t size;
    uint64_t attribute;
};

// Converts byte sizes to page counts. Regions must be whole pages long, because the division drops
// any remainder.
std::vector<fakefw::extra_region> to_extra(const std::vector<region>& map)
{
    std::vector<fakefw::extra_region> out;
    for (const region& r : map)
        out.push_back({r.type, r.start, r.size / 4096, r.attribute});
    return out;
}

// Every slot, in map order, by walking each eligible region address by
// address: the list alloc_random_slot must choose from.
std::vector<uint64_t> all_slots(std::vector<region> map, uint64_t size, uint64_t align,
                                uint64_t lo, uint64_t hi, bool soft_reserve)
{
    // Slots are numbered by rising address, so the seed can only be compared with the stub's
    // choice once the regions are in that order.
    std::sort(map.begin(), map.end(),
              [](const region& a, const region& b) { return a.start < b.start; });
    // An alignment of 0 or below a page counts as one page.
    align = std::max<uint64_t>(align, 4096);
    size = (size + 4095) & ~4095ull;
    std::vector<uint64_t> slots, mirrored;
    for (const region& r : map) {
        if (r.type != EfiConventionalMemory || (soft_reserve && (r.attribute & EFI_MEMORY_SP)))
            continue;
        // Candidates start from address 0 and not from the region, so they are true multiples of
        // the alignment. A region at 3 MiB with 2 MiB alignment first offers 4 MiB.
        for (uint64_t a = 0; a + size <= r.start + r.size; a += align) {
            if (a < r.start || a < lo || a + size - 1 > hi)
                continue;
            slots.push_back(a);
            if (r.attribute & EFI_MEMORY_MORE_RELIABLE)
                mirrored.push_back(a);
        }
    }
    // Mirrored slots displace all others, but only if at least one of them fits the request.
    return mirrored.empty() ? slots : mirrored;
}

uint64_t oracle_pick(const std::vector<uint64_t>& slots, uint32_t seed)
{
    // Scales the 32-bit seed to an index below the slot count: with 5 slots, 0x80000000 gives 2
    // and 0xffffffff gives 4. The wide type keeps the product from overflowing. The list must not
    // be empty.
    return slots[(uint64_t)(((unsigned __int128)slots.size() * seed) >> 32)];
}

class efistub_random_slot : public efistub_memory_map {
protected:
    // One allocation; the slot is released again so the next one sees the
    // same map.
    efi_status_t pick(uint64_t size, uint64_t align, uint32_t seed, uint64_t lo, uint64_t hi,
                      uint64_t* addr, efi_memory_type type = EfiLoaderCode)
    {
        efi_status_t status = EFI_LOAD_ERROR;
        run([&] {
            status = alloc_random_slot(size, align, addr, seed, type, lo, hi);
            // Released in the same run and only after success, because a failed call leaves *addr
            // without a slot to free.
            if (status == EFI_SUCCESS)
                release_pages(size, *addr);
        });
        return status;
    }
};
STUB_TEST_LAYOUTS(efistub_random_slot);

TEST_P(efistub_random_slot, worked_example_takes_every_slot_and_only_those)
{
    cfg.extra_regions = to_extra({{EfiConventionalMemory, 1 * MiB, 63 * MiB, 0}});
    std::vector<uint64_t> seen;
    for (uint64_t s = 0; s < 64; s++) {
        // Steps through the seed range in 64 even parts. With five slots, steps 0 to 12 choose the
        // first and step 13 moves on to the second, so every slot is reached.
        uint32_t seed = (uint32_t)(s * 0x04000000ull + s);
        uint64_t addr = 0;
        ASSERT_EQ(pick(40 * MiB, 2 * MiB, seed, 16 * MiB, BELOW_ARENA, &addr), EFI_SUCCESS);
        seen.push_back(addr);
    }
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    // A 40 MiB block must end by 64 MiB, so the last start is 24 MiB; the lower limit makes 16 MiB
    // the first.
    EXPECT_EQ(seen, (std::vector<uint64_t>{16 * MiB, 18 * MiB, 20 * MiB, 22 * MiB, 24 * MiB}));
}

TEST_P(efistub_random_slot, extreme_seeds_take_the_first_and_last_slot)
{
    const std::vector<region> map = {
        {EfiBootServicesData, 0, 1 * MiB, 0},
        {EfiConventionalMemory, 3 * MiB, 5 * MiB, 0},
        {EfiConventionalMemory, 40 * MiB, 64 * MiB, 0},
    };
    cfg.extra_regions = to_extra(map);
    std::vector<uint64_t> slots = all_slots(map, 3 * MiB, 2 * MiB, 0, BELOW_ARENA, true);
    uint64_t addr = 0;
    ASSERT_EQ(pick(3 * MiB, 2 * MiB, 0, 0, BELOW_ARENA, &addr), EFI_SUCCESS);
    // The region from 3 to 8 MiB offers only 4 MiB: the next aligned start, 6 MiB, would run to 9
    // MiB.
    EXPECT_EQ(addr, 4 * MiB);
    ASSERT_EQ(pick(3 * MiB, 2 * MiB, 0xffffffff, 0, BELOW_ARENA, &addr), EFI_SUCCESS);
    EXPECT_EQ(addr, slots.back());
    EXPECT_EQ(addr, 100 * MiB);
    EXPECT_EQ(fw().calls("AllocatePages").back().args[1], (uint64_t)EfiLoaderCode);
}

TEST_P(efistub_random_slot, mirrored_memory_excludes_the_rest)
{
    const std::vector<region> map = {
        {EfiConventionalMemory, 16 * MiB, 1 * GiB, 0},
        {EfiConventionalMemory, 1100 * MiB, 8 * MiB, EFI_MEMORY_MORE_RELIABLE},
    };
    cfg.extra_regions = to_extra(map);
    // The mirrored region offers 4 slots and the plain one 512, so a choice that mixed them would
    // show up, above all at seed 0.
    for (uint32_t seed : {0u, 0x12345678u, 0x80000000u, 0xffffffffu}) {
        uint64_t addr = 0;
        ASSERT_EQ(pick(2 * MiB, 2 * MiB, seed, 0, BELOW_ARENA, &addr), EFI_SUCCESS);
        EXPECT_GE(addr, 1100 * MiB);
        EXPECT_LT(addr, 1108 * MiB);
    }
    // A mirrored region too small for the request offers no slot, so the
    // others take part again.
    uint64_t addr = 0;
    ASSERT_EQ(pick(16 * MiB, 2 * MiB, 0, 0, BELOW_ARENA, &addr), EFI_SUCCESS);
    EXPECT_EQ(addr, 16 * MiB);
}

TEST_P(efistub_random_slot, specific_purpose_memory_only_without_soft_reservation)
{
    cfg.extra_regions = to_extra({{EfiConventionalMemory, 64 * MiB, 64 * MiB, EFI_MEMORY_SP}});
    uint64_t addr = 0;
    // The only suitable region is marked as specific purpose, so with soft reservation on, its
    // default, no slot is left.
    EXPECT_EQ(pick(2 * MiB, 2 * MiB, 7, 0, BELOW_ARENA, &addr), EFI_OUT_OF_RESOURCES);
    stub_nosoftreserve = true;
    ASSERT_EQ(pick(2 * MiB, 2 * MiB, 0, 0, BELOW_ARENA, &addr), EFI_SUCCESS);
    EXPECT_EQ(addr, 64 * MiB);
}

TEST_P(efistub_random_slot, no_slot_is_out_of_resources_with_the_map_freed)
{
    cfg.extra_regions = to_extra({
        {EfiConventionalMemory, 1 * MiB, 3 * MiB, 0},
        {EfiReservedMemoryType, 64 * MiB, 64 * MiB, 0},
        {EfiConventionalMemory, 200 * MiB, 64 * MiB, 0},
    });
    uint64_t addr = 0x5a5a;
    // Too large for the free region below the limit; the other lies above it.
    EXPECT_EQ(pick(4 * MiB, 2 * MiB, 0, 0, 199 * MiB, &addr), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(addr, 0x5a5au);
    // A request that cannot be rounded to pages fits nowhere.
    EXPECT_EQ(pick(~0ull - 10, 2 * MiB, 0, 0, ~0ull, &addr), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw().count("AllocatePages"), 0u);
}

TEST_P(efistub_random_slot, refused_slot_is_not_retried)
{
    cfg.extra_regions = to_extra({{EfiConventionalMemory, 64 * MiB, 64 * MiB, 0}});
    fw().fail("AllocatePages", EFI_NOT_FOUND);
    uint64_t addr = 0x5a5a;
    // The firmware's own status is passed on instead of being replaced by EFI_OUT_OF_RESOURCES.
    EXPECT_EQ(pick(2 * MiB, 2 * MiB, 0, 0, BELOW_ARENA, &addr), EFI_NOT_FOUND);
    EXPECT_EQ(addr, 0x5a5au);
    EXPECT_EQ(fw().count("AllocatePages"), 1u);
}

TEST_P(efistub_random_slot, broken_descriptors_offer_nothing)
{
    // A descriptor running past the end of the address space would otherwise
    // look like a huge region starting at its wrapped end.
    cfg.extra_regions = to_extra({
        {EfiConventionalMemory, 64 * MiB, 8 * MiB, 0},
        {EfiConventionalMemory, ~0ull - 8 * MiB + 1 - 4095, 16 * MiB, 0},
    });
    // The two extreme seeds choose the first and last slot, so a false region at either end of the
    // list would be noticed.
    for (uint32_t seed : {0u, 0xffffffffu}) {
        uint64_t addr = 0;
        // The upper limit is the whole address space, so it cannot be what keeps the wrapping
        // region out.
        ASSERT_EQ(pick(2 * MiB, 2 * MiB, seed, 0, ~0ull, &addr), EFI_SUCCESS);
        // The arena lies above the good region and offers slots too.
        EXPECT_TRUE((addr >= 64 * MiB && addr < 72 * MiB) || (addr >= ARENA && addr < 4 * GiB))
            << std::hex << addr;
    }
}

// Random maps and seeds against the brute-force slot list.
TEST_P(efistub_random_slot, matches_brute_force_on_random_maps)
{
    // A fixed seed gives the same sequence of random numbers on each run.
    std::mt19937_64 rng(0x5107);
    for (int round = 0; round < 24; round++) {
        SCOPED_TRACE(round);
        restart();
        std::vector<region> map;
        uint64_t at = 0;
        while (true) {
            // One gap in four has zero length at least, so regions also lie directly next to each
            // other.
            at += (rng() % 4) * 4096 * (1 + rng() % 600);
            uint64_t size = 4096 * (1 + rng() % 20000);
            // Regions stay below 1 GiB, well clear of the arena at 0x70000000.
            if (at + size > 1 * GiB)
                break;
            // Repeating the conventional type makes half of the regions eligible.
            static const uint32_t types[] = {EfiConventionalMemory, EfiConventionalMemory,
                                             EfiConventionalMemory, EfiBootServicesData,
                                             EfiReservedMemoryType, EfiACPIReclaimMemory};
            uint32_t type = types[rng() % 6];
            uint64_t attribute = 0;
            if (rng() % 5 == 0)
                attribute |= EFI_MEMORY_SP;
            // Mirrored memory appears only in every third round; otherwise it would hide the
            // ordinary slots in most maps.
            if (round % 3 == 0 && rng() % 4 == 0)
                attribute |= EFI_MEMORY_MORE_RELIABLE;
            map.push_back({type, at, size, attribute});
            at += size;
        }
        cfg.extra_regions = to_extra(map);
        stub_nosoftreserve = round % 2;
        const uint64_t aligns[] = {0, 4096, 64 * KiB, 2 * MiB};
        uint64_t align = aligns[rng() % 4];
        // Sizes and limits are arbitrary bytes, which tests the rounding of the size and the
        // inclusive ends of the range.
        uint64_t size = 1 + rng() % (8 * MiB);
        uint64_t lo = rng() % (64 * MiB);
        uint64_t hi = 512 * MiB + rng() % (512 * MiB);
        // Computed once per round, since pick() gives each slot back and the map stays the same.
        std::vector<uint64_t> slots = all_slots(map, size, align, lo, hi, !stub_nosoftreserve);
        for (int s = 0; s < 40; s++) {
            uint32_t seed = s == 0 ? 0 : s == 1 ? 0xffffffff : (uint32_t)rng();
            uint64_t addr = 0;
            efi_status_t status = pick(size, align, seed, lo, hi, &addr);
            if (slots.empty()) {
                EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
                // Without a slot the seed makes no difference, so one attempt is enough.
                break;
            }
            ASSERT_EQ(status, EFI_SUCCESS) << "seed " << seed;
            ASSERT_EQ(addr, oracle_pick(slots, seed)) << "seed " << seed;
        }
    }
}

} // namespace
