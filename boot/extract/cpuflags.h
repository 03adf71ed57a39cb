// Processor feature words for the 64-bit code: the relevant CPUID words are
// gathered once, and every question tests one bit of them. Feature number n
// names bit n % 32 of flag word n / 32.
#pragma once

#include <stdint.h>

// Image calls to these stay direct (no GOT) when the declarations are hidden.
#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

constexpr unsigned CPU_FLAG_WORDS = 21;

// Words that collection fills (all others stay 0).
constexpr unsigned CPU_WORD_LEAF1_EDX = 0;      // CPUID 1 EDX (bit 0 also from the x87 probe)
constexpr unsigned CPU_WORD_EXT1_EDX = 1;       // CPUID 0x80000001 EDX
constexpr unsigned CPU_WORD_LEAF1_ECX = 4;      // CPUID 1 ECX
constexpr unsigned CPU_WORD_EXT1_ECX = 6;       // CPUID 0x80000001 ECX
constexpr unsigned CPU_WORD_LEAF7_0_ECX = 16;   // CPUID 7.0 ECX

constexpr unsigned CPU_FEATURE_FPU = 0 * 32 + 0;
constexpr unsigned CPU_FEATURE_TSC = 0 * 32 + 4;
constexpr unsigned CPU_FEATURE_RDRAND = 4 * 32 + 30;

struct cpu_feature_words {
    uint32_t flag_words[CPU_FLAG_WORDS];
};

// Zero until the first question; used only after the self-copy, so bss is fine.
extern cpu_feature_words cpu_feature_record;
extern uint8_t cpu_features_collected;

// Fills cpu_feature_record on its first call; later calls do nothing.
void collect_cpu_features();

// Collects once, then answers whether the feature's bit is set. Numbers past
// the last word are never set.
bool cpu_has_feature(unsigned feature);

// CPUID with a leaf and sub-leaf; stores EAX, EBX, ECX and EDX in that order.
void cpuid_subleaf(uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx,
                   uint32_t *edx);

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
