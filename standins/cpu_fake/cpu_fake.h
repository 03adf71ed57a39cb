// A scriptable processor behind boot/cpu_ops.h for host tests:
// CPUID answers by leaf and sub-leaf (scripted one by one or loaded from a
// recorded dump), model-specific registers, control registers, descriptor
// table loads, RDRAND and RDTSC, which RFLAGS bits toggle, and what the x87
// probe stores. Every operation is counted so tests can check what was
// executed; a test that keeps its own ordered log installs on_event.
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

// What on_event reports, with the operation's argument.
enum class cpu_fake_event {
    cpuid,      // leaf
    write_cr0,  // value (also cr3, cr4)
    write_cr3,
    write_cr4,
    load_idt,   // base (the whole operand is in cpu_fake.idt)
    load_gdt,   // base (cpu_fake.gdt)
    mfence,     // 0
    clflush,    // address
    trampoline, // the top table (the code in cpu_fake.trampoline_code)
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
    cpu_fake_msr msr_write_log[CPU_FAKE_MAX_MSRS];  // the first writes, in order

    desc_ptr idt, gdt;  // the last operands loaded
    unsigned idt_loads, gdt_loads;

    // RDRAND fails this many times before it delivers rdrand_value; -1: it
    // never delivers. RDTSC answers tsc, then advances it by tsc_step.
    int rdrand_failures;
    uint64_t rdrand_value;
    unsigned rdrand_calls;
    uint64_t tsc, tsc_step;
    unsigned tsc_reads;

    unsigned mfences, clflushes;
    void (*on_event)(cpu_fake_event what, uint64_t arg);

    unsigned long cr0, cr2, cr3, cr4;
    unsigned cr0_writes, cr3_writes, cr4_writes;
    // Called after each CR3 load (a test can let the new tables show memory
    // differently).
    void (*on_cr3_write)(unsigned long value);

    unsigned long flags_toggle_mask;  // RFLAGS bits that can be flipped
    unsigned flags_tests;

    // false: the probe stores nothing; nor does it while CR0.EM or CR0.TS
    // is set (the processor would trap instead of executing it).
    bool x87_present;
    uint16_t x87_status, x87_control;
    unsigned x87_probes;

    bool interrupts_disabled;
    unsigned cli_count;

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

// The entry answering (leaf, subleaf) exactly, created all zeros when absent,
// for tests that change one register of a leaf.
cpuid_regs *cpu_fake_cpuid_slot(uint32_t leaf, uint32_t subleaf);

// Loads a recorded CPUID dump: one line per leaf,
//   0x<leaf> 0x<subleaf>: eax=0x<..> ebx=0x<..> ecx=0x<..> edx=0x<..>
// (lines that do not have this shape are skipped). The sub-leaf 0 row of a
// leaf also answers any sub-leaf the dump does not list. Returns the number
// of rows loaded.
unsigned cpu_fake_load_cpuid_dump(const char *text);

// Leaf 0 with the highest standard leaf and the 12-byte vendor string
// ("GenuineIntel", "AuthenticAMD", ...), in EBX, EDX, ECX order.
void cpu_fake_set_vendor(uint32_t max_leaf, const char *vendor);

void cpu_fake_set_msr(uint32_t msr, uint64_t value);
bool cpu_fake_get_msr(uint32_t msr, uint64_t *value);
