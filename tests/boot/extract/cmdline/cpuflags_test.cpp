// Processor feature words against scripted processors behind the CPU seam.
#include "boot/extract/cpuflags.h"

#include <gtest/gtest.h>

#include <cstring>

#include "standins/cpu_fake/cpu_fake.h"
#include "standins/cpu_fake/dumps.h"

namespace {

// Drives the feature collection against a fake processor and checks which flag words it fills, how
// often it runs CPUID and what the x87 probe decides. A test scripts CPUID leaves or sets fake
// registers, then calls collect_cpu_features() or lets cpu_has_feature() trigger it, and reads the
// global record and the fake's counters. Both the record and the collected flag outlive a test, so
// they must be cleared before each new processor is scripted.
constexpr uint32_t LEAF1_EDX_FPU_TSC = 0x078bfbff;  // a typical leaf-1 EDX (FPU, TSC, ...)
constexpr uint32_t LEAF1_ECX_RDRAND = 1u << 30;
constexpr uint32_t LEAF1_ECX_BASE = 0x07f8320b;     // SSE3 ... without RDRAND
// The five scripted register values all differ, so a word filled from the wrong leaf or register
// fails its comparison.
constexpr uint32_t LEAF7_ECX = 0x00400004;
constexpr uint32_t EXT1_ECX = 0x000001f1;
constexpr uint32_t EXT1_EDX = 0x2c100800;

class CpuFlags : public testing::Test {
protected:
    // Tests that loop over several processors call this again for each row. Without clearing the
    // collected flag, the next question would be answered from the previous row's record.
    void SetUp() override
    {
        cpu_fake_reset();
        std::memset(&cpu_feature_record, 0, sizeof cpu_feature_record);
        cpu_features_collected = 0;
    }

    // A processor with the leaves every profile shares; max_leaf and max_ext
    // decide which of them the collection may read.
    static void script(const char *vendor, uint32_t max_leaf, uint32_t max_ext, bool rdrand)
    {
        // Leaf 0 reports max_leaf in EAX, next to the vendor string; the collection takes its
        // limit for standard leaves from there.
        cpu_fake_set_vendor(max_leaf, vendor);
        cpu_fake_set_cpuid(1, CPU_FAKE_ANY_SUBLEAF, 0x000306a9, 0x01100800,
                           LEAF1_ECX_BASE | (rdrand ? LEAF1_ECX_RDRAND : 0), LEAF1_EDX_FPU_TSC);
        // Leaves 1 and 7 are scripted even when max_leaf is below them, so reading past the limit
        // yields non-zero words and an extra call instead of going unnoticed.
        cpu_fake_set_cpuid(7, 0, 0, 0x000029ab, LEAF7_ECX, 0);
        cpu_fake_set_cpuid(7, 1, 0, 0, 0xdeadbeef, 0);  // a sub-leaf that must not be read
        // EAX of leaf 0x80000000 is the highest extended leaf and decides whether 0x80000001 may
        // be read.
        cpu_fake_set_cpuid(0x80000000, CPU_FAKE_ANY_SUBLEAF, max_ext, 0, 0, 0);
        cpu_fake_set_cpuid(0x80000001, CPU_FAKE_ANY_SUBLEAF, 0, 0, EXT1_ECX, EXT1_EDX);
    }

    static uint32_t word(unsigned i) { return cpu_feature_record.flag_words[i]; }

    // Only the words left out of the list are checked, and they must be zero. A listed word may be
    // zero too, so callers compare its value separately.
    static void expect_only_words(std::initializer_list<unsigned> filled)
    {
        for (unsigned i = 0; i < CPU_FLAG_WORDS; ++i) {
            bool listed = false;
            for (unsigned f : filled)
                listed |= f == i;
            if (!listed) {
                EXPECT_EQ(word(i), 0u) << "word " << i;
            }
        }
    }
};

struct profile {
    const char *name;
    const char *vendor;
    uint32_t max_leaf;
    uint32_t max_ext;
    bool rdrand;
    // Expected results.
    bool leaf1, leaf7, ext1;
    // Leaves 0 and 0x80000000 are read for every profile, and leaves 1, 7 and 0x80000001 add one
    // call each when allowed. For max_leaf_6 that is 2 + leaf 1 + 0x80000001 = 4.
    unsigned cpuid_calls;
};

// The rows sit on both sides of each limit. Leaf 1 is read for a maximum from 1 to 0xffff, and
// 0x80000001 for an extended maximum from 0x80000001 to 0x8000ffff. Leaf 7 needs only a maximum of
// at least 7, so 0x10000 skips leaf 1 but still reads leaf 7.
const profile profiles[] = {
    // name             vendor          max     max ext      rdrand leaf1  leaf7  ext1   calls
    {"intel_modern",    "GenuineIntel", 0x16,   0x80000008, true,  true,  true,  true,  5},
    {"amd_modern",      "AuthenticAMD", 0x10,   0x80000020, true,  true,  true,  true,  5},
    {"amd_no_rdrand",   "AuthenticAMD", 0x0d,   0x8000001f, false, true,  true,  true,  5},
    {"max_leaf_6",      "GenuineIntel", 6,      0x80000008, false, true,  false, true,  4},
    {"max_leaf_7",      "GenuineIntel", 7,      0x80000008, true,  true,  true,  true,  5},
    {"max_leaf_0",      "GenuineIntel", 0,      0x80000008, true,  false, false, true,  3},
    {"max_leaf_1",      "CentaurHauls", 1,      0x80000004, false, true,  false, true,  4},
    {"ext_max_only",    "GenuineIntel", 0x0b,   0x80000000, true,  true,  true,  false, 4},
    {"ext_absent",      "GenuineIntel", 2,      0x00000002, false, true,  false, false, 3},
    {"ext_garbage",     "GenuineIntel", 2,      0x80010000, false, true,  false, false, 3},
    {"ext_upper_bound", "HygonGenuine", 0x0d,   0x8000ffff, true,  true,  true,  true,  5},
    {"std_garbage",     "GenuineIntel", 0x10000,0x80000008, true,  false, true,  true,  4},
    {"std_upper_bound", "GenuineIntel", 0xffff, 0x80000008, true,  true,  true,  true,  5},
};

// Inheriting from CpuFlags brings its SetUp along, so each profile starts from an empty record.
class CpuFlagsProfile : public CpuFlags, public testing::WithParamInterface<profile> {};

TEST_P(CpuFlagsProfile, FillsTheWordsTheLeafLimitsAllow)
{
    const profile &p = GetParam();
    script(p.vendor, p.max_leaf, p.max_ext, p.rdrand);

    collect_cpu_features();

    EXPECT_EQ(cpu_fake.cpuid_calls, p.cpuid_calls);
    // Leaf-1 EDX replaces the probe's FPU bit; without it the probe's bit stays.
    EXPECT_EQ(word(CPU_WORD_LEAF1_EDX), p.leaf1 ? LEAF1_EDX_FPU_TSC : 1u);
    // With RDRAND the expected word is 0x07f8320b | 0x40000000 = 0x47f8320b.
    EXPECT_EQ(word(CPU_WORD_LEAF1_ECX),
              p.leaf1 ? LEAF1_ECX_BASE | (p.rdrand ? LEAF1_ECX_RDRAND : 0) : 0u);
    EXPECT_EQ(word(CPU_WORD_LEAF7_0_ECX), p.leaf7 ? LEAF7_ECX : 0u);
    EXPECT_EQ(word(CPU_WORD_EXT1_ECX), p.ext1 ? EXT1_ECX : 0u);
    EXPECT_EQ(word(CPU_WORD_EXT1_EDX), p.ext1 ? EXT1_EDX : 0u);
    expect_only_words({CPU_WORD_LEAF1_EDX, CPU_WORD_EXT1_EDX, CPU_WORD_LEAF1_ECX,
                       CPU_WORD_EXT1_ECX, CPU_WORD_LEAF7_0_ECX});

    EXPECT_EQ(cpu_has_feature(CPU_FEATURE_TSC), p.leaf1);
    // Both conditions matter: max_leaf_0 scripts the RDRAND bit, but leaf 1 is out of reach, so
    // the feature must read as absent.
    EXPECT_EQ(cpu_has_feature(CPU_FEATURE_RDRAND), p.leaf1 && p.rdrand);
    EXPECT_EQ(cpu_fake.cpuid_calls, p.cpuid_calls) << "asking again ran CPUID";
}

// The profile name becomes part of the test name, so it must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Vendors, CpuFlagsProfile, testing::ValuesIn(profiles),
                         [](const testing::TestParamInfo<profile> &i) { return i.param.name; });

TEST_F(CpuFlags, FirstQuestionCollectsAndLaterOnesDoNot)
{
    script("GenuineIntel", 0x16, 0x80000008, true);
    EXPECT_FALSE(cpu_features_collected);
    EXPECT_TRUE(cpu_has_feature(CPU_FEATURE_RDRAND));
    EXPECT_TRUE(cpu_features_collected);
    // The counters are saved after the first question, so the second question and the direct
    // collect_cpu_features() call must both leave them unchanged.
    const unsigned calls = cpu_fake.cpuid_calls;
    const unsigned probes = cpu_fake.x87_probes;
    EXPECT_TRUE(cpu_has_feature(CPU_FEATURE_TSC));
    collect_cpu_features();
    EXPECT_EQ(cpu_fake.cpuid_calls, calls);
    EXPECT_EQ(cpu_fake.x87_probes, probes);
    EXPECT_EQ(cpu_fake.flags_tests, 1u);
}

TEST_F(CpuFlags, RdrandTracksLeaf1EcxBit30)
{
    // Bits 29 and 31 alone, and every bit except 30, catch a test of a neighbouring bit or of the
    // whole word.
    for (uint32_t ecx : {0u, 1u << 30, ~0u, ~(1u << 30), 1u << 31, 1u << 29}) {
        SetUp();
        // A maximum of 1 is the lowest that still lets leaf 1 be read.
        cpu_fake_set_vendor(1, "GenuineIntel");
        cpu_fake_set_cpuid(1, CPU_FAKE_ANY_SUBLEAF, 0, 0, ecx, 0);
        EXPECT_EQ(cpu_has_feature(CPU_FEATURE_RDRAND), ((ecx >> 30) & 1) != 0) << std::hex << ecx;
    }
}

TEST_F(CpuFlags, NoCpuidWhenTheIdFlagDoesNotToggle)
{
    script("GenuineIntel", 0x16, 0x80000008, true);
    // Software detects CPUID by trying to flip the ID bit in EFLAGS; a mask of 0 makes that bit
    // stick.
    cpu_fake.flags_toggle_mask = 0;
    EXPECT_FALSE(cpu_has_feature(CPU_FEATURE_TSC));
    EXPECT_FALSE(cpu_has_feature(CPU_FEATURE_RDRAND));
    EXPECT_EQ(cpu_fake.cpuid_calls, 0u);
    EXPECT_TRUE(cpu_has_feature(CPU_FEATURE_FPU));  // the x87 probe still ran
    expect_only_words({CPU_WORD_LEAF1_EDX});
    // The probe records the FPU as bit 0 of the leaf-1 EDX word, hence exactly 1.
    EXPECT_EQ(word(CPU_WORD_LEAF1_EDX), 1u);
}

struct x87_row {
    bool present;
    uint16_t status, control;
    bool fpu;
};

TEST_F(CpuFlags, X87ProbeNeedsTheExactValues)
{
    // The status word must be zero in all 16 bits, and the control word masked with 0x103f must
    // equal 0x003f. So 0x037f gives 0x003f and passes, while 0x037e gives 0x003e and fails.
    const x87_row rows[] = {
        {true, 0x0000, 0x037f, true},
        {true, 0x0000, 0x003f, true},
        {true, 0x0000, 0x0f3f, true},   // bits outside 0x103f do not matter
        {true, 0x0000, 0x103f, false},  // bit 12 must be clear
        {true, 0x0000, 0x037e, false},
        {true, 0x0001, 0x037f, false},
        {true, 0x8000, 0x037f, false},
        {false, 0, 0, false},           // no coprocessor: the 0xffff presets stay
    };
    for (const x87_row &r : rows) {
        SetUp();
        cpu_fake.flags_toggle_mask = 0;  // keep CPUID from replacing the bit
        cpu_fake.x87_present = r.present;
        cpu_fake.x87_status = r.status;
        cpu_fake.x87_control = r.control;
        EXPECT_EQ(cpu_has_feature(CPU_FEATURE_FPU), r.fpu)
            << std::hex << r.status << " " << r.control << " present " << r.present;
        EXPECT_EQ(cpu_fake.x87_probes, 1u);
    }
}

TEST_F(CpuFlags, ProbeClearsEmulationAndTaskSwitchedOnlyWhenSet)
{
    // EM and TS are bits 2 and 3 of CR0, and either one makes x87 instructions fault, so they must
    // be clear before the probe. With both set, 0x8005003f becomes 0x80050033 in a single write;
    // with neither set, CR0 is not written at all.
    struct row { unsigned long cr0_in, cr0_out; unsigned writes; };
    const row rows[] = {
        {0x80050033, 0x80050033, 0},
        {0x80050033 | X86_CR0_EM, 0x80050033, 1},
        {0x80050033 | X86_CR0_TS, 0x80050033, 1},
        {0x80050033 | X86_CR0_EM | X86_CR0_TS, 0x80050033, 1},
    };
    for (const row &r : rows) {
        SetUp();
        cpu_fake.cr0 = r.cr0_in;
        collect_cpu_features();
        EXPECT_EQ(cpu_fake.cr0, r.cr0_out) << std::hex << r.cr0_in;
        EXPECT_EQ(cpu_fake.cr0_writes, r.writes) << std::hex << r.cr0_in;
    }
}

TEST_F(CpuFlags, FeatureNumbersPastTheLastWordAreNeverSet)
{
    script("GenuineIntel", 0x16, 0x80000008, true);
    // With every bit set, only the range check can produce a false answer.
    for (unsigned i = 0; i < CPU_FLAG_WORDS; ++i)
        cpu_feature_record.flag_words[i] = ~0u;
    // Marking the record as collected keeps the first question from overwriting these words.
    cpu_features_collected = 1;
    // A feature number is word * 32 + bit, so this is bit 31 of the last word and the next number
    // is the first one out of range.
    EXPECT_TRUE(cpu_has_feature(CPU_FLAG_WORDS * 32 - 1));
    EXPECT_FALSE(cpu_has_feature(CPU_FLAG_WORDS * 32));
    EXPECT_FALSE(cpu_has_feature(~0u));
}

TEST_F(CpuFlags, CpuidSubleafStoresTheFourRegistersInOrder)
{
    // Two sub-leaves with eight different values expose swapped registers as well as an ignored
    // sub-leaf.
    cpu_fake_set_cpuid(0x21, 0, 0x11, 0x22, 0x33, 0x44);
    cpu_fake_set_cpuid(0x21, 3, 0x55, 0x66, 0x77, 0x88);
    uint32_t a, b, c, d;
    cpuid_subleaf(0x21, 3, &a, &b, &c, &d);
    EXPECT_EQ(a, 0x55u);
    EXPECT_EQ(b, 0x66u);
    EXPECT_EQ(c, 0x77u);
    EXPECT_EQ(d, 0x88u);
    EXPECT_EQ(cpu_fake.last_leaf, 0x21u);
    EXPECT_EQ(cpu_fake.last_subleaf, 3u);
    cpuid_subleaf(0x21, 0, &a, &b, &c, &d);
    EXPECT_EQ(a, 0x11u);
    EXPECT_EQ(d, 0x44u);
}

TEST_F(CpuFlags, VendorStringIsSpreadOverEbxEdxEcx)
{
    cpu_fake_set_vendor(0x0d, "AuthenticAMD");
    uint32_t a, b, c, d;
    cpuid_subleaf(0, 0, &a, &b, &c, &d);
    // The thirteenth byte stays zero and terminates the string. The pieces arrive as "Auth" in
    // EBX, "enti" in EDX and "cAMD" in ECX.
    char vendor[13] = {};
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    EXPECT_STREQ(vendor, "AuthenticAMD");
    EXPECT_EQ(a, 0x0du);
}

TEST_F(CpuFlags, RecordedProcessorDump)
{
    // A real processor's answers: every word comes from the leaf it belongs
    // to, and the sub-leaf-0 rows answer the reads the collection makes.
    ASSERT_EQ(cpu_fake_load_cpuid_dump(cpu_dump_amd_family19h), 16u);
    collect_cpu_features();
    EXPECT_EQ(word(CPU_WORD_LEAF1_EDX), 0x178bfbffu);
    EXPECT_EQ(word(CPU_WORD_LEAF1_ECX), 0xfed83203u);
    EXPECT_EQ(word(CPU_WORD_LEAF7_0_ECX), 0x18005f42u);
    EXPECT_EQ(word(CPU_WORD_EXT1_ECX), 0x440001f1u);
    EXPECT_EQ(word(CPU_WORD_EXT1_EDX), 0x25d3fbffu);
    // RDRAND is bit 30 of 0xfed83203; TSC and FPU are bits 4 and 0 of 0x178bfbff. All three are
    // set.
    EXPECT_TRUE(cpu_has_feature(CPU_FEATURE_RDRAND));
    EXPECT_TRUE(cpu_has_feature(CPU_FEATURE_TSC));
    EXPECT_TRUE(cpu_has_feature(CPU_FEATURE_FPU));
    expect_only_words({CPU_WORD_LEAF1_EDX, CPU_WORD_EXT1_EDX, CPU_WORD_LEAF1_ECX, CPU_WORD_EXT1_ECX,
                       CPU_WORD_LEAF7_0_ECX});
}

TEST_F(CpuFlags, DumpLinesOfOtherShapesAreSkipped)
{
    // Only the two register rows count; the "CPU 0:" heading and the garbage line are passed over.
    // The digits may be padded, as in 0x00000001, or short, as in 0x1.
    EXPECT_EQ(cpu_fake_load_cpuid_dump("CPU 0:\n"
                                       "   0x00000000 0x00: eax=0x00000001 ebx=0x1 ecx=0x2 edx=0x3\n"
                                       "   0x00000007 0x01: eax=0x5 ebx=0x0 ecx=0x0 edx=0x0\n"
                                       "garbage 0x7\n"),
              2u);
    uint32_t a, b, c, d;
    cpuid_subleaf(0, 5, &a, &b, &c, &d);  // the sub-leaf 0 row answers others too
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(d, 3u);
    // A row for a non-zero sub-leaf answers that sub-leaf alone, which the 7.0 read below
    // confirms.
    cpuid_subleaf(7, 1, &a, &b, &c, &d);
    EXPECT_EQ(a, 5u);
    cpuid_subleaf(7, 0, &a, &b, &c, &d);  // no row for 7.0: zeros
    EXPECT_EQ(a, 0u);
}

} // namespace
