/*
 * Runs a boot #VC entry stub in user space the way the processor enters it:
 * the "faulting" instruction sits right after the code that builds the
 * interrupt frame (ss, rsp, rflags, cs, rip = the instruction) and pushes the
 * exit code as the error code. The instruction itself is never executed: the
 * handler emulates it and the stub's IRETQ (allowed to the same privilege
 * level in user mode) resumes past it. A handler that did not move rip on
 * would have the instruction run in user mode, which faults.
 *
 * void <probe>(void (*stub)(), uint64_t exit_code, uint64_t regs[4])
 *   regs: rax, rbx, rcx, rdx, loaded before the entry and stored after the
 *   resumption. Callee-saved registers are kept.
 */
.macro VC_PROBE name, label, bytes:vararg
        .text
        .globl  \name
        .type   \name, @function
\name:
        pushq   %rbx
        pushq   %rbp
        pushq   %r12
        /* r12 and rbp come back from the stub's frame unchanged */
        movq    %rdx, %r12
        movq    %rsp, %rbp
        xorl    %eax, %eax
        movw    %ss, %ax
        pushq   %rax
        pushq   %rbp
        pushfq
        movw    %cs, %ax
        pushq   %rax
        leaq    \label(%rip), %rax
        pushq   %rax
        pushq   %rsi
        movq    %rdi, %r11
        movq    0(%r12), %rax
        movq    8(%r12), %rbx
        movq    16(%r12), %rcx
        movq    24(%r12), %rdx
        jmp     *%r11
\label:
        .byte   \bytes
        movq    %rax, 0(%r12)
        movq    %rbx, 8(%r12)
        movq    %rcx, 16(%r12)
        movq    %rdx, 24(%r12)
        movq    %rbp, %rsp
        popq    %r12
        popq    %rbp
        popq    %rbx
        ret
        .size   \name, . - \name
.endm

        VC_PROBE vc_probe_in_al_dx, vc_probe_in_al_dx_insn, 0xec
        VC_PROBE vc_probe_cpuid, vc_probe_cpuid_insn, 0x0f, 0xa2

        .section .note.GNU-stack, "", @progbits
