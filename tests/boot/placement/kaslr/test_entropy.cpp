// The boot entropy mixer: source order, folding, the timer fallback (bounded
// on a timer that never answers), and the spread of placements it drives.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include "boot/extract/console.h"
#include "boot/extract/cpuflags.h"
#include "boot/placement/entropy.h"
#include "boot/placement/kaslr.h"
#include "standins/cpu_fake/cpu_fake.h"
#include "tests/boot/placement/kaslr/fixture.h"
#include "tests/support/case_name.h"

namespace {

// ---- an independent formulation of the mixer ------------------------------

uint64_t ref_hash(uint64_t h, const uint8_t* p, size_t n)
{
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);  // the host is little-endian, like the image
        h = (h >> 7) | (h << 57);
        h ^= w;
    }
    return h;
}

// Low plus high half of h * c, from 32-bit limbs.
uint64_t ref_fold(uint64_t h)
{
    const uint64_t c = 0x5d6008cbf3848dd3ull;
    uint64_t a0 = h & 0xffffffff, a1 = h >> 32, b0 = c & 0xffffffff, b1 = c >> 32;
    uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    uint64_t mid = (p00 >> 32) + (p01 & 0xffffffff) + (p10 & 0xffffffff);
    uint64_t lo = (p00 & 0xffffffff) | (mid << 32);
    uint64_t hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
    return lo + hi;
}

uint64_t ref_base(const boot_params* bp)
{
    uint64_t h = ref_hash(0, reinterpret_cast<const uint8_t*>(boot_build_banner), boot_build_banner_size);
    return ref_hash(h, reinterpret_cast<const uint8_t*>(bp), sizeof(*bp));
}

// ---- scripted hardware ------------------------------------------------------

// RDRAND and the time-stamp counter are scripted in the fake processor
// (cpu_fake.rdrand_*, cpu_fake.tsc*); the timer here.
struct Hw {
    int pit_busy_reads = 0;  // read-backs that still show a null count; -1: for ever
    uint16_t pit_count = 0;
    std::vector<std::pair<char, uint16_t>> ports;  // 'o' out (port), 'i' in (port)
    int readbacks = 0;
    int pit_byte = 0;
};
Hw hw;

void fake_out8(uint8_t value, uint16_t port)
{
    hw.ports.push_back({'o', port});
    if (port == PIT_COMMAND_PORT && value == PIT_READBACK_COUNTER0) {
        hw.readbacks++;
        hw.pit_byte = 0;
    }
}

uint8_t fake_in8(uint16_t port)
{
    hw.ports.push_back({'i', port});
    if (port != PIT_COUNTER0_PORT)
        return 0xff;
    int byte = hw.pit_byte++;
    if (byte == 0) {
        bool busy = hw.pit_busy_reads < 0 || hw.readbacks <= hw.pit_busy_reads;
        return busy ? 0xff : 0x36;  // status: mode 3, binary; bit 6 while the count is not loaded
    }
    // A timer that never answers reads as all ones.
    if (hw.pit_busy_reads < 0)
        return 0xff;
    return byte == 1 ? (uint8_t)hw.pit_count : (uint8_t)(hw.pit_count >> 8);
}

void set_cpu(bool rdrand, bool tsc)
{
    cpu_fake_reset();
    cpu_fake_set_vendor(1, "GenuineIntel");
    cpu_fake_set_cpuid(1, CPU_FAKE_ANY_SUBLEAF, 0, 0, rdrand ? 1u << 30 : 0, tsc ? 1u << 4 : 0);
    memset(&cpu_feature_record, 0, sizeof(cpu_feature_record));
    cpu_features_collected = 0;
}

class KaslrEntropy : public ::testing::Test {
protected:
    void SetUp() override
    {
        hw = Hw{};
        cpu_fake_reset();
        port_io_ops.in8 = fake_in8;
        port_io_ops.out8 = fake_out8;
        for (size_t i = 0; i < sizeof(*page.bp); i++)
            reinterpret_cast<uint8_t*>(page.bp)[i] = (uint8_t)(i * 7 + 3);
    }
    void TearDown() override
    {
        port_io_ops = {};
    }
    BootPage page;
};

TEST_F(KaslrEntropy, FoldVectors)
{
    EXPECT_EQ(entropy_fold(0), 0u);
    EXPECT_EQ(entropy_fold(1), 0x5d6008cbf3848dd3ull);
    std::mt19937_64 rng(7);
    for (int i = 0; i < 1000; i++) {
        uint64_t h = rng();
        ASSERT_EQ(entropy_fold(h), ref_fold(h)) << h;
    }
    EXPECT_EQ(entropy_fold(~0ull), ref_fold(~0ull));
}

TEST_F(KaslrEntropy, HashTakesWholeWordsOnly)
{
    const uint8_t nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(entropy_hash_words(0, nine, 9), 0x0807060504030201ull);
    EXPECT_EQ(entropy_hash_words(0, nine, 7), 0u);
    EXPECT_EQ(entropy_hash_words(1, nine, 8), (1ull << 57) ^ 0x0807060504030201ull);
    // The banner is hashed with its NUL, as whole words.
    EXPECT_EQ(boot_build_banner_size, strlen(boot_build_banner) + 1);
    EXPECT_NE(strstr(boot_build_banner, "#1 SMP PREEMPT_DYNAMIC"), nullptr);
}

struct SourceCase {
    const char* name;
    bool rdrand;           // advertised
    int rdrand_failures;   // -1: never succeeds
    bool tsc;
    int pit_busy;          // -1: never loads
    int expect_rdrand_calls;
    bool mixes_rdrand;
    int expect_readbacks;  // 0: the timer is not touched
};

const SourceCase source_cases[] = {
    {"rdrand only", true, 0, false, 0, 1, true, 0},
    {"rdrand on third try", true, 2, false, 0, 3, true, 0},
    {"rdrand and tsc", true, 0, true, 0, 1, true, 0},
    {"rdrand fails, tsc", true, -1, true, 0, 10, false, 0},
    {"rdrand fails ten times, timer", true, 10, false, 0, 10, false, 1},
    {"rdrand fails, no tsc, busy timer", true, -1, false, 3, 10, false, 4},
    {"tsc only", false, 0, true, 0, 0, false, 0},
    {"timer only", false, 0, false, 0, 0, false, 1},
    {"timer busy once", false, 0, false, 1, 0, false, 2},
    {"timer never loads", false, 0, false, -1, 0, false, PIT_READBACK_TRIES},
};

class KaslrEntropySources : public KaslrEntropy, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(KaslrEntropySources, MixesInOrder)
{
    const SourceCase& c = GetParam();
    set_cpu(c.rdrand, c.tsc);
    cpu_fake.rdrand_failures = c.rdrand_failures;
    cpu_fake.rdrand_value = 0x0123456789abcdefull;
    cpu_fake.tsc = 0x1122334455667788ull;
    hw.pit_busy_reads = c.pit_busy;
    hw.pit_count = 0xbeef;

    uint64_t got = mix_boot_entropy();

    uint64_t h = ref_base(page.bp);
    if (c.mixes_rdrand)
        h ^= cpu_fake.rdrand_value;
    if (c.tsc)
        h ^= 0x1122334455667788ull;
    if (c.expect_readbacks)
        h ^= c.pit_busy < 0 ? 0xffff : 0xbeef;
    EXPECT_EQ(got, ref_fold(h));
    EXPECT_EQ(cpu_fake.rdrand_calls, (unsigned)c.expect_rdrand_calls);
    EXPECT_EQ(cpu_fake.tsc_reads, c.tsc ? 1u : 0u);
    EXPECT_EQ(hw.readbacks, c.expect_readbacks);
    // Each read-back: the latch command, then status, low and high.
    ASSERT_EQ(hw.ports.size(), 4u * c.expect_readbacks);
    for (size_t i = 0; i < hw.ports.size(); i += 4) {
        EXPECT_EQ(hw.ports[i], std::make_pair('o', PIT_COMMAND_PORT));
        for (int k = 1; k < 4; k++)
            EXPECT_EQ(hw.ports[i + k], std::make_pair('i', PIT_COUNTER0_PORT));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, KaslrEntropySources, ::testing::ValuesIn(source_cases),
                         [](const auto& info) { return case_name(info.param.name); });

TEST_F(KaslrEntropy, DeterministicButFreshPerCall)
{
    set_cpu(false, true);
    cpu_fake.tsc = 1000;
    cpu_fake.tsc_step = 3;
    uint64_t a = mix_boot_entropy();
    uint64_t b = mix_boot_entropy();
    EXPECT_NE(a, b);
    cpu_fake.tsc = 1000;
    EXPECT_EQ(mix_boot_entropy(), a);
    // The whole page counts: one byte anywhere changes the value.
    cpu_fake.tsc = 1000;
    reinterpret_cast<uint8_t*>(page.bp)[4095] ^= 1;
    EXPECT_NE(mix_boot_entropy(), a);
}

// ---- spread of the placements ---------------------------------------------
// The boots are drawn from a fixed-seed std::mt19937_64, whose sequence the
// standard fixes: each check gives the same verdict on every run, so none
// can fail by chance.

// Upper critical value of chi-square (Wilson-Hilferty), p = 0.001.
double chi2_critical(int df)
{
    double z = 3.0902, k = 2.0 / (9.0 * df);
    return df * pow(1 - k + z * sqrt(k), 3);
}

double chi2(const std::vector<int>& counts, double expected)
{
    double s = 0;
    for (int c : counts)
        s += (c - expected) * (c - expected) / expected;
    return s;
}

constexpr uint64_t IMG = 0x3c00000;

// Runs the whole choice `runs` times over a map with `phys_slots` candidates,
// each boot differing only in what `vary` sets, and checks both placements
// spread evenly over their candidates.
void check_spread(BootPage& page, int runs, int phys_slots, void (*vary)(std::mt19937_64&))
{
    memset(page.bp, 0, sizeof(*page.bp));
    uint64_t base = 512 * MiB;
    page.add_e820(base, IMG + (uint64_t)(phys_slots - 1) * 2 * MiB);
    page.bp->hdr.init_size = 0x4000000;
    const int virt_slots = 1 + (int)((0x3f000000 - IMG) / (2 * MiB));
    std::vector<int> phys_hist(phys_slots), virt_hist(virt_slots);
    std::mt19937_64 rng(4242);
    for (int i = 0; i < runs; i++) {
        PlacementCase pc;
        placement_state& ps = pc.st;
        page.bp->hdr.loadflags = 0;
        vary(rng);
        uint64_t out = 0x1000000, virt = KERNEL_PHYS_BASE;
        pick_kernel_location(ps, 0x1400000, 0, &out, IMG, &virt);
        ASSERT_EQ(ps.slot_total, (uint64_t)phys_slots);
        ASSERT_TRUE(warnings.empty());
        phys_hist[(out - base) / (2 * MiB)]++;
        virt_hist[(virt - KERNEL_PHYS_BASE) / (2 * MiB)]++;
    }
    EXPECT_LT(chi2(phys_hist, (double)runs / phys_slots), chi2_critical(phys_slots - 1));
    EXPECT_LT(chi2(virt_hist, (double)runs / virt_slots), chi2_critical(virt_slots - 1));
}

TEST_F(KaslrEntropy, PlacementsSpreadEvenlyWithTimeStampCounter)
{
    // Boots differ in when the choice runs: a time-stamp counter some
    // billions of cycles in.
    set_cpu(false, true);
    check_spread(page, 12000, 97, [](std::mt19937_64& rng) {
        cpu_fake.tsc = 2000000000ull + rng() % 3000000000ull;
        cpu_fake.tsc_step = 20000 + rng() % 5000;
    });
}

TEST_F(KaslrEntropy, PlacementsSpreadEvenlyWithTimerOnly)
{
    // Neither RDRAND nor a time-stamp counter: only the 16-bit timer count differs.
    set_cpu(false, false);
    check_spread(page, 12000, 61, [](std::mt19937_64& rng) { hw.pit_count = (uint16_t)rng(); });
}

TEST_F(KaslrEntropy, PlacementsSpreadEvenlyWithRdrand)
{
    set_cpu(true, false);
    check_spread(page, 12000, 131, [](std::mt19937_64& rng) {
        cpu_fake.rdrand_calls = 0;
        cpu_fake.rdrand_value = rng();
    });
}

}  // namespace
