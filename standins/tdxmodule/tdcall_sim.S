/*
 * tdcall_sim_insn: what the TDCALL instruction does, for host tests.
 *
 * Called in place of the instruction by the host build of boot/coco/tdcall.S.
 *   in:   every general register as the instruction would see it.
 *   does: stores RAX ... R15 into an array indexed by the processor's
 *         register number (RSP and RBP slots unused), calls
 *         tdcall_sim_execute(array), then loads every register but RSP and
 *         RBP back from the array.
 *   out:  the registers the simulated module wrote; nothing else changes
 *         (the stack and RBP are as they were).
 */
#define SLOT(n) (8 * (n))

        .text
        .globl  tdcall_sim_insn
        .type   tdcall_sim_insn, @function
tdcall_sim_insn:
        pushq   %rbp
        movq    %rsp, %rbp
        subq    $SLOT(16), %rsp
        andq    $-16, %rsp
        movq    %rax, SLOT(0)(%rsp)
        movq    %rcx, SLOT(1)(%rsp)
        movq    %rdx, SLOT(2)(%rsp)
        movq    %rbx, SLOT(3)(%rsp)
        movq    %rsi, SLOT(6)(%rsp)
        movq    %rdi, SLOT(7)(%rsp)
        movq    %r8, SLOT(8)(%rsp)
        movq    %r9, SLOT(9)(%rsp)
        movq    %r10, SLOT(10)(%rsp)
        movq    %r11, SLOT(11)(%rsp)
        movq    %r12, SLOT(12)(%rsp)
        movq    %r13, SLOT(13)(%rsp)
        movq    %r14, SLOT(14)(%rsp)
        movq    %r15, SLOT(15)(%rsp)
        movq    %rsp, %rdi
        call    tdcall_sim_execute@PLT
        movq    SLOT(0)(%rsp), %rax
        movq    SLOT(1)(%rsp), %rcx
        movq    SLOT(2)(%rsp), %rdx
        movq    SLOT(3)(%rsp), %rbx
        movq    SLOT(6)(%rsp), %rsi
        movq    SLOT(7)(%rsp), %rdi
        movq    SLOT(8)(%rsp), %r8
        movq    SLOT(9)(%rsp), %r9
        movq    SLOT(10)(%rsp), %r10
        movq    SLOT(11)(%rsp), %r11
        movq    SLOT(12)(%rsp), %r12
        movq    SLOT(13)(%rsp), %r13
        movq    SLOT(14)(%rsp), %r14
        movq    SLOT(15)(%rsp), %r15
        movq    %rbp, %rsp
        popq    %rbp
        ret
        .size   tdcall_sim_insn, . - tdcall_sim_insn

        .section .note.GNU-stack, "", @progbits
