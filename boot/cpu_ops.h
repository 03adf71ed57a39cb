// The one seam for processor instructions that only make sense on the real
// machine: CPUID, model-specific registers, control registers, descriptor
// table loads, RDRAND and RDTSC, cache flush and fence, the RFLAGS toggle
// test and the x87 presence probe.
//
// In the image (and the 16-bit setup) these are inline wrappers around the
// instructions. Host builds only declare them: a test links a fake that
// defines them (standins/cpu_fake), so logic above the seam runs unchanged.
// The wrappers translate; they decide nothing.
#pragma once

#include <stdint.h>

struct cpuid_regs {
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};

constexpr unsigned long X86_CR0_EM = 1ul << 2;   // emulate coprocessor
constexpr unsigned long X86_CR0_TS = 1ul << 3;   // task switched
constexpr unsigned long X86_FLAGS_AC = 1ul << 18; // alignment check: a 486 or later
constexpr unsigned long X86_FLAGS_ID = 1ul << 21; // CPUID available when it toggles

// The operand of LIDT/LGDT: limit, then a base as wide as the mode's
// addresses (6 bytes in the 16/32-bit code, 10 in 64-bit code).
struct __attribute__((packed)) desc_ptr {
    uint16_t size;
    unsigned long address;
};
static_assert(sizeof(desc_ptr) == 2 + sizeof(unsigned long));

#if defined(BOOT_HOSTED)

void cpu_cpuid(uint32_t leaf, uint32_t subleaf, cpuid_regs *out);
uint64_t cpu_read_msr(uint32_t msr);
void cpu_write_msr(uint32_t msr, uint64_t value);
unsigned long cpu_read_cr0();
unsigned long cpu_read_cr2();
unsigned long cpu_read_cr3();
unsigned long cpu_read_cr4();
void cpu_write_cr0(unsigned long value);
void cpu_write_cr3(unsigned long value);
void cpu_write_cr4(unsigned long value);
void cpu_load_idt(const desc_ptr *desc);
void cpu_load_gdt(const desc_ptr *desc);
// One RDRAND; true when it delivered a value (carry set).
bool cpu_rdrand(uint64_t *value);
uint64_t cpu_rdtsc();
void cpu_mfence();
void cpu_clflush(uint64_t addr);
bool cpu_flags_bit_toggles(unsigned long mask);
void cpu_x87_probe(uint16_t *status, uint16_t *control);
void cpu_disable_interrupts();
void cpu_call_paging_trampoline(uint64_t code, uint64_t top_table);

#else

#if defined(COCO_SIM)
// The confidential-guest test flavour of the image: a simulated guest
// platform (standins/coco_sim) answers CPUID, which may raise a #VC, and the
// SEV registers among the model-specific ones. Never in a delivered image.
void cpu_cpuid(uint32_t leaf, uint32_t subleaf, cpuid_regs *out);
uint64_t cpu_read_msr(uint32_t msr);
void cpu_write_msr(uint32_t msr, uint64_t value);
#else
inline void cpu_cpuid(uint32_t leaf, uint32_t subleaf, cpuid_regs *out)
{
    asm volatile("cpuid"
                 : "=a"(out->eax), "=b"(out->ebx), "=c"(out->ecx), "=d"(out->edx)
                 : "a"(leaf), "c"(subleaf));
}

inline uint64_t cpu_read_msr(uint32_t msr)
{
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

inline void cpu_write_msr(uint32_t msr, uint64_t value)
{
    asm volatile("wrmsr"
                 :
                 : "c"(msr), "a"(static_cast<uint32_t>(value)),
                   "d"(static_cast<uint32_t>(value >> 32))
                 : "memory");
}
#endif

#define KIMG_CPU_READ_CR(n)                                        \
    inline unsigned long cpu_read_cr##n()                          \
    {                                                              \
        unsigned long v;                                           \
        asm volatile("mov %%cr" #n ", %0" : "=r"(v) : : "memory"); \
        return v;                                                  \
    }
#define KIMG_CPU_WRITE_CR(n)                                       \
    inline void cpu_write_cr##n(unsigned long v)                   \
    {                                                              \
        asm volatile("mov %0, %%cr" #n : : "r"(v) : "memory");     \
    }
KIMG_CPU_READ_CR(0)
KIMG_CPU_READ_CR(2)
KIMG_CPU_READ_CR(3)
KIMG_CPU_READ_CR(4)
KIMG_CPU_WRITE_CR(0)
KIMG_CPU_WRITE_CR(3)
KIMG_CPU_WRITE_CR(4)
#undef KIMG_CPU_READ_CR
#undef KIMG_CPU_WRITE_CR

#if defined(__x86_64__)
#define KIMG_DESC_SUFFIX ""
#else
// Without the operand-size suffix the 16-bit code would load a 24-bit base.
#define KIMG_DESC_SUFFIX "l"
#endif
inline void cpu_load_idt(const desc_ptr *desc)
{
    asm volatile("lidt" KIMG_DESC_SUFFIX " %0" : : "m"(*desc) : "memory");
}

inline void cpu_load_gdt(const desc_ptr *desc)
{
    asm volatile("lgdt" KIMG_DESC_SUFFIX " %0" : : "m"(*desc) : "memory");
}
#undef KIMG_DESC_SUFFIX

#if defined(__x86_64__)
inline bool cpu_rdrand(uint64_t *value)
{
    unsigned char ok;
    uint64_t v;
    asm volatile("rdrand %0; setc %1" : "=r"(v), "=qm"(ok) : : "cc");
    *value = v;
    return ok != 0;
}
#endif

inline uint64_t cpu_rdtsc()
{
    uint32_t lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

inline void cpu_mfence()
{
    asm volatile("mfence" : : : "memory");
}

inline void cpu_clflush(uint64_t addr)
{
    asm volatile("clflush (%0)" : : "r"(static_cast<uintptr_t>(addr)) : "memory");
}

// True when the RFLAGS bits in mask can be flipped; RFLAGS is restored.
inline bool cpu_flags_bit_toggles(unsigned long mask)
{
#if defined(__x86_64__)
#define KIMG_PUSHF "pushfq"
#define KIMG_POPF "popfq"
#else
#define KIMG_PUSHF "pushfl"
#define KIMG_POPF "popfl"
#endif
    unsigned long before, after;
    asm volatile(KIMG_PUSHF "\n\t"
                 KIMG_PUSHF "\n\t"
                 "pop %0\n\t"
                 "mov %0, %1\n\t"
                 "xor %2, %1\n\t"
                 "push %1\n\t"
                 KIMG_POPF "\n\t"
                 KIMG_PUSHF "\n\t"
                 "pop %1\n\t"
                 KIMG_POPF
                 : "=&r"(before), "=&r"(after)
                 : "r"(mask)
                 : "cc", "memory");
#undef KIMG_PUSHF
#undef KIMG_POPF
    return ((before ^ after) & mask) != 0;
}

// FNINIT, then FNSTSW and FNSTCW into *status and *control. Without a
// coprocessor the stores do not happen and the caller's preset values stay.
// Kept out of line so the image check can allow x87 instructions in exactly
// this one function.
__attribute__((noinline)) inline void cpu_x87_probe(uint16_t *status, uint16_t *control)
{
    uint16_t sw = *status;
    uint16_t cw = *control;
    asm volatile("fninit\n\t"
                 "fnstsw %0\n\t"
                 "fnstcw %1"
                 : "+m"(sw), "+m"(cw));
    *status = sw;
    *control = cw;
}

inline void cpu_disable_interrupts()
{
    asm volatile("cli" : : : "memory");
}

// Calls a low copy of the paging-depth trampoline with the new top-level
// table; it returns in 64-bit mode with CR3 loaded and CR4.LA57 toggled. The
// copy keeps what the calling convention asks it to keep and takes its
// argument in RDI, so it is called like any function.
inline void cpu_call_paging_trampoline(uint64_t code, uint64_t top_table)
{
    reinterpret_cast<void (*)(uint64_t)>(static_cast<uintptr_t>(code))(top_table);
}

#endif
