/*
 * Runs a boot exception stub in user space, the way the processor would
 * enter it: an interrupt frame (ss, rsp, rflags, cs, rip) and optionally an
 * error code on the stack, the fifteen general registers loaded from `in`.
 * IRETQ to the same privilege level is allowed in user mode, so the stub
 * returns here; the registers it resumed with are stored into `out`.
 *
 * void run_exception_stub(void (*stub)(), const uint64_t in[15],
 *                         uint64_t out[17], uint64_t error_code, int has_error_code)
 *   in/out order: r15 r14 r13 r12 rbp rbx r11 r10 r9 r8 rax rcx rdx rsi rdi,
 *   out[15] = rsp after the return, out[16] = 1 when resumed at the
 *   alternative label stub_harness_resume_alt.
 */
        .text
        .globl  run_exception_stub
        .type   run_exception_stub, @function
run_exception_stub:
        pushq   %rbx
        pushq   %rbp
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        movq    %rdx, harness_out(%rip)
        movq    %rdi, harness_stub(%rip)
        movq    %rsp, harness_rsp(%rip)
        movq    $0, harness_alt(%rip)
        /* interrupt frame */
        xorl    %eax, %eax
        movw    %ss, %ax
        pushq   %rax
        pushq   harness_rsp(%rip)
        pushfq
        movw    %cs, %ax
        pushq   %rax
        leaq    stub_harness_resume(%rip), %rax
        pushq   %rax
        testl   %r8d, %r8d
        jz      1f
        pushq   %rcx
1:
        movq    0*8(%rsi), %r15
        movq    1*8(%rsi), %r14
        movq    2*8(%rsi), %r13
        movq    3*8(%rsi), %r12
        movq    4*8(%rsi), %rbp
        movq    5*8(%rsi), %rbx
        movq    6*8(%rsi), %r11
        movq    7*8(%rsi), %r10
        movq    8*8(%rsi), %r9
        movq    9*8(%rsi), %r8
        movq    10*8(%rsi), %rax
        movq    11*8(%rsi), %rcx
        movq    12*8(%rsi), %rdx
        movq    14*8(%rsi), %rdi
        movq    13*8(%rsi), %rsi
        jmp     *harness_stub(%rip)

        .globl  stub_harness_resume_alt
stub_harness_resume_alt:
        movq    $1, harness_alt(%rip)
        .globl  stub_harness_resume
stub_harness_resume:
        pushq   %rax
        movq    harness_out(%rip), %rax
        movq    %r15, 0*8(%rax)
        movq    %r14, 1*8(%rax)
        movq    %r13, 2*8(%rax)
        movq    %r12, 3*8(%rax)
        movq    %rbp, 4*8(%rax)
        movq    %rbx, 5*8(%rax)
        movq    %r11, 6*8(%rax)
        movq    %r10, 7*8(%rax)
        movq    %r9, 8*8(%rax)
        movq    %r8, 9*8(%rax)
        movq    %rcx, 11*8(%rax)
        movq    %rdx, 12*8(%rax)
        movq    %rsi, 13*8(%rax)
        movq    %rdi, 14*8(%rax)
        popq    %rdx
        movq    %rdx, 10*8(%rax)
        movq    %rsp, 15*8(%rax)
        movq    harness_alt(%rip), %rdx
        movq    %rdx, 16*8(%rax)
        movq    harness_rsp(%rip), %rsp
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbp
        popq    %rbx
        ret
        .size   run_exception_stub, . - run_exception_stub

        .data
harness_out:    .quad 0
harness_stub:   .quad 0
        .globl  harness_rsp
harness_rsp:    .quad 0
harness_alt:    .quad 0

        .section .note.GNU-stack, "", @progbits
