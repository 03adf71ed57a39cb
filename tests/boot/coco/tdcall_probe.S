/*
 * uint64_t tdcall_probe(uint64_t (*call)(uint64_t, tdx_module_args *),
 *                       uint64_t leaf, tdx_module_args *args, uint64_t *out)
 *
 * Calls call(leaf, args) with known values in the registers the calling
 * convention preserves (RBX, RBP, R12-R15 = TDCALL_PROBE_MARK + register
 * number) and stores every general register right after the call into
 * out[16], indexed by the processor's register number (slot 4, RSP, is left
 * alone). Restores the caller's RBX, RBP, R12-R15 and returns call's RAX.
 */
#define TDCALL_PROBE_MARK 0x5eed5eed00000000
#define SLOT(n) (8 * (n))

        .text
        .globl  tdcall_probe
        .type   tdcall_probe, @function
tdcall_probe:
        pushq   %rbp
        pushq   %rbx
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        pushq   %rcx                    /* out; the stack is 16-byte aligned here */
        movq    %rdi, %rax
        movq    %rsi, %rdi
        movq    %rdx, %rsi
        movabsq $TDCALL_PROBE_MARK + 3, %rbx
        movabsq $TDCALL_PROBE_MARK + 5, %rbp
        movabsq $TDCALL_PROBE_MARK + 12, %r12
        movabsq $TDCALL_PROBE_MARK + 13, %r13
        movabsq $TDCALL_PROBE_MARK + 14, %r14
        movabsq $TDCALL_PROBE_MARK + 15, %r15
        call    *%rax
        pushq   %rax
        movq    8(%rsp), %rax           /* out */
        popq    SLOT(0)(%rax)
        movq    %rcx, SLOT(1)(%rax)
        movq    %rdx, SLOT(2)(%rax)
        movq    %rbx, SLOT(3)(%rax)
        movq    %rbp, SLOT(5)(%rax)
        movq    %rsi, SLOT(6)(%rax)
        movq    %rdi, SLOT(7)(%rax)
        movq    %r8, SLOT(8)(%rax)
        movq    %r9, SLOT(9)(%rax)
        movq    %r10, SLOT(10)(%rax)
        movq    %r11, SLOT(11)(%rax)
        movq    %r12, SLOT(12)(%rax)
        movq    %r13, SLOT(13)(%rax)
        movq    %r14, SLOT(14)(%rax)
        movq    %r15, SLOT(15)(%rax)
        movq    SLOT(0)(%rax), %rax
        popq    %rcx
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbx
        popq    %rbp
        ret
        .size   tdcall_probe, . - tdcall_probe

        .section .note.GNU-stack, "", @progbits
