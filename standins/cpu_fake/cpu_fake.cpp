/*
 * Answers processor operations such as CPUID, MSR access and control-register loads from one
 * global record, cpu_fake, instead of real hardware. A test calls cpu_fake_reset(), then scripts
 * answers through the setters or by writing fields, and afterwards reads the counters and last
 * operands the operations left there. The assembly shims enter through the same functions as C++
 * callers, so both leave the same traces. The state has no locking and carries over from one test
 * to the next unless it is reset.
 */
#include "standins/cpu_fake/cpu_fake.h"

#include <stdio.h>
#include <string.h>

cpu_fake_state cpu_fake;

namespace {

constexpr unsigned long CR0_AFTER_32BIT_ENTRY = 0x80050033;
constexpr uint16_t X87_STATUS_AFTER_INIT = 0x0000;
constexpr uint16_t X87_CONTROL_AFTER_INIT = 0x037f;

// Matches the sub-leaf literally, so CPU_FAKE_ANY_SUBLEAF finds only an entry stored under that
// value; falling back to it is left to cpu_cpuid(). The result points into cpu_fake itself, so a
// reset wipes what it refers to.
cpu_fake_cpuid_entry *find_cpuid(uint32_t leaf, uint32_t subleaf)
{
    for (unsigned i = 0; i < cpu_fake.cpuid_count; ++i) {
        cpu_fake_cpuid_entry &e = cpu_fake.cpuid[i];
        if (e.leaf == leaf && e.subleaf == subleaf)
            return &e;
    }
    return nullptr;
}

cpu_fake_msr *find_msr(uint32_t msr)
{
    for (unsigned i = 0; i < cpu_fake.msr_count; ++i) {
        if (cpu_fake.msrs[i].msr == msr)
            return &cpu_fake.msrs[i];
    }
    return nullptr;
}

// Ends the process rather than dropping an entry, so callers may index the table right after their
// capacity check.
[[noreturn]] void fake_overflow(const char *what)
{
    __builtin_printf("cpu_fake: too many %s entries\n", what);
    __builtin_abort();
}

void note(cpu_fake_event what, uint64_t arg)
{
    if (cpu_fake.on_event != nullptr)
        cpu_fake.on_event(what, arg);
}

} // namespace

void cpu_fake_reset()
{
    // This also clears the callbacks, so hooks and scripted entries have to be installed after the
    // reset.
    memset(&cpu_fake, 0, sizeof cpu_fake);
    cpu_fake.cr0 = CR0_AFTER_32BIT_ENTRY;
    cpu_fake.flags_toggle_mask = X86_FLAGS_ID;
    cpu_fake.x87_present = true;
    cpu_fake.x87_status = X87_STATUS_AFTER_INIT;
    cpu_fake.x87_control = X87_CONTROL_AFTER_INIT;
}

void cpu_fake_set_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t eax, uint32_t ebx, uint32_t ecx,
                        uint32_t edx)
{
    cpu_fake_cpuid_entry *e = find_cpuid(leaf, subleaf);
    if (e == nullptr) {
        if (cpu_fake.cpuid_count == CPU_FAKE_MAX_CPUID)
            fake_overflow("CPUID");
        e = &cpu_fake.cpuid[cpu_fake.cpuid_count++];
    }
    *e = {leaf, subleaf, {eax, ebx, ecx, edx}};
}

cpuid_regs *cpu_fake_cpuid_slot(uint32_t leaf, uint32_t subleaf)
{
    cpu_fake_cpuid_entry *e = find_cpuid(leaf, subleaf);
    if (e == nullptr) {
        // Adding an entry either succeeds or aborts, so the second lookup cannot return null.
        cpu_fake_set_cpuid(leaf, subleaf, 0, 0, 0, 0);
        e = find_cpuid(leaf, subleaf);
    }
    return &e->regs;
}

unsigned cpu_fake_load_cpuid_dump(const char *text)
{
    unsigned rows = 0;
    for (const char *line = text; line != nullptr && *line != '\0';) {
        const char *next = strchr(line, '\n');
        unsigned leaf, subleaf, a, b, c, d;
        if (sscanf(line, " 0x%x 0x%x: eax=0x%x ebx=0x%x ecx=0x%x edx=0x%x", &leaf, &subleaf, &a, &b,
                   &c, &d) == 6) {
            cpu_fake_set_cpuid(leaf, subleaf, a, b, c, d);
            // The first sub-leaf 0 row of a leaf is stored twice, using two of the 64 entries. An
            // any-sub-leaf entry that already exists is kept, not overwritten.
            if (subleaf == 0 && find_cpuid(leaf, CPU_FAKE_ANY_SUBLEAF) == nullptr)
                cpu_fake_set_cpuid(leaf, CPU_FAKE_ANY_SUBLEAF, a, b, c, d);
            ++rows;
        }
        line = next != nullptr ? next + 1 : nullptr;
    }
    return rows;
}

void cpu_fake_set_vendor(uint32_t max_leaf, const char *vendor)
{
    uint32_t w[3] = {};
    // A vendor string shorter than 12 bytes is padded with zeros. For "GenuineIntel" the words are
    // "Genu", "ineI" and "ntel"; the setter takes ECX before EDX, hence w[2] ahead of w[1].
    memcpy(w, vendor, strnlen(vendor, 12));
    cpu_fake_set_cpuid(0, CPU_FAKE_ANY_SUBLEAF, max_leaf, w[0], w[2], w[1]);
}

void cpu_fake_set_msr(uint32_t msr, uint64_t value)
{
    cpu_fake_msr *m = find_msr(msr);
    if (m == nullptr) {
        if (cpu_fake.msr_count == CPU_FAKE_MAX_MSRS)
            fake_overflow("MSR");
        m = &cpu_fake.msrs[cpu_fake.msr_count++];
        m->msr = msr;
    }
    m->value = value;
}

// Passing a null value only asks whether the entry exists; when it does not, the caller's variable
// is left alone.
bool cpu_fake_get_msr(uint32_t msr, uint64_t *value)
{
    const cpu_fake_msr *m = find_msr(msr);
    if (m != nullptr && value != nullptr)
        *value = m->value;
    return m != nullptr;
}

// The seam itself.

void cpu_cpuid(uint32_t leaf, uint32_t subleaf, cpuid_regs *out)
{
    ++cpu_fake.cpuid_calls;
    cpu_fake.last_leaf = leaf;
    cpu_fake.last_subleaf = subleaf;
    // Both callbacks run before the lookup, so either can still script the answer to this very
    // request.
    if (cpu_fake.on_cpuid != nullptr)
        cpu_fake.on_cpuid(leaf, subleaf);
    note(cpu_fake_event::cpuid, leaf);
    const cpu_fake_cpuid_entry *e = find_cpuid(leaf, subleaf);
    if (e == nullptr)
        e = find_cpuid(leaf, CPU_FAKE_ANY_SUBLEAF);
    *out = e != nullptr ? e->regs : cpuid_regs{};
}

uint64_t cpu_read_msr(uint32_t msr)
{
    ++cpu_fake.msr_reads;
    uint64_t value = 0;
    if (!cpu_fake_get_msr(msr, &value))
        ++cpu_fake.msr_faults;
    return value;
}

void cpu_write_msr(uint32_t msr, uint64_t value)
{
    // The counter goes on past the end of the log: after 70 writes it reads 70 while the log holds
    // the first 64.
    if (cpu_fake.msr_writes < CPU_FAKE_MAX_MSRS)
        cpu_fake.msr_write_log[cpu_fake.msr_writes] = {msr, value};
    ++cpu_fake.msr_writes;
    cpu_fake_set_msr(msr, value);
    // Called after the value is stored, so the hook can read it back or replace it.
    if (cpu_fake.on_msr_write != nullptr)
        cpu_fake.on_msr_write(msr, value);
}

unsigned long cpu_read_cr0() { return cpu_fake.cr0; }
unsigned long cpu_read_cr2() { return cpu_fake.cr2; }
unsigned long cpu_read_cr3() { return cpu_fake.cr3; }
unsigned long cpu_read_cr4() { return cpu_fake.cr4; }

void cpu_write_cr0(unsigned long value)
{
    ++cpu_fake.cr0_writes;
    cpu_fake.cr0 = value;
    note(cpu_fake_event::write_cr0, value);
}

void cpu_write_cr3(unsigned long value)
{
    ++cpu_fake.cr3_writes;
    cpu_fake.cr3 = value;
    if (cpu_fake.on_cr3_write != nullptr)
        cpu_fake.on_cr3_write(value);
    note(cpu_fake_event::write_cr3, value);
}

void cpu_write_cr4(unsigned long value)
{
    ++cpu_fake.cr4_writes;
    cpu_fake.cr4 = value;
    note(cpu_fake_event::write_cr4, value);
}

void cpu_load_idt(const desc_ptr *desc)
{
    ++cpu_fake.idt_loads;
    cpu_fake.idt = *desc;
    note(cpu_fake_event::load_idt, desc->address);
}

void cpu_load_gdt(const desc_ptr *desc)
{
    ++cpu_fake.gdt_loads;
    cpu_fake.gdt = *desc;
    note(cpu_fake_event::load_gdt, desc->address);
}

bool cpu_rdrand(uint64_t *value)
{
    ++cpu_fake.rdrand_calls;
    // With rdrand_failures at 2, calls 1 and 2 fail and call 3 delivers. The comparison uses the
    // calls counted since the reset, so raising the limit later does not start a fresh run of
    // failures.
    if (cpu_fake.rdrand_failures < 0 ||
        cpu_fake.rdrand_calls <= static_cast<unsigned>(cpu_fake.rdrand_failures))
        return false;
    *value = cpu_fake.rdrand_value;
    return true;
}

uint64_t cpu_rdtsc()
{
    ++cpu_fake.tsc_reads;
    const uint64_t v = cpu_fake.tsc;
    cpu_fake.tsc += cpu_fake.tsc_step;
    return v;
}

void cpu_mfence()
{
    ++cpu_fake.mfences;
    note(cpu_fake_event::mfence, 0);
}

void cpu_clflush(uint64_t addr)
{
    ++cpu_fake.clflushes;
    note(cpu_fake_event::clflush, addr);
}

bool cpu_flags_bit_toggles(unsigned long mask)
{
    ++cpu_fake.flags_tests;
    // One flippable bit in the mask is enough for true; test bits singly to learn about each.
    return (cpu_fake.flags_toggle_mask & mask) != 0;
}

void cpu_x87_probe(uint16_t *status, uint16_t *control)
{
    ++cpu_fake.x87_probes;
    // The outputs stay untouched here, so a caller can notice a missing unit only by the values it
    // stored in them beforehand.
    if (!cpu_fake.x87_present || (cpu_fake.cr0 & (X86_CR0_EM | X86_CR0_TS)) != 0)
        return;
    *status = cpu_fake.x87_status;
    *control = cpu_fake.x87_control;
}

// C names for the assembly shims of cpu_fake_insn.S.
extern "C" void cpu_fake_asm_cpuid(uint32_t leaf, uint32_t subleaf, cpuid_regs *out)
{
    cpu_cpuid(leaf, subleaf, out);
}

extern "C" uint64_t cpu_fake_asm_rdmsr(uint32_t msr)
{
    return cpu_read_msr(msr);
}

void cpu_disable_interrupts()
{
    ++cpu_fake.cli_count;
    cpu_fake.interrupts_disabled = true;
}

void cpu_call_paging_trampoline(uint64_t code, uint64_t top_table)
{
    constexpr unsigned long CR4_LA57_BIT = 1ul << 12;
    ++cpu_fake.trampoline_calls;
    cpu_fake.trampoline_code = code;
    cpu_fake.trampoline_top = top_table;
    // Interrupt state and descriptor-table loads are captured at the moment of the call, which
    // lets a test check what was done before it.
    cpu_fake.trampoline_interrupts_disabled = cpu_fake.interrupts_disabled;
    cpu_fake.trampoline_gdt_loads = cpu_fake.gdt_loads;
    note(cpu_fake_event::trampoline, top_table);
    // Changed directly rather than through cpu_write_cr3() and cpu_write_cr4(), so their counters
    // and hooks do not fire, and the trampoline event above still sees the old values. The XOR
    // works both ways: CR4 0x20 becomes 0x1020, and a second call restores 0x20.
    cpu_fake.cr3 = top_table;
    cpu_fake.cr4 ^= CR4_LA57_BIT;
}
