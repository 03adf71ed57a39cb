// The command-line words placement honours, and their warning.
#include <gtest/gtest.h>

#include <string.h>

#include "boot/extract/heap.h"
#include "boot/placement/kaslr.h"
#include "tests/boot/placement/kaslr/fixture.h"
#include "tests/support/case_name.h"

namespace {

// Checks that the command-line words which steer placement leave the right marks in a
// placement_state. The table test hands each row's text to scan_placement_options and compares the
// whole outcome, so a word that ought to do nothing is tested by the fields it leaves at their
// starting values. The single tests cover what a row cannot show: the bound on the copy, a heap
// too small for it, and parse_avoid_list called directly on a writable list. All of them start
// from the record that OptionRecord prepares.
struct OptionCase {
    const char* cmdline;
    // Listed in command-line order. An empty range still takes a place, as memmap=0$0x1000 shows,
    // while a range that starts at 0, such as 16M$0, goes into limit instead.
    std::vector<mem_range> avoided;  // ps.avoid_list[4..]
    // Set when another item comes after four have been recorded. That item is not parsed first:
    // exactmap or a bare 8G in fifth place sets it too, and the 8G leaves limit alone.
    bool overflow;
    // A later, larger value does not raise it: mem=512M mem=1G stays at 512 MiB.
    uint64_t limit;
    // Takes only a hugepages= that comes after hugepagesz=1G, and a later count replaces the
    // earlier one: 0x10 and then 3 gives 3, not 19.
    uint64_t budget;
    // Follows the latest hugepagesz=, so 1G and then 2M leaves it false and the count after them
    // is ignored.
    bool gb_flag;
    std::vector<std::string> warnings;
};

constexpr uint64_t L4 = PLACEMENT_LIMIT_L4;

// Several rows fix where reading stops. In a memmap list an unreadable or empty item ends that
// list: 64M$0x100000000,x,1M$1G keeps only the first range. mem=0 and mem=junk end the whole scan,
// so the memmap after them records nothing, yet a bare mem does not. A lone -- ends the scan too,
// while --=x is passed over. With efi_fake_mem an @ range is recorded when the attribute is
// 0x40000, with or without a plus sign, and dropped when text trails it, as in 0x40000x.
const OptionCase option_cases[] = {
    {"", {}, false, L4, 0, false, {}},
    {"memmap=64M$0x100000000", {{4 * GiB, 64 * MiB}}, false, L4, 0, false, {}},
    {"memmap=64M#0x100000000 memmap=1M!0x2000000", {{4 * GiB, 64 * MiB}, {0x2000000, MiB}}, false, L4, 0,
     false, {}},
    {"memmap=4G", {}, false, 4 * GiB, 0, false, {}},
    {"memmap=64M@0x40000000", {}, false, L4, 0, false, {}},
    {"memmap=16M$0", {}, false, 16 * MiB, 0, false, {}},
    {"memmap=0$0x1000", {{0x1000, 0}}, false, L4, 0, false, {}},
    {"memmap=0", {}, false, L4, 0, false, {}},
    {"memmap=1M$1G,2M$2G,3M$3G,4M$4G",
     {{GiB, MiB}, {2 * GiB, 2 * MiB}, {3 * GiB, 3 * MiB}, {4 * GiB, 4 * MiB}}, false, L4, 0, false, {}},
    {"memmap=1M$1G,2M$2G,3M$3G,4M$4G,5M$5G",
     {{GiB, MiB}, {2 * GiB, 2 * MiB}, {3 * GiB, 3 * MiB}, {4 * GiB, 4 * MiB}}, true, L4, 0, false, {}},
    {"memmap=1M$1G,2M$2G,3M$3G,4M$4G memmap=5M$5G",
     {{GiB, MiB}, {2 * GiB, 2 * MiB}, {3 * GiB, 3 * MiB}, {4 * GiB, 4 * MiB}}, true, L4, 0, false, {}},
    {"memmap=1M$1G,2M$2G,3M$3G,4M$4G,exactmap",
     {{GiB, MiB}, {2 * GiB, 2 * MiB}, {3 * GiB, 3 * MiB}, {4 * GiB, 4 * MiB}}, true, L4, 0, false, {}},
    {"memmap=1M$1G,2M$2G,3M$3G,4M$4G,8G",
     {{GiB, MiB}, {2 * GiB, 2 * MiB}, {3 * GiB, 3 * MiB}, {4 * GiB, 4 * MiB}}, true, L4, 0, false, {}},
    {"memmap=exactmap,64M$0x100000000", {}, false, L4, 0, false, {}},
    {"memmap=64M$0x100000000,x,1M$1G", {{4 * GiB, 64 * MiB}}, false, L4, 0, false, {}},
    {"memmap=K$0x1000", {}, false, L4, 0, false, {}},
    {"memmap=1M$1G,,1M$2G", {{GiB, MiB}}, false, L4, 0, false, {}},
    {"memmap", {}, false, L4, 0, false, {}},
    {"memmap=2G memmap=8G", {}, false, 2 * GiB, 0, false, {}},
    {"efi_fake_mem=1G@0x100000000:0x40000", {{4 * GiB, GiB}}, false, L4, 0, false, {}},
    {"efi_fake_mem=1G@0x100000000:+0x40000", {{4 * GiB, GiB}}, false, L4, 0, false, {}},
    {"efi_fake_mem=1G@0x100000000:0x1", {}, false, L4, 0, false, {}},
    {"efi_fake_mem=1G@0x100000000", {}, false, L4, 0, false, {}},
    {"efi_fake_mem=1G@0x100000000:0x40000x", {}, false, L4, 0, false, {}},
    {"efi_fake_mem=1G@0:0x40000", {}, false, GiB, 0, false, {}},
    {"efi_fake_mem=1G$0x100000000", {{4 * GiB, GiB}}, false, L4, 0, false, {}},
    {"efi_fake_mem=3G", {}, false, 3 * GiB, 0, false, {}},
    {"hugepagesz=1G hugepages=2", {}, false, L4, 2, true, {}},
    {"hugepages=2 hugepagesz=1G", {}, false, L4, 0, true, {}},
    {"hugepagesz=1G hugepagesz=1G", {}, false, L4, 0, true, {"Repeatedly set hugeTLB page size of 1G!\n"}},
    {"hugepagesz=1G hugepagesz=1G hugepagesz=1G", {}, false, L4, 0, true,
     {"Repeatedly set hugeTLB page size of 1G!\n", "Repeatedly set hugeTLB page size of 1G!\n"}},
    {"hugepagesz=1G hugepagesz=2M hugepages=2", {}, false, L4, 0, false, {}},
    {"hugepagesz=0x40000000 hugepages=0x10 hugepages=3", {}, false, L4, 3, true, {}},
    {"hugepagesz=1G default_hugepages=7 xhugepagesx=9", {}, false, L4, 0, true, {}},
    {"hugepagesz hugepagesz=1G hugepages", {}, false, L4, 0, true, {}},
    {"mem=nopentium", {}, false, L4, 0, false, {}},
    {"mem=512M", {}, false, 512 * MiB, 0, false, {}},
    {"mem=512M mem=1G", {}, false, 512 * MiB, 0, false, {}},
    {"mem=0 memmap=64M$0x100000000", {}, false, L4, 0, false, {}},
    {"mem=junk memmap=64M$0x100000000", {}, false, L4, 0, false, {}},
    {"mem memmap=64M$0x100000000", {{4 * GiB, 64 * MiB}}, false, L4, 0, false, {}},
    {"memmap=64M$0x100000000 -- memmap=1M$1G", {{4 * GiB, 64 * MiB}}, false, L4, 0, false, {}},
    {"memmap=64M$0x100000000 --=x memmap=1M$1G", {{4 * GiB, 64 * MiB}, {GiB, MiB}}, false, L4, 0, false,
     {}},
    {"  \tquiet \"memmap=1M$1G\"  nokaslr  memmap=\"2M$2G\"", {{GiB, MiB}, {2 * GiB, 2 * MiB}}, false, L4, 0,
     false, {}},
    {"xmemmap=1M$1G memmapx=1M$1G mem_x=1G", {}, false, L4, 0, false, {}},
};

// Each case works on a fresh record whose limit is the 4-level one, as the
// choice sets it before the scan.
struct OptionRecord {
    OptionRecord() { ps.placement_limit = L4; }
    PlacementCase pc;
    // Declared after pc, so that the reference is bound to a member of an object already built.
    placement_state& ps = pc.st;
};

// The TEST_F cases on this fixture run without a parameter, so they must not call GetParam().
class KaslrOptionScan : public ::testing::TestWithParam<OptionCase>, protected OptionRecord {};
class KaslrParseAvoidList : public ::testing::Test, protected OptionRecord {};

TEST_P(KaslrOptionScan, RecordsWhatTheWordsAsk)
{
    const OptionCase& c = GetParam();
    std::string text = c.cmdline;
    scan_placement_options(ps, reinterpret_cast<uintptr_t>(text.c_str()));

    // Ends the test on a wrong count, since the loop would otherwise compare entries that were
    // never recorded.
    ASSERT_EQ(ps.avoid_region_count, (int)c.avoided.size());
    for (size_t i = 0; i < c.avoided.size(); i++) {
        EXPECT_EQ(ps.avoid_list[AVOID_USER_FIRST + i].start, c.avoided[i].start) << i;
        EXPECT_EQ(ps.avoid_list[AVOID_USER_FIRST + i].size, c.avoided[i].size) << i;
    }
    EXPECT_EQ(ps.avoid_overflow, c.overflow);
    EXPECT_EQ(ps.placement_limit, c.limit);
    EXPECT_EQ(ps.gb_page_budget, c.budget);
    EXPECT_EQ(ps.gb_page_flag, c.gb_flag);
    // The whole list is compared, so a row that expects no warnings fails if one is printed.
    EXPECT_EQ(warnings, c.warnings);
    // The command line itself is never written, and the copy is released.
    EXPECT_EQ(text, c.cmdline);
    EXPECT_EQ(boot_heap.live_count, 0);
}

// Command lines that differ only in punctuation read alike as names: the row
// number tells them apart.
INSTANTIATE_TEST_SUITE_P(Table, KaslrOptionScan, ::testing::ValuesIn(option_cases), [](const auto& info) {
    return std::to_string(info.index) + "_" + case_name(info.param.cmdline);
});

TEST_F(KaslrOptionScan, CopyIsBoundedTo2047Bytes)
{
    // The word that crosses byte 2047 is cut there: "mem=5123M" becomes "mem=512".
    std::string text(2040, ' ');
    // The spaces leave seven of the 2047 bytes, just enough for "mem=512". The digit 3 and the
    // suffix are lost, so the limit is 512 plain bytes.
    text += "mem=5123M";
    scan_placement_options(ps, reinterpret_cast<uintptr_t>(text.c_str()));
    EXPECT_EQ(ps.placement_limit, 512u);
}

TEST_F(KaslrOptionScan, HeapExhaustionStops)
{
    // Too small for the copy: the text below has 28 characters and a closing NUL.
    static uint8_t tiny[16];
    boot_heap_install(reinterpret_cast<uintptr_t>(tiny), sizeof(tiny));
    std::string text = "memmap=64M$0x100000000 quiet";
    EXPECT_EQ(fatal_stop_of([&] { scan_placement_options(ps, reinterpret_cast<uintptr_t>(text.c_str())); }),
              "Failed to allocate space for tmp_cmdline");
}

TEST_F(KaslrParseAvoidList, NullValueAndFullTable)
{
    parse_avoid_list(ps, AVOID_MODE_MEMMAP, nullptr);
    EXPECT_EQ(ps.avoid_region_count, 0);
    EXPECT_FALSE(ps.avoid_overflow);

    // Only the count is raised. The entries stay as they are, because the count alone decides that
    // the table is full.
    ps.avoid_region_count = AVOID_USER_MAX;
    char text[] = "1M$1G";
    parse_avoid_list(ps, AVOID_MODE_MEMMAP, text);
    EXPECT_TRUE(ps.avoid_overflow);
    // Refused without being looked at.
    EXPECT_STREQ(text, "1M$1G");
    // Only has to return: the overflow flag is already set, so there is nothing left to tell
    // apart.
    parse_avoid_list(ps, AVOID_MODE_MEMMAP, nullptr);
}

TEST_F(KaslrParseAvoidList, CommasBecomeNuls)
{
    char text[] = "1M$1G,2M$2G";
    parse_avoid_list(ps, AVOID_MODE_MEMMAP, text);
    // The literal is in two pieces because "\02" would be read as one octal escape. sizeof takes
    // in the closing NUL as well.
    EXPECT_EQ(memcmp(text, "1M$1G\0" "2M$2G", sizeof(text)), 0);
    EXPECT_EQ(ps.avoid_region_count, 2);
}

TEST_F(KaslrParseAvoidList, SuffixesAndBases)
{
    // Each number picks its own base: 0x10k is 16 KiB, 010 is octal 8, and 0X1f is 31. Without a
    // 0x prefix the e in 1e is no hex digit but a suffix, a shift by 60.
    char text[] = "0x10k$010,1e$1T,3K!0X1f";
    parse_avoid_list(ps, AVOID_MODE_MEMMAP, text);
    ASSERT_EQ(ps.avoid_region_count, 3);
    EXPECT_EQ(ps.avoid_list[4].start, 8u);
    EXPECT_EQ(ps.avoid_list[4].size, 0x10u << 10);
    EXPECT_EQ(ps.avoid_list[5].start, 1ull << 40);
    EXPECT_EQ(ps.avoid_list[5].size, 1ull << 60);
    EXPECT_EQ(ps.avoid_list[6].start, 0x1fu);
    EXPECT_EQ(ps.avoid_list[6].size, 3u << 10);
}

}  // namespace
