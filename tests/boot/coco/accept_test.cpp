// Memory acceptance: the bit routines, the platform dispatch, the
// unaccepted-memory table on the boot-protocol road, the marking of the UEFI
// road, and a randomized run of marking and acceptance against a shadow
// model of every page.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "boot/boot_params.h"
#include "boot/coco/bitmap.h"
#include "boot/coco/tdx.h"
#include "boot/coco/unaccepted.h"
#include "boot/extract/console.h"
#include "standins/boot_platform/fake_platform.h"
#include "standins/cpu_fake/cpu_fake.h"
#include "standins/tdxmodule/tdxmodule.h"
#include "tests/boot/coco/shadow_memory.h"
#include "tests/boot/coco/tdx_cpuid.h"
#include "tests/boot/extract/support/console_fixture.h"
#include "tests/support/boot_page.h"
#include "tests/support/fatal_stop.h"

namespace {

constexpr uint64_t KiB4 = 0x1000, MiB = 0x100000, MiB2 = 0x200000, GiB = 0x40000000;

using range = std::pair<uint64_t, uint64_t>;

// The SEV-SNP side is a recording acceptor here.
bool snp_on;
std::vector<range> snp_calls;
uint64_t sev_status_register;  // what read_sev_status answers
unsigned sev_status_reads;

}  // namespace

extern "C" uint64_t read_sev_status()
{
    ++sev_status_reads;
    return sev_status_register;
}
extern "C" bool snp_active() { return snp_on; }
extern "C" void snp_accept_range(uint64_t start, uint64_t end) { snp_calls.push_back({start, end}); }

namespace {

// A table with whole bitmap words after its header. A table claiming a
// bitmap of more than HELD bytes holds only the first HELD; its cases mark
// nothing beyond them.
struct table_fixture {
    static constexpr uint64_t HELD = 4096;
    std::vector<uint64_t> words;
    efi_unaccepted_memory* t;
    table_fixture(uint64_t base, uint64_t size_bytes, uint32_t unit = MiB2, uint32_t version = 1)
        : words(3 + (std::min(size_bytes, HELD) + 7) / 8)
    {
        t = reinterpret_cast<efi_unaccepted_memory*>(words.data());
        t->version = version;
        t->unit_size = unit;
        t->phys_base = base;
        t->size = size_bytes;
    }
    std::vector<uint64_t> set_bits() const
    {
        std::vector<uint64_t> v;
        for (uint64_t i = 0; i < std::min(t->size, HELD) * 8; i++)
            if (t->bitmap[i / 64] >> (i % 64) & 1)
                v.push_back(i);
        return v;
    }
};

void tdx_cpuid(bool tdx)
{
    cpuid_names(tdx ? "IntelTDX    " : "GenuineIntel");
}

class Accept : public FakeSerialConsoleTest {
protected:
    void SetUp() override
    {
        cpu_fake_reset();
        tdxmodule::reset();
        tdx_probed = tdx_detected = 0;
        tdx_call_fatal_entered = 0;
        unaccepted_table = nullptr;
        snp_on = false;
        snp_calls.clear();
        sev_status_register = 0;
        sev_status_reads = 0;
        uefi_sev_status = 0;
        FakeSerialConsoleTest::SetUp();
    }
    void TearDown() override
    {
        FakeSerialConsoleTest::TearDown();
        unaccepted_table = nullptr;
    }
    // Acceptance recorded by the SEV-SNP stand-in, one entry per call.
    void record_snp()
    {
        tdx_cpuid(false);
        snp_on = true;
    }
};

// ---- bit routines ----------------------------------------------------------

TEST_F(Accept, BitRoutinesAgreeWithBitAtATime)
{
    std::mt19937_64 rng(21);
    constexpr unsigned WORDS = 6, BITS = WORDS * 64;
    for (int iter = 0; iter < 20000; iter++) {
        uint64_t map[WORDS], ref[WORDS];
        for (unsigned w = 0; w < WORDS; w++)
            map[w] = ref[w] = (iter & 1) ? rng() : (rng() & rng() & rng());
        // Starts and ends near word boundaries are the interesting ones.
        auto pick = [&](unsigned limit) {
            unsigned v = (unsigned)(rng() % (limit + 1));
            if (rng() % 2)
                v = (v / 64) * 64 + (unsigned)(rng() % 3) - 1 + 64 * (v % 64 == 0);
            return v > limit ? limit : v;
        };
        unsigned start = pick(BITS);
        unsigned len = pick(BITS - start);
        bool set = rng() % 2;
        (set ? __bitmap_set : __bitmap_clear)(map, start, (int32_t)len);
        for (unsigned i = start; i < start + len; i++)
            ref[i / 64] = set ? ref[i / 64] | 1ull << (i % 64) : ref[i / 64] & ~(1ull << (i % 64));
        ASSERT_EQ(memcmp(map, ref, sizeof map), 0) << (set ? "set " : "clear ") << start << "+" << len;

        uint64_t size = pick(BITS), offset = rng() % (BITS + 8);
        uint64_t want_set = size, want_zero = size;
        for (uint64_t i = offset; i < size; i++) {
            bool bit = ref[i / 64] >> (i % 64) & 1;
            if (bit && want_set == size)
                want_set = i;
            if (!bit && want_zero == size)
                want_zero = i;
        }
        ASSERT_EQ(find_next_bit(map, size, offset), want_set) << size << " " << offset;
        ASSERT_EQ(find_next_zero_bit(map, size, offset), want_zero) << size << " " << offset;
    }
}

TEST_F(Accept, BitRoutinesStayInsideTheirWords)
{
    // The word after the map lies on a page nobody may touch.
    long page = sysconf(_SC_PAGESIZE);
    auto* mem = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mem, MAP_FAILED);
    ASSERT_EQ(mprotect(mem + page, page, PROT_NONE), 0);
    auto* guard = reinterpret_cast<uint64_t*>(mem + page);
    uint64_t* map = guard - 1;
    *map = 0;

    EXPECT_EQ(find_next_bit(guard, 128, 128), 128u);  // offset == size reads nothing
    EXPECT_EQ(find_next_zero_bit(guard, 64, 200), 64u);
    __bitmap_set(map, 0, 64);                         // ends on a word boundary
    EXPECT_EQ(*map, ~0ull);
    EXPECT_EQ(find_next_zero_bit(map, 64, 0), 64u);  // stops before the next word
    __bitmap_clear(map, 32, 32);
    EXPECT_EQ(*map, 0xffffffffull);
    EXPECT_EQ(find_next_bit(map, 64, 32), 64u);
    __bitmap_set(map, 10, 0);
    __bitmap_set(map, 10, -5);
    EXPECT_EQ(*map, 0xffffffffull);

    // A map of 11 bytes (a firmware table's size is in bytes) in a heap
    // block of exactly that size: the searches and the writes touch none of
    // the last word's 5 bytes past it.
    auto* block = new uint8_t[11]();
    auto* short_map = reinterpret_cast<uint64_t*>(block);
    block[10] = 0x7f;
    __bitmap_set(short_map, 64, 16);
    EXPECT_EQ(find_next_bit(short_map, 88, 0), 64u);
    EXPECT_EQ(find_next_zero_bit(short_map, 88, 64), 87u);
    __bitmap_clear(short_map, 72, 16);
    EXPECT_EQ(find_next_bit(short_map, 88, 72), 88u);
    delete[] block;
    munmap(mem, 2 * page);
}

// ---- the platform dispatch -------------------------------------------------

TEST_F(Accept, TdxIsProbedOnceAndAcceptsThroughTheModule)
{
    tdx_cpuid(true);
    accept_memory_range(MiB2, 3 * MiB2);
    unsigned cpuid_calls = cpu_fake.cpuid_calls;
    EXPECT_EQ(cpuid_calls, 1u);
    accept_memory_range(8 * MiB2, 8 * MiB2 + KiB4);
    EXPECT_EQ(cpu_fake.cpuid_calls, cpuid_calls);  // remembered
    EXPECT_EQ(tdx_probed, 1);
    EXPECT_EQ(tdx_detected, 1);
    EXPECT_TRUE(tdxmodule::is_accepted(MiB2, 3 * MiB2));
    EXPECT_TRUE(tdxmodule::is_accepted(8 * MiB2, 8 * MiB2 + KiB4));
    EXPECT_EQ(tdxmodule::accepted_bytes(), 2 * MiB2 + KiB4);
    EXPECT_TRUE(snp_calls.empty());
}

TEST_F(Accept, DispatchOutcomes)
{
    struct {
        const char* name;
        bool tdx, snp, module_refuses;
        const char* halt;  // null: no stop
        size_t snp_calls;
    } cases[] = {
        {"tdx", true, true, false, nullptr, 0},  // TDX wins over the SEV-SNP answer
        {"tdx refused", true, false, true, "TDX: Failed to accept memory", 0},
        {"snp", false, true, false, nullptr, 1},
        {"neither", false, false, false, "Cannot accept memory: unknown platform\n", 0},
    };
    for (auto& c : cases) {
        SetUp();
        tdx_cpuid(c.tdx);
        snp_on = c.snp;
        tdxmodule::module().refused_levels = c.module_refuses ? 7 : 0;
        const std::optional<std::string> stop =
            fatal_stop_of([] { accept_memory_range(4 * MiB2, 5 * MiB2); });
        EXPECT_EQ(stop.has_value(), c.halt != nullptr) << c.name;
        if (c.halt) {
            EXPECT_EQ(stop, c.halt) << c.name;
            std::string text = c.halt;
            if (text.back() == '\n')
                text.pop_back();
            EXPECT_NE(fake_platform::uart_output(0x3f8).find(text), std::string::npos) << c.name;
        }
        EXPECT_EQ(snp_calls.size(), c.snp_calls) << c.name;
        if (c.snp_calls) {
            EXPECT_EQ(snp_calls[0], range(4 * MiB2, 5 * MiB2));
        }
        TearDown();
    }
}

TEST_F(Accept, ProbeResultIsKept)
{
    record_snp();
    accept_memory_range(0, KiB4);
    tdx_cpuid(true);  // too late: only the first answer counts
    accept_memory_range(KiB4, 2 * KiB4);
    EXPECT_EQ(snp_calls.size(), 2u);
    EXPECT_EQ(tdxmodule::module().tdcalls, 0u);
}

// ---- marking (UEFI road) ---------------------------------------------------

TEST_F(Accept, MarkingEdges)
{
    struct {
        const char* name;
        uint64_t base, size_bytes;
        bool table;
        range marked;
        std::vector<range> accepted;  // acceptance calls, in order
        std::vector<uint64_t> bits;
        uint32_t unit = MiB2;
    } cases[] = {
        {"under two units", 0, 64, true, {0, 3 * MiB}, {{0, 3 * MiB}}, {}},
        {"unaligned both ends", 0, 64, true, {1 * MiB, 9 * MiB}, {{1 * MiB, 2 * MiB}, {8 * MiB, 9 * MiB}}, {1, 2, 3}},
        {"below the base", 4 * MiB, 64, true, {0, 8 * MiB}, {{0, 4 * MiB}}, {0, 1}},
        {"wholly below the base", 64 * MiB, 64, true, {0, 8 * MiB}, {{0, 8 * MiB}}, {}},
        // 8 bytes span 64 units = 128 MiB.
        {"past the span", 0, 8, true, {120 * MiB, 140 * MiB}, {{128 * MiB, 140 * MiB}}, {60, 61, 62, 63}},
        {"above the span", 0, 8, true, {200 * MiB, 210 * MiB}, {{200 * MiB, 210 * MiB}}, {}},
        {"exactly two units", 2 * MiB, 8, true, {4 * MiB, 8 * MiB}, {}, {1, 2}},
        {"no table", 0, 0, false, {1 * MiB, 9 * MiB}, {{1 * MiB, 9 * MiB}}, {}},
        // A caller's slip: taken as a count, it would run far past the bitmap.
        {"end below start", 0, 64, true, {9 * MiB, 1 * MiB}, {}, {}},
        // 2^30 bytes of 2 GiB units span 2^64 bytes, one more than 64 bits
        // hold: the whole address space lies within the span, so units 128
        // and 129 ([256 GiB, 260 GiB)) are marked, not accepted as past it.
        // (A table in use ends at 2^52 or below; this one is set directly.)
        {"span of 2^64", 0, 1ull << 30, true, {256 * GiB, 260 * GiB}, {}, {128, 129}, 1u << 31},
    };
    for (auto& c : cases) {
        SetUp();
        record_snp();
        table_fixture f(c.base, c.size_bytes, c.unit);
        unaccepted_table = c.table ? f.t : nullptr;
        mark_unaccepted_range(c.marked.first, c.marked.second);
        EXPECT_EQ(snp_calls, c.accepted) << c.name;
        EXPECT_EQ(f.set_bits(), c.bits) << c.name;
        TearDown();
    }
}

// On the UEFI road the marking runs before detect_sev: sev_status does not
// tell an SEV-SNP guest yet, the status register does.
TEST_F(Accept, MarkingKnowsSevSnpFromTheStatusRegister)
{
    tdx_cpuid(false);
    table_fixture f(0, 8);
    unaccepted_table = f.t;
    sev_status_register = SEV_STATUS_SNP | 3;
    mark_unaccepted_range(1 * MiB, 9 * MiB);
    EXPECT_EQ(snp_calls, std::vector<range>({{1 * MiB, 2 * MiB}, {8 * MiB, 9 * MiB}}));
    EXPECT_GE(sev_status_reads, 1u);

    // SEV without SNP is not a platform that accepts memory.
    SetUp();
    tdx_cpuid(false);
    unaccepted_table = f.t;
    sev_status_register = 3;
    EXPECT_EQ(fatal_stop_of([] { mark_unaccepted_range(1 * MiB, 9 * MiB); }), ACCEPT_UNKNOWN_PLATFORM_MSG);
    EXPECT_TRUE(snp_calls.empty());
}

// A table of more than 2^31 units (a firmware's with 4 KiB units over 16 TiB
// here): marking and acceptance reach bits past 2^32, and a run of 2^31
// units is marked whole. The bitmap is reserved, not committed; only what is
// written takes memory (the 2^31-unit run: 256 MiB).
TEST_F(Accept, PositionsPastThirtyTwoBits)
{
    record_snp();
    constexpr uint64_t HIGH = 1ull << 32, RUN = 1ull << 31;
    const uint64_t units = HIGH + 64 + RUN, bytes = 24 + units / 8;
    void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto* t = static_cast<efi_unaccepted_memory*>(mem);
    *t = {1, KiB4, 0, units / 8};
    unaccepted_table = t;

    mark_unaccepted_range((HIGH + 3) * KiB4, (HIGH + 5) * KiB4);
    EXPECT_EQ(find_next_bit(t->bitmap, units, 0), HIGH + 3);
    EXPECT_EQ(find_next_zero_bit(t->bitmap, units, HIGH + 3), HIGH + 5);

    accept_marked_memory((HIGH + 3) * KiB4, (HIGH + 4) * KiB4);
    EXPECT_EQ(snp_calls, std::vector<range>({{(HIGH + 3) * KiB4, (HIGH + 4) * KiB4}}));
    EXPECT_EQ(find_next_bit(t->bitmap, units, 0), HIGH + 4);

    mark_unaccepted_range((HIGH + 64) * KiB4, (HIGH + 64 + RUN) * KiB4);
    EXPECT_EQ(find_next_bit(t->bitmap, units, HIGH + 5), HIGH + 64);
    EXPECT_EQ(find_next_zero_bit(t->bitmap, units, HIGH + 64), units);
    EXPECT_EQ(snp_calls.size(), 1u);  // every range lay on the grid
    munmap(mem, bytes);
}

// ---- boot-protocol road ----------------------------------------------------

TEST_F(Accept, MarkedMemoryIsAcceptedInRunsAndCleared)
{
    record_snp();
    table_fixture f(0, 16);  // 128 units
    unaccepted_table = f.t;
    __bitmap_set(f.t->bitmap, 1, 2);
    accept_marked_memory(3 * MiB, 5 * MiB);
    EXPECT_EQ(snp_calls, std::vector<range>({{2 * MiB, 6 * MiB}}));  // one call for the run
    EXPECT_TRUE(f.set_bits().empty());
    accept_marked_memory(3 * MiB, 5 * MiB);
    EXPECT_EQ(snp_calls.size(), 1u);  // nothing left

    // A run across a word boundary, a lone unit, and units outside the range.
    snp_calls.clear();
    __bitmap_set(f.t->bitmap, 62, 4);
    __bitmap_set(f.t->bitmap, 70, 1);
    __bitmap_set(f.t->bitmap, 100, 2);
    accept_marked_memory(62 * MiB2 + KiB4, 70 * MiB2 + 1);
    EXPECT_EQ(snp_calls, std::vector<range>({{62 * MiB2, 66 * MiB2}, {70 * MiB2, 71 * MiB2}}));
    EXPECT_EQ(f.set_bits(), std::vector<uint64_t>({100, 101}));
}

TEST_F(Accept, MarkedMemoryNothingToDo)
{
    record_snp();
    accept_marked_memory(0, 64 * MiB);  // no table
    table_fixture f(64 * MiB, 8);
    __bitmap_set(f.t->bitmap, 0, 64);
    unaccepted_table = f.t;
    accept_marked_memory(0, 63 * MiB);  // end below the base
    EXPECT_TRUE(snp_calls.empty());
    // Start below the base, end past the span: only the span is walked.
    accept_marked_memory(0, 1024 * MiB);
    EXPECT_EQ(snp_calls, std::vector<range>({{64 * MiB, 64 * MiB + 128 * MiB}}));
}

// A firmware table reached through the boot parameters, whose page is the
// active one while the fixture lives.
struct firmware_fixture {
    BootPage page;
    boot_params& bp = *page.bp;
    uint8_t systab[0x78] = {};
    uint8_t rows[2][24] = {};
    table_fixture table{0, 8};
    firmware_fixture()
    {
        memcpy(&bp.efi_info.efi_loader_signature, "EL64", 4);
        uint64_t st = reinterpret_cast<uintptr_t>(systab);
        bp.efi_info.efi_systab = (uint32_t)st;
        bp.efi_info.efi_systab_hi = (uint32_t)(st >> 32);
        uint64_t n = 2, t = reinterpret_cast<uintptr_t>(rows);
        memcpy(systab + 0x68, &n, 8);
        memcpy(systab + 0x70, &t, 8);
        memset(rows[0], 0x11, 16);
        memcpy(rows[1], UNACCEPTED_TABLE_GUID, 16);
        uint64_t a = reinterpret_cast<uintptr_t>(table.t);
        memcpy(rows[1] + 16, &a, 8);
    }
};

TEST_F(Accept, FindTableThroughTheBootParameters)
{
    struct {
        const char* name;
        void (*edit)(firmware_fixture&);
        bool found;
        const char* halt;
        const char* serial;
    } cases[] = {
        {"found", [](firmware_fixture&) {}, true, nullptr, ""},
        {"no firmware", [](firmware_fixture& f) { f.bp.efi_info.efi_loader_signature = 0; }, false, nullptr, ""},
        {"no system table",
         [](firmware_fixture& f) { f.bp.efi_info.efi_systab = f.bp.efi_info.efi_systab_hi = 0; }, false,
         nullptr, "\r\n\r\nEFI config table not found.\r\n\r\n"},
        {"no such table", [](firmware_fixture& f) { f.rows[1][0] ^= 1; }, false, nullptr, ""},
        {"version 2", [](firmware_fixture& f) { f.table.t->version = 2; }, false,
         "Unknown version of unaccepted memory table\n", nullptr},
        {"unit size 0", [](firmware_fixture& f) { f.table.t->unit_size = 0; }, false,
         "Unknown version of unaccepted memory table\n", nullptr},
        {"unit size 3 MiB", [](firmware_fixture& f) { f.table.t->unit_size = 3 * MiB; }, false,
         "Unknown version of unaccepted memory table\n", nullptr},
        {"unit size 4 KiB", [](firmware_fixture& f) { f.table.t->unit_size = KiB4; }, true, nullptr, ""},
        // The bitmap's span may end at the top of physical memory, 2^52, and
        // no further: 64 units of 2 MiB from 2^52 - 128 MiB, then from 2 MiB
        // higher.
        {"span ending at 2^52", [](firmware_fixture& f) { f.table.t->phys_base = (1ull << 52) - 128 * MiB; },
         true, nullptr, ""},
        {"span ending 2 MiB past 2^52",
         [](firmware_fixture& f) { f.table.t->phys_base = (1ull << 52) - 126 * MiB; }, false,
         "Unknown version of unaccepted memory table\n", nullptr},
        {"base above 2^52", [](firmware_fixture& f) { f.table.t->phys_base = (1ull << 52) + 2 * MiB; },
         false, "Unknown version of unaccepted memory table\n", nullptr},
        // 1-byte units over 2^63 bytes: a count of units past 2^63 would
        // mark nothing.
        {"1-byte units over 2^63 bytes",
         [](firmware_fixture& f) {
             f.table.t->unit_size = 1;
             f.table.t->size = 1ull << 60;
         },
         false, "Unknown version of unaccepted memory table\n", nullptr},
        // size x 8 x unit is 2^64 + 2^34, which wraps to 2^34.
        {"span wrapping 2^64",
         [](firmware_fixture& f) {
             f.table.t->unit_size = 1u << 31;
             f.table.t->size = (1ull << 30) + 1;
         },
         false, "Unknown version of unaccepted memory table\n", nullptr},
    };
    for (auto& c : cases) {
        SetUp();
        firmware_fixture fw;
        c.edit(fw);
        bool found = false;
        const std::optional<std::string> stop = fatal_stop_of([&] { found = find_unaccepted_table(); });
        EXPECT_EQ(stop.has_value(), c.halt != nullptr) << c.name;
        if (c.halt) {
            EXPECT_EQ(stop, c.halt) << c.name;
        } else {
            EXPECT_EQ(found, c.found) << c.name;
            EXPECT_EQ(fake_platform::uart_output(0x3f8), c.serial) << c.name;
        }
        EXPECT_EQ(unaccepted_table, c.found ? fw.table.t : nullptr) << c.name;
        TearDown();
    }
}

// ---- marking and acceptance against a shadow model --------------------------

TEST_F(Accept, MarkingAndAcceptanceAgainstAShadowModel)
{
    std::mt19937_64 rng(0x21);
    for (int iter = 0; iter < 150; iter++) {
        SetUp();
        tdx_cpuid(true);
        uint64_t base = (rng() % 33) * MiB2;
        uint64_t words = 1 + rng() % 2;
        table_fixture f(base, words * 8);
        unaccepted_table = f.t;
        uint64_t top = base + words * 64 * MiB2 + 64 * MiB;
        shadow_memory shadow(top);

        // Disjoint descriptors with 4 KiB-granular edges, some touching, some
        // below the base or past the span.
        std::vector<range> descs;
        uint64_t at = (rng() % 2048) * KiB4;
        while (descs.size() < 8) {
            uint64_t len = (1 + rng() % (rng() % 2 ? 512 : 20000)) * KiB4;
            if (at + len > top)
                break;
            descs.push_back({at, at + len});
            shadow.add_unaccepted(at, at + len);
            at += len + (rng() % 3 == 0 ? 0 : (rng() % 8192) * KiB4);
        }
        for (auto& d : descs)
            mark_unaccepted_range(d.first, d.second);
        ASSERT_EQ(shadow.check(f.t), "") << "after marking, iteration " << iter;
        for (int w = 0; w < 6; w++) {
            uint64_t ws = rng() % top, we = ws + rng() % (top - ws + 1);
            accept_marked_memory(ws, we);
            shadow.window_accepted(ws, we);
            ASSERT_EQ(shadow.check(f.t), "") << "after window " << ws << "-" << we << ", iteration " << iter;
        }
        accept_marked_memory(0, top);
        shadow.window_accepted(0, top);
        ASSERT_EQ(shadow.check(f.t), "") << "after everything, iteration " << iter;
        EXPECT_TRUE(f.set_bits().empty());
        TearDown();
    }
}

}  // namespace
