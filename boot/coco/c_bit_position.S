/*
 * read_c_bit_position: the page-table bit that marks memory encrypted in an
 * active SEV guest.
 *
 * Register contract (the same in 32-bit and 64-bit mode)
 *   in:   a stack; no arguments.
 *   out:  EAX = C-bit position (1..63), or 0 when the processor reports no
 *         SEV or the guest's SEV status has SEV off.
 *   uses: EAX, ECX, EDX (what CPUID and RDMSR write; their upper halves are
 *         cleared in 64-bit mode); EBX is saved and restored, every other
 *         register is untouched. So entry_32bit keeps its relocation target,
 *         page pointer and base address across the call.
 *
 * These bytes run unchanged in both modes: only instructions that decode
 * alike there (no INC/DEC, which are REX prefixes in 64-bit mode, and no
 * memory operands). A test disassembles them both ways.
 *
 * CPUID and RDMSR are the macros of coco_insn.inc: the host tests run this
 * source against the fake processor, the bare-metal runner against its
 * simulated hypervisor.
 */
#include "boot/coco/coco_insn.inc"
#include "boot/coco/sev_asm.h"

    .section .text.read_c_bit_position, "ax"
    .code32
    .globl read_c_bit_position
    .hidden read_c_bit_position
    .type read_c_bit_position, @function
read_c_bit_position:
    pushl %ebx

    movl $CPUID_EXT_MAX, %eax
    xorl %ecx, %ecx
    COCO_CPUID
    cmpl $CPUID_AMD_MEM_ENCRYPT, %eax
    jb .Lno_sev

    movl $CPUID_AMD_MEM_ENCRYPT, %eax
    xorl %ecx, %ecx
    COCO_CPUID
    testl $CPUID_AMD_MEM_ENCRYPT_SEV, %eax
    jz .Lno_sev

    /* EBX (the C-bit position) survives: RDMSR writes only EDX:EAX. */
    movl $MSR_AMD64_SEV, %ecx
    COCO_RDMSR
    testl $SEV_STATUS_SEV, %eax
    jz .Lno_sev

    movl %ebx, %eax
    andl $CPUID_AMD_CBIT_MASK, %eax
    popl %ebx
    ret

.Lno_sev:
    xorl %eax, %eax
    popl %ebx
    ret
    .globl read_c_bit_position_end
    .hidden read_c_bit_position_end
read_c_bit_position_end:
    .size read_c_bit_position, . - read_c_bit_position

    .section .note.GNU-stack, "", @progbits
