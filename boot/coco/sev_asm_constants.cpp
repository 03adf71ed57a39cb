// Constants the SEV assembly routines share with the C++ code. Compiled to
// assembly only; the build turns the markers into the header
// boot/coco/sev_asm.h in the build tree (cmake/AsmConstants.cmake).
#include "boot/asm_constant.h"
#include "boot/coco/ghcb.h"
#include "boot/coco/sev.h"
#include "boot/placement/idt.h"

#define SEV_ASM_CONST(name) ASM_CONSTANT(name, static_cast<long long>(name))

void sev_asm_constants()
{
    SEV_ASM_CONST(MSR_AMD64_SEV_ES_GHCB);
    SEV_ASM_CONST(MSR_AMD64_SEV);
    SEV_ASM_CONST(SEV_STATUS_SEV);
    SEV_ASM_CONST(SEV_STATUS_SEV_ES);
    SEV_ASM_CONST(GHCB_MSR_INFO_MASK);
    SEV_ASM_CONST(GHCB_MSR_CPUID_REQ);
    SEV_ASM_CONST(GHCB_MSR_CPUID_RESP);
    SEV_ASM_CONST(GHCB_MSR_CPUID_REG_SHIFT);
    SEV_ASM_CONST(GHCB_MSR_TERM_REQ);
    SEV_ASM_CONST(SVM_EXIT_CPUID);
    SEV_ASM_CONST(SVM_EXIT_IOIO);
    SEV_ASM_CONST(CPUID_EXT_MAX);
    SEV_ASM_CONST(CPUID_AMD_MEM_ENCRYPT);
    SEV_ASM_CONST(CPUID_AMD_MEM_ENCRYPT_SEV);
    SEV_ASM_CONST(CPUID_AMD_CBIT_MASK);
    SEV_ASM_CONST(X86_TRAP_VC);
    SEV_ASM_CONST(IDT32_GATE_COUNT);
    SEV_ASM_CONST(IDT32_GATE_SELECTOR);
    SEV_ASM_CONST(IDT32_GATE_TYPE);
    SEV_ASM_CONST(CPUID_INSN_LEN);
    SEV_ASM_CONST(CR0_C_BIT_CHECK);
}
