// pick_kernel_location end to end over a boot page, with scripted randomness.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include "boot/placement/acpi.h"
#include "boot/placement/kaslr.h"
#include "tests/boot/placement/kaslr/fixture.h"

// Runs pick_kernel_location on hand-built boot pages and checks the run table, the two chosen
// addresses, the warnings and how many random values were used. The fixture installs fake physical
// memory, and its pick() supplies one fixed image, payload and output. entropy_script is consumed
// in order, physical draw first and virtual second; when no physical place is found that draw is
// skipped, so the first scripted value goes to the virtual address. Tests that place more than
// once renew pc in between. EfiMap supplies a UEFI memory map, which takes the place of the E820
// rows when its signature is accepted.
extern "C" int pgtable_l5_enabled;

namespace {

// 60 MiB. With the payload at 20 MiB and the output span ending at 16 + 64 = 80 MiB, an image
// placed anywhere from 16 MiB up to 80 MiB would overlap the avoided range, so 80 MiB is the first
// candidate in most tests here.
constexpr uint64_t IMG = 0x3c00000;
constexpr uint64_t INPUT = 0x1400000;   // payload inside the running image
constexpr uint64_t OUTPUT = 0x1000000;
constexpr uint32_t INIT_SIZE = 0x4000000;
const std::string NO_ROOM = "Physical KASLR disabled: no suitable memory region!";

class KaslrPick : public ::testing::Test {
protected:
    void SetUp() override
    {
        phys.install();
        page.bp->hdr.init_size = INIT_SIZE;
        // Reset here and again in TearDown, because this is a global and a test that sets it would
        // otherwise change the limit for the next one.
        pgtable_l5_enabled = 0;
    }
    void TearDown() override
    {
        FakePhys::uninstall();
        pgtable_l5_enabled = 0;
    }
    void pick()
    {
        // Both are in-out arguments. They are set again on each call so that an unchanged value
        // can be recognised as "kept".
        out = OUTPUT;
        virt = KERNEL_PHYS_BASE;
        // 0x123456 appears in no expected range: the avoided span is worked out from INPUT, OUTPUT
        // and INIT_SIZE.
        pick_kernel_location(ps, INPUT, 0x123456, &out, IMG, &virt);
    }
    PlacementCase pc;
    // Refers into pc, so assigning a new PlacementCase to pc renews the record behind the same
    // reference.
    placement_state& ps = pc.st;
    BootPage page;
    FakePhys phys;
    uint64_t out = 0, virt = 0;
};

TEST_F(KaslrPick, NokaslrLeavesEverything)
{
    for (const char* cmdline : {"nokaslr", "quiet nokaslr", "a=b nokaslr c"}) {
        // Also empties the shared warnings, without which the second pass would find two lines
        // where one is expected.
        pc = PlacementCase();
        page.set_cmdline(cmdline);
        page.add_e820(0, 4 * GiB);
        entropy_script = {5, 7};
        pick();
        EXPECT_EQ(out, OUTPUT);
        EXPECT_EQ(virt, KERNEL_PHYS_BASE);
        EXPECT_EQ(page.bp->hdr.loadflags & LOADFLAG_RANDOMIZED, 0);
        EXPECT_EQ(warnings, (std::vector<std::string>{"KASLR disabled: 'nokaslr' on cmdline."}));
        EXPECT_EQ(entropy_calls, 0);
        // The page is shared by the three passes, so the row count goes back to 0 before the next
        // pass adds its row.
        page.bp->e820_entries = 0;
    }
}

TEST_F(KaslrPick, NokaslrMustBeAWholeWord)
{
    page.set_cmdline("nokaslrx nokaslr=1 xnokaslr");
    page.add_e820(0, 4 * GiB);
    entropy_script = {0, 0};
    pick();
    EXPECT_TRUE(page.bp->hdr.loadflags & LOADFLAG_RANDOMIZED);
    EXPECT_TRUE(warnings.empty());
    // Two draws show that both the physical and the virtual address were randomized.
    EXPECT_EQ(entropy_calls, 2);
}

TEST_F(KaslrPick, NoCommandLineRandomizesBoth)
{
    page.add_e820(0, 0x9fc00);
    page.add_e820(0x100000, 2 * GiB - 0x100000);
    // The payload and output span [16 MiB, 80 MiB) are avoided; minimum is 16 MiB.
    // Candidates: [80 MiB, 2 GiB - 60 MiB] in 2 MiB steps.
    uint64_t first = OUTPUT + INIT_SIZE;
    uint64_t count = 1 + (2 * GiB - first - IMG) / (2 * MiB);
    // The count is 1 + (2048 - 80 - 60) / 2 = 955, so a draw of 958 wraps round to candidate 3, at
    // 86 MiB.
    entropy_script = {count + 3, 7};
    pick();
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(ps.slot_total, count);
    EXPECT_EQ(out, first + 3 * 2 * MiB);
    EXPECT_EQ(virt, KERNEL_PHYS_BASE + 7 * 2 * MiB);
    EXPECT_TRUE(page.bp->hdr.loadflags & LOADFLAG_RANDOMIZED);
    // The range begins at the payload, 20 MiB, not at the output. It is 60 MiB long and so ends at
    // 80 MiB.
    EXPECT_EQ(ps.avoid_list[AVOID_DECOMPRESSION].start, INPUT);
    EXPECT_EQ(ps.avoid_list[AVOID_DECOMPRESSION].size, OUTPUT + INIT_SIZE - INPUT);
    // With no command line the entry keeps its place in the list but is empty.
    EXPECT_EQ(ps.avoid_list[AVOID_CMDLINE].size, 0u);
    EXPECT_EQ(ps.avoid_list[AVOID_BOOT_PARAMS].start, (uint64_t)(uintptr_t)page.bp);
    EXPECT_EQ(ps.avoid_list[AVOID_BOOT_PARAMS].size, 4096u);
}

TEST_F(KaslrPick, InitrdAndCommandLineAreAvoided)
{
    page.set_cmdline("console=ttyS0");
    page.bp->hdr.ramdisk_image = 0x20000000;
    // Supplies the upper 32 bits of the address: 1 << 32 plus 0x20000000 is 4.5 GiB.
    page.bp->ext_ramdisk_image = 1;
    page.bp->hdr.ramdisk_size = 0x1000;
    page.bp->ext_ramdisk_size = 0;
    page.add_e820(0, 8 * GiB);
    pick();
    EXPECT_EQ(ps.avoid_list[AVOID_INITRD].start, 0x120000000ull);
    EXPECT_EQ(ps.avoid_list[AVOID_INITRD].size, 0x1000u);
    EXPECT_EQ(ps.avoid_list[AVOID_CMDLINE].start, (uint64_t)(uintptr_t)page.cmdline_storage.c_str());
    // The closing NUL belongs to the range, 14 bytes here.
    EXPECT_EQ(ps.avoid_list[AVOID_CMDLINE].size, strlen("console=ttyS0") + 1);
    // [80 MiB, 4.5 GiB) and [4.5 GiB + 2 MiB, 8 GiB): two runs.
    ASSERT_EQ(ps.slot_run_count, 2u);
    // The initrd takes only 4 KiB, but the next aligned start after it is 2 MiB further on.
    EXPECT_EQ(ps.slot_runs[1].base, 0x120000000ull + 2 * MiB);
}

TEST_F(KaslrPick, LimitBelowMinimumPlusSizeKeepsOutput)
{
    // The minimum of 16 MiB plus the 60 MiB image ends at 76 MiB, above this limit, so no place
    // can exist.
    page.set_cmdline("mem=64M");
    page.add_e820(0, 4 * GiB);
    entropy_script = {9};
    pick();
    EXPECT_EQ(out, OUTPUT);
    EXPECT_EQ(virt, KERNEL_PHYS_BASE + 9 * 2 * MiB);
    EXPECT_EQ(warnings, (std::vector<std::string>{NO_ROOM}));
    EXPECT_EQ(entropy_calls, 1);
    // The flag is set even though only the virtual address has moved.
    EXPECT_TRUE(page.bp->hdr.loadflags & LOADFLAG_RANDOMIZED);
}

TEST_F(KaslrPick, OverflowingReservationsKeepOutput)
{
    // Five items for four entries. There is ample RAM above 5 GiB, yet no run is recorded, since a
    // range that could not be stored could not be avoided either.
    page.set_cmdline("memmap=1M$1G,1M$2G,1M$3G,1M$4G,1M$5G");
    page.add_e820(0, 8 * GiB);
    entropy_script = {4};
    pick();
    EXPECT_EQ(out, OUTPUT);
    EXPECT_EQ(virt, KERNEL_PHYS_BASE + 4 * 2 * MiB);
    EXPECT_EQ(warnings, (std::vector<std::string>{NO_ROOM}));
    EXPECT_EQ(ps.slot_run_count, 0u);
}

TEST_F(KaslrPick, NoCandidateKeepsOutput)
{
    // Neither RAM row has room: this one ends below the minimum, and [1 MiB, 81 MiB) has just 1
    // MiB left beyond the avoided span.
    page.add_e820(0, 0x9fc00);
    page.add_e820(0x100000, 80 * MiB);  // all of it below the end of the output span
    page.add_e820(4 * GiB, 64 * MiB, E820_TYPE_RESERVED);
    entropy_script = {2};
    pick();
    EXPECT_EQ(out, OUTPUT);
    EXPECT_EQ(virt, KERNEL_PHYS_BASE + 2 * 2 * MiB);
    EXPECT_EQ(warnings, (std::vector<std::string>{NO_ROOM}));
}

TEST_F(KaslrPick, MemLimitCutsLastCandidate)
{
    page.set_cmdline("mem=1G");
    page.add_e820(0, 8 * GiB);
    // The largest possible draw, to show that the reduction works on all 64 bits.
    entropy_script = {~0ull, 0};
    pick();
    // Candidates [80 MiB, 1 GiB - 60 MiB].
    uint64_t count = 1 + (GiB - (OUTPUT + INIT_SIZE) - IMG) / (2 * MiB);
    EXPECT_EQ(ps.slot_total, count);
    EXPECT_EQ(out, OUTPUT + INIT_SIZE + ((~0ull) % count) * 2 * MiB);
    // The last of the 443 candidates starts at 964 MiB and ends exactly at the limit, hence "less
    // or equal".
    EXPECT_LE(out + IMG, GiB);
}

TEST_F(KaslrPick, MemmapReachingTheTopOfMemoryEndsTheWalk)
{
    // Reserves [2 MiB, 2^64 - 1): nothing is left above the output span, and
    // the walk must end rather than wrap to 0 and go round again.
    page.set_cmdline("memmap=0xffffffffffdfffff$0x200000");
    page.add_e820(0, 0x9fc00);
    page.add_e820(0x100000, 4 * GiB);
    entropy_script = {5};
    pick();
    EXPECT_EQ(ps.slot_total, 0u);
    EXPECT_EQ(out, OUTPUT);
    EXPECT_EQ(virt, KERNEL_PHYS_BASE + 5 * 2 * MiB);
    EXPECT_EQ(warnings, (std::vector<std::string>{NO_ROOM}));
}

TEST_F(KaslrPick, CandidateOutsideTheRulesIsRefused)
{
    // A row that wraps around the top of the address space yields a window
    // from 0, below the minimum: the choice is refused, not used.
    page.add_e820(0 - MiB, GiB + MiB);
    // The first draw selects the place at address 0, which is refused. The virtual draw is still
    // made and gives 3.
    entropy_script = {0, 3};
    uint64_t o = OUTPUT, v = KERNEL_PHYS_BASE;
    // Called directly for a smaller image: 2 MiB at address 0 stays clear of the avoided [20 MiB,
    // 80 MiB), which 60 MiB would not.
    pick_kernel_location(ps, INPUT, 0, &o, 2 * MiB, &v);
    EXPECT_EQ(slot_address(ps, 0), 0u);
    EXPECT_EQ(o, OUTPUT);
    EXPECT_EQ(v, KERNEL_PHYS_BASE + 3 * 2 * MiB);
    EXPECT_EQ(warnings, (std::vector<std::string>{"Invalid physical address chosen!\n", NO_ROOM}));
}

TEST_F(KaslrPick, MinimumIsOutputCappedAt512M)
{
    page.add_e820(0, 8 * GiB);
    out = 0x30000000;  // entry code chose 768 MiB; minimum becomes 512 MiB
    virt = KERNEL_PHYS_BASE;
    // With the payload at out and no init_size, the avoided span is empty and cannot hide the
    // effect of the minimum.
    page.bp->hdr.init_size = 0;
    pick_kernel_location(ps, out, 0, &out, IMG, &virt);
    ASSERT_GE(ps.slot_run_count, 1u);
    EXPECT_EQ(ps.slot_runs[0].base, 512 * MiB);
}

TEST_F(KaslrPick, FiveLevelPagingRaisesTheLimit)
{
    pgtable_l5_enabled = 1;
    page.add_e820(0, 8 * GiB);
    pick();
    EXPECT_EQ(ps.placement_limit, PLACEMENT_LIMIT_L5);
    pgtable_l5_enabled = 0;
    // The page stays the same, so the lower limit in the second half can only come from the paging
    // flag.
    pc = PlacementCase();
    pick();
    EXPECT_EQ(ps.placement_limit, PLACEMENT_LIMIT_L4);
}

TEST_F(KaslrPick, VirtualWindow)
{
    // Large enough for a physical place at each size below. Otherwise the physical draw would be
    // skipped and its 0 used for the virtual address.
    page.add_e820(0, 8 * GiB);
    // An image has (1008 MiB - size) / 2 MiB + 1 virtual slots and the draw is taken modulo that
    // number. The full 1008 MiB leaves one slot, so 12345 gives the base; 2 MiB less leaves two,
    // so 1 moves it and 2 wraps back.
    struct {
        uint64_t size;
        uint64_t random;
        uint64_t expect;
    } cases[] = {
        {0x3f000000, 12345, KERNEL_PHYS_BASE},
        {0x3f000000 - 2 * MiB, 1, KERNEL_PHYS_BASE + 2 * MiB},
        {0x3f000000 - 2 * MiB, 2, KERNEL_PHYS_BASE},
        // 475 slots; the last one ends exactly at the mapping limit.
        {IMG, 474, KERNEL_PHYS_BASE + 474 * 2 * MiB},
        {IMG, 475, KERNEL_PHYS_BASE},
    };
    for (auto& c : cases) {
        pc = PlacementCase();
        entropy_script = {0, c.random};
        uint64_t o = OUTPUT, v = KERNEL_PHYS_BASE;
        pick_kernel_location(ps, INPUT, 0, &o, c.size, &v);
        EXPECT_EQ(v, c.expect) << c.size << " " << c.random;
        EXPECT_LE(v + c.size, KERNEL_MAP_LIMIT);
    }
}

TEST_F(KaslrPick, HugepagesWithholdFirstGigabytePages)
{
    // The first gigabyte cannot supply a page because its start is unusable, so the budget of two
    // goes to the next two whole gigabytes and is spent before the row at 4 GiB.
    page.set_cmdline("hugepagesz=1G hugepages=2");
    page.add_e820(0, 0x9fc00);
    page.add_e820(0x100000, 3 * GiB - 0x100000);
    page.add_e820(4 * GiB, 4 * GiB);
    pick();
    // [80 MiB, 1 GiB) head; pages [1, 2) and [2, 3) GiB withheld; [4, 8) GiB kept.
    ASSERT_EQ(ps.slot_run_count, 2u);
    EXPECT_EQ(ps.slot_runs[0].base, OUTPUT + INIT_SIZE);
    EXPECT_EQ(ps.slot_runs[0].count, 1 + (GiB - OUTPUT - INIT_SIZE - IMG) / (2 * MiB));
    EXPECT_EQ(ps.slot_runs[1].base, 4 * GiB);
    EXPECT_EQ(ps.gb_page_budget, 0u);
}

TEST_F(KaslrPick, WalkStopsWhenRunTableIsFull)
{
    // 110 separate RAM rows above 4 GiB, each one candidate.
    for (int i = 0; i < 110; i++)
        page.add_e820(4 * GiB + (uint64_t)i * 128 * MiB, IMG);
    pick();
    EXPECT_EQ(ps.slot_run_count, MAX_SLOT_RUNS);
    // Each row is exactly as long as the image and gives one candidate, so 100 runs mean 100
    // slots. The last ten rows are dropped.
    EXPECT_EQ(ps.slot_total, 100u);
    EXPECT_EQ(ps.slot_runs[99].base, 4 * GiB + 99ull * 128 * MiB);
}

TEST_F(KaslrPick, E820CountIsClamped)
{
    page.add_e820(4 * GiB, IMG);
    page.bp->e820_entries = 200;  // rows past 128 do not exist
    pick();
    EXPECT_EQ(ps.slot_run_count, 1u);
}

// UEFI memory map in fake physical memory at 0x7000000, 48-byte descriptors.
struct EfiMap {
    EfiMap(FakePhys& p, boot_params* b) : phys(p), bp(b) {}
    FakePhys& phys;
    boot_params* bp;
    std::vector<efi_memory_desc> descs;
    // Distance between descriptors, as stored in the boot page. install() copies only
    // sizeof(efi_memory_desc) bytes into each step, so a reader must advance by this value and not
    // by its own struct size.
    uint32_t stride = 48;
    void add(uint32_t type, uint64_t start, uint64_t bytes, uint64_t attr = 0)
    {
        // The map counts 4 KiB pages, so a size that is not a multiple of 4096 would be rounded
        // down.
        descs.push_back({type, 0, start, 0, bytes / 4096, attr});
    }
    // Call it after the last add(), since the bytes and the size are copied to the page at this
    // point.
    void install(const char* sig = "EL64")
    {
        uint64_t pa = 0x7000000;
        uint8_t* mem = phys.add(pa, descs.size() * stride + 1);
        for (size_t i = 0; i < descs.size(); i++)
            memcpy(mem + i * stride, &descs[i], sizeof(efi_memory_desc));
        memcpy(&bp->efi_info.efi_loader_signature, sig, 4);
        bp->efi_info.efi_memmap = (uint32_t)pa;
        bp->efi_info.efi_memmap_hi = 0;
        bp->efi_info.efi_memdesc_size = stride;
        bp->efi_info.efi_memmap_size = (uint32_t)(descs.size() * stride);
    }
};

TEST_F(KaslrPick, EfiMapTakesConventionalAndUnacceptedMemory)
{
    // An E820 table is present too, and ignored.
    page.add_e820(16 * GiB, 4 * GiB);
    EfiMap map{phys, page.bp};
    // Types 7 and 15 are offered and types 1 and 4 passed over. The type 7 range marked
    // EFI_MEMORY_SP is also held back while soft reservation is on, which leaves the runs at 1 GiB
    // and 3 GiB.
    map.add(7, 1 * GiB, 256 * MiB);
    map.add(1, 2 * GiB, 256 * MiB);
    map.add(15, 3 * GiB, 256 * MiB);
    map.add(4, 4 * GiB, 256 * MiB);
    map.add(7, 5 * GiB, 256 * MiB, EFI_MEMORY_SP);
    map.install("EL32");
    pick();
    ASSERT_EQ(ps.slot_run_count, 2u);
    EXPECT_EQ(ps.slot_runs[0].base, 1 * GiB);
    EXPECT_EQ(ps.slot_runs[1].base, 3 * GiB);

    pc = PlacementCase();
    // With soft reservation off, the EFI_MEMORY_SP range counts as ordinary memory and adds the
    // run at 5 GiB.
    fake_soft_reserve = false;
    pick();
    ASSERT_EQ(ps.slot_run_count, 3u);
    EXPECT_EQ(ps.slot_runs[2].base, 5 * GiB);
}

TEST_F(KaslrPick, MirroredMemoryOnlyWhenThereIsSome)
{
    EfiMap map{phys, page.bp};
    // Comes before the mirrored range, yet must not be offered, so the map has to be searched for
    // mirrored memory before any run is stored.
    map.add(7, 1 * GiB, 256 * MiB);
    map.add(7, 2 * GiB, 256 * MiB, EFI_MEMORY_MORE_RELIABLE);
    map.add(15, 3 * GiB, 256 * MiB);
    map.install();
    pick();
    ASSERT_EQ(ps.slot_run_count, 1u);
    EXPECT_EQ(ps.slot_runs[0].base, 2 * GiB);
}

TEST_F(KaslrPick, EfiSignatureIsCaseSensitive)
{
    page.add_e820(16 * GiB, GiB);
    EfiMap map{phys, page.bp};
    map.add(7, 1 * GiB, 256 * MiB);
    // The signature is not accepted, so the walk falls back to the E820 row at 16 GiB.
    map.install("el64");
    pick();
    ASSERT_EQ(ps.slot_run_count, 1u);
    EXPECT_EQ(ps.slot_runs[0].base, 16 * GiB);
}

TEST_F(KaslrPick, EfiDescriptorSizeZeroIsAnEmptyMap)
{
    EfiMap map{phys, page.bp};
    map.add(7, 1 * GiB, 256 * MiB);
    map.install();
    // Changed after install() so that signature, address and total size remain valid. A descriptor
    // count obtained by dividing by this field would divide by zero.
    page.bp->efi_info.efi_memdesc_size = 0;
    pick();
    EXPECT_EQ(ps.slot_run_count, 0u);
    EXPECT_EQ(warnings, (std::vector<std::string>{NO_ROOM}));
}

TEST_F(KaslrPick, EfiWalkStopsReadingWhenFull)
{
    EfiMap map{phys, page.bp};
    for (int i = 0; i < 120; i++)
        map.add(7, 4 * GiB + (uint64_t)i * 128 * MiB, IMG);
    map.install();
    phys.log_reads = true;
    pick();
    EXPECT_EQ(ps.slot_run_count, MAX_SLOT_RUNS);
    // Counts reads at the exact first byte of descriptor i, which takes one such read for each
    // visit.
    auto reads_of = [&](int i) {
        return std::count(phys.reads.begin(), phys.reads.end(), 0x7000000 + (uint64_t)i * 48);
    };
    // The first pass looks at every descriptor; the second stops at the 100th.
    EXPECT_EQ(reads_of(0), 2);
    EXPECT_EQ(reads_of(99), 2);
    EXPECT_EQ(reads_of(100), 1);
    EXPECT_EQ(reads_of(119), 1);
    phys.log_reads = false;
}

TEST_F(KaslrPick, E820ExtensionRowsAreNotOfferedButTheNodeIsAvoided)
{
    // The node carries E820 rows for [4 GiB, 8 GiB); only the page's table is walked.
    page.add_e820(0x100000, GiB);
    uint8_t* node = phys.add(512 * MiB, 16 + 20);
    setup_data* sd = reinterpret_cast<setup_data*>(node);
    sd->type = SETUP_DATA_E820_EXTENSION;
    sd->len = 20;
    boot_e820_entry row{4 * GiB, 4 * GiB, E820_TYPE_RAM};
    memcpy(node + 16, &row, sizeof(row));
    page.bp->hdr.setup_data = 512 * MiB;
    pick();
    // The node's 36 bytes at 512 MiB split the row: one run ends before it, and the other starts
    // at the next 2 MiB boundary.
    ASSERT_EQ(ps.slot_run_count, 2u);
    EXPECT_EQ(ps.slot_runs[0].base, OUTPUT + INIT_SIZE);
    EXPECT_EQ(ps.slot_runs[1].base, 514 * MiB);
    // The last candidate may end exactly at the end of the row, 1 GiB + 1 MiB, hence the added 1.
    EXPECT_LT(ps.slot_runs[1].base + (ps.slot_runs[1].count - 1) * 2 * MiB + IMG, GiB + 0x100000 + 1);
}

}  // namespace
