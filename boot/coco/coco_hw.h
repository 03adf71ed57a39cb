// The one seam for the confidential-guest instructions: VMGEXIT, PVALIDATE,
// RMPADJUST, RDRAND, XGETBV and the parked halt. CPUID, model-specific
// registers and control registers stay on boot/cpu_ops.h; the GHCB register
// is an ordinary MSR there.
//
// In the image each member is the instruction itself. Host builds only
// declare them; a test links the simulated hypervisor (standins/sev_hv),
// which defines them on top of the fake processor, so the guest logic above
// runs unchanged. The confidential-guest test flavour of the image (COCO_SIM)
// declares them too: its simulated platform (standins/coco_sim) defines them.
// The wrappers translate; they decide nothing.
#pragma once

#include <stdint.h>

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

// Result of PVALIDATE: the return code in EAX and the carry flag (set when
// the page's validation state did not change).
struct pvalidate_result {
    int rc;
    bool unchanged;
};

constexpr int RMP_PAGE_4K = 0;
constexpr int RMP_PAGE_2M = 1;

#if defined(BOOT_HOSTED) || defined(COCO_SIM)

// Hands the GHCB register's current value to the hypervisor and returns when
// it has answered (in the register, or in the GHCB page it named).
void coco_vmgexit();
pvalidate_result coco_pvalidate(uint64_t vaddr, int page_size, bool validate);
int coco_rmpadjust(uint64_t vaddr, int page_size, uint64_t attrs);
// One RDRAND; false when the instruction reported no value.
bool coco_rdrand64(uint64_t* value);
uint64_t coco_xgetbv(uint32_t index);
// Loads the stack pointer with `sp` and halts for ever.
[[noreturn]] void coco_park(uint64_t sp);

#else

inline void coco_vmgexit()
{
    // VMGEXIT is REP VMMCALL.
    asm volatile("rep; vmmcall" : : : "memory");
}

inline pvalidate_result coco_pvalidate(uint64_t vaddr, int page_size, bool validate)
{
    int rc;
    bool carry;
    asm volatile(".byte 0xf2, 0x0f, 0x01, 0xff"  // PVALIDATE
                 : "=a"(rc), "=@ccc"(carry)
                 : "a"(vaddr), "c"(page_size), "d"(validate ? 1 : 0)
                 : "memory");
    return {rc, carry};
}

inline int coco_rmpadjust(uint64_t vaddr, int page_size, uint64_t attrs)
{
    int rc;
    asm volatile(".byte 0xf3, 0x0f, 0x01, 0xfe"  // RMPADJUST
                 : "=a"(rc)
                 : "a"(vaddr), "c"(page_size), "d"(attrs)
                 : "memory", "cc");
    return rc;
}

inline bool coco_rdrand64(uint64_t* value)
{
    bool ok;
    asm volatile("rdrand %0" : "=r"(*value), "=@ccc"(ok));
    return ok;
}

inline uint64_t coco_xgetbv(uint32_t index)
{
    uint32_t lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

[[noreturn]] inline void coco_park(uint64_t sp)
{
    asm volatile("mov %0, %%rsp\n"
                 "1: hlt\n\t"
                 "jmp 1b"
                 :
                 : "r"(sp)
                 : "memory");
    __builtin_unreachable();
}

#endif

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
