// A scriptable processor behind boot/cpu_ops.h for host tests:
// CPUID answers by leaf and sub-leaf, model-specific registers, control
// registers, which RFLAGS bits toggle, and what the x87 probe stores. Every
// operation is counted so tests can check what was executed.
#pragma once

#include <stdint.h>

#include "boot/cpu_ops.h"

constexpr uint32_t CPU_FAKE_ANY_SUBLEAF = 0xffffffff;
constexpr unsigned CPU_FAKE_MAX_CPUID = 64;
constexpr unsigned CPU_FAKE_MAX_MSRS = 64;

struct cpu_fake_cpuid_entry {
    uint32_t leaf;
    uint32_t subleaf;  // CPU_FAKE_ANY_SUBLEAF: answers every sub-leaf
    cpuid_regs regs;
};

struct cpu_fake_msr {
    uint32_t msr;
    uint64_t value;
};

struct cpu_fake_state {
    // CPUID: an exact (leaf, sub-leaf) entry wins over an any-sub-leaf one;
    // a leaf with no entry answers all zeros.
    cpu_fake_cpuid_entry cpuid[CPU_FAKE_MAX_CPUID];
    unsigned cpuid_count;
    unsigned cpuid_calls;
    uint32_t last_leaf, last_subleaf;
    // Called before each CPUID is answered (a confidential guest's CPUID
    // would trap to the hypervisor here).
    void (*on_cpuid)(uint32_t leaf, uint32_t subleaf);

    // Reads of an MSR with no entry answer 0 and are counted as faults (a real
    // processor would raise #GP); writes create or update an entry.
    cpu_fake_msr msrs[CPU_FAKE_MAX_MSRS];
    unsigned msr_count;
    unsigned msr_reads, msr_writes, msr_faults;
    void (*on_msr_write)(uint32_t msr, uint64_t value);

    unsigned long cr0, cr2, cr3, cr4;
    unsigned cr0_writes, cr3_writes, cr4_writes;
    // Called after each CR3 load (a test can let the new tables show memory
    // differently).
    void (*on_cr3_write)(unsigned long value);

    unsigned long flags_toggle_mask;  // RFLAGS bits that can be flipped
    unsigned flags_tests;

    bool x87_present;  // false: the probe stores nothing
    uint16_t x87_status, x87_control;
    unsigned x87_probes;

    bool interrupts_disabled;
    unsigned cli_count;
    uint8_t gdtr[10];  // the last table-register image loaded
    unsigned gdt_loads;

    // The paging trampoline: each call is recorded with the state it met,
    // then the processor does what the copy does: CR3 = the top table,
    // CR4.LA57 toggled.
    unsigned trampoline_calls;
    uint64_t trampoline_code, trampoline_top;
    bool trampoline_interrupts_disabled;
    unsigned trampoline_gdt_loads;
};

extern cpu_fake_state cpu_fake;

// A modern processor with nothing scripted: CPUID available (ID toggles),
// x87 present with the values FNINIT leaves, CR0 = 0x80050033, no CPUID
// entries, no MSRs.
void cpu_fake_reset();

void cpu_fake_set_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t eax, uint32_t ebx, uint32_t ecx,
                        uint32_t edx);

// Leaf 0 with the highest standard leaf and the 12-byte vendor string
// ("GenuineIntel", "AuthenticAMD", ...), in EBX, EDX, ECX order.
void cpu_fake_set_vendor(uint32_t max_leaf, const char *vendor);

void cpu_fake_set_msr(uint32_t msr, uint64_t value);
bool cpu_fake_get_msr(uint32_t msr, uint64_t *value);
