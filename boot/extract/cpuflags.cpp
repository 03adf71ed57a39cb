/*
 * Gathers processor feature bits on the first question and answers later ones from the stored
 * words. Collection probes the x87 unit directly, then reads CPUID leaves, each only if the
 * processor reports a high enough maximum. Words that are not read stay zero, so their features
 * count as absent.
 */
#include "boot/extract/cpuflags.h"

#include "boot/cpu_ops.h"

namespace {

constexpr uint32_t CPUID_LEAF_MAX = 0;
constexpr uint32_t CPUID_LEAF_FEATURES = 1;
constexpr uint32_t CPUID_LEAF_EXTENDED_FEATURES = 7;
constexpr uint32_t CPUID_EXT_MAX = 0x80000000;
constexpr uint32_t CPUID_EXT_FEATURES = 0x80000001;
// A highest leaf outside these ranges is garbage from a processor that does
// not implement the range.
constexpr uint32_t CPUID_STD_LIMIT = 0xffff;
constexpr uint32_t CPUID_EXT_LIMIT = 0x8000ffff;

// FNINIT leaves status 0 and control 0x037f; the reserved and precision bits
// are masked so only a real coprocessor matches.
constexpr uint16_t X87_PROBE_PRESET = 0xffff;
// After FNINIT, 0x037f & 0x103f gives 0x003f, a match; the untouched preset 0xffff gives 0x103f,
// which is none.
constexpr uint16_t X87_CONTROL_MASK = 0x103f;
constexpr uint16_t X87_CONTROL_AFTER_INIT = 0x003f;

void probe_x87(cpu_feature_words &rec)
{
    // With EM or TS set, x87 instructions trap instead of running, so both are cleared first and
    // left clear.
    const unsigned long cr0 = cpu_read_cr0();
    if (cr0 & (X86_CR0_EM | X86_CR0_TS))
        cpu_write_cr0(cr0 & ~(X86_CR0_EM | X86_CR0_TS));

    uint16_t status = X87_PROBE_PRESET;
    uint16_t control = X87_PROBE_PRESET;
    cpu_x87_probe(&status, &control);
    if (status == 0 && (control & X87_CONTROL_MASK) == X87_CONTROL_AFTER_INIT)
        rec.flag_words[CPU_WORD_LEAF1_EDX] |= 1u << (CPU_FEATURE_FPU % 32);
}

} // namespace

cpu_feature_words cpu_feature_record;
uint8_t cpu_features_collected;

void cpuid_subleaf(uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx,
                   uint32_t *edx)
{
    cpuid_regs r;
    cpu_cpuid(leaf, subleaf, &r);
    *eax = r.eax;
    *ebx = r.ebx;
    *ecx = r.ecx;
    *edx = r.edx;
}

void collect_cpu_features()
{
    if (cpu_features_collected)
        return;
    // Set before the early return below, so a processor without CPUID is not probed again.
    cpu_features_collected = 1;

    cpu_feature_words &rec = cpu_feature_record;
    // Must precede the leaf 1 read, which overwrites the whole word holding the FPU bit.
    probe_x87(rec);

    // An ID flag that cannot be toggled means there is no CPUID instruction; the probe's FPU bit
    // is then the only possible feature.
    if (!cpu_flags_bit_toggles(X86_FLAGS_ID))
        return;

    cpuid_regs r;
    cpu_cpuid(CPUID_LEAF_MAX, 0, &r);
    const uint32_t max_leaf = r.eax;

    if (max_leaf >= CPUID_LEAF_FEATURES && max_leaf <= CPUID_STD_LIMIT) {
        cpu_cpuid(CPUID_LEAF_FEATURES, 0, &r);
        rec.flag_words[CPU_WORD_LEAF1_EDX] = r.edx;
        rec.flag_words[CPU_WORD_LEAF1_ECX] = r.ecx;
    }
    if (max_leaf >= CPUID_LEAF_EXTENDED_FEATURES) {
        cpu_cpuid(CPUID_LEAF_EXTENDED_FEATURES, 0, &r);
        rec.flag_words[CPU_WORD_LEAF7_0_ECX] = r.ecx;
    }

    cpu_cpuid(CPUID_EXT_MAX, 0, &r);
    const uint32_t max_ext = r.eax;
    if (max_ext >= CPUID_EXT_FEATURES && max_ext <= CPUID_EXT_LIMIT) {
        cpu_cpuid(CPUID_EXT_FEATURES, 0, &r);
        rec.flag_words[CPU_WORD_EXT1_ECX] = r.ecx;
        rec.flag_words[CPU_WORD_EXT1_EDX] = r.edx;
    }
}

bool cpu_has_feature(unsigned feature)
{
    collect_cpu_features();
    if (feature / 32 >= CPU_FLAG_WORDS)
        return false;
    // RDRAND is 4 * 32 + 30 = 158, so word 4, bit 30.
    return (cpu_feature_record.flag_words[feature / 32] >> (feature % 32)) & 1u;
}
