/*
 * paging_mode_trampoline: switches the paging depth (toggles CR4.LA57) and
 * loads a new top-level table. Position independent; runs only from a copy
 * below 4 GiB whose far-jump operand the copier has relocated.
 *
 * In:  called near in 64-bit mode; RDI = new top-level table (below 4 GiB).
 *      GDT in force: 0x08 = 32-bit code, 0x10 = 64-bit code. The copy is
 *      identity-mapped by both the old and the new table.
 * Out: 64-bit mode, CR3 = RDI, CR4.LA57 toggled, EFER.LME set.
 * Clobbers: RAX, RCX, RDX, flags. Keeps the callee-saved registers and the
 *      whole stack pointer; no stack is used in 32-bit mode.
 *
 * The layout is fixed: code at 0x00-0x66, the continuation at 0x1d, the
 * 32-bit code at 0x2f, the far jump at 0x5f with its u32 operand at 0x60.
 * The u16 after the code tells copiers where that operand is.
 */
        .section .text.paging_mode_trampoline, "ax", @progbits
        .globl  paging_mode_trampoline
        .hidden paging_mode_trampoline
        .type   paging_mode_trampoline, @object
        .balign 16
paging_mode_trampoline:
        .code64
        pushq   %r15
        pushq   %r14
        pushq   %r13
        pushq   %r12
        pushq   %rbp
        pushq   %rbx
        /* Compatibility mode truncates RSP to 32 bits: keep the upper half. */
        movq    %rsp, %rbx
        shrq    $32, %rbx
        pushq   $0x08
        leaq    .Lpm_compat32(%rip), %rax
        pushq   %rax
        lretq
.Lpm_long64:
        shlq    $32, %rbx
        orq     %rbx, %rsp
        popq    %rbx
        popq    %rbp
        popq    %r12
        popq    %r13
        popq    %r14
        popq    %r15
        retq

        .code32
.Lpm_compat32:
        /* Paging off: LA57 can only change now. Nothing below touches memory. */
        movl    %cr0, %eax
        btrl    $31, %eax
        movl    %eax, %cr0
        movl    %edi, %cr3
        movl    $0xc0000080, %ecx
        rdmsr
        btsl    $8, %eax
        /* jc over the wrmsr, as bytes so the layout is fixed at assembly time */
        .byte   0x72, .Lpm_lme_done - .Lpm_lme_write
.Lpm_lme_write:
        wrmsr
.Lpm_lme_done:
        movl    %cr4, %eax
        btcl    $12, %eax
        movl    %eax, %cr4
        movl    %cr0, %eax
        btsl    $31, %eax
        movl    %eax, %cr0
.Lpm_farjump:
        /* Operand = offset of .Lpm_long64 in the blob; the copier adds the copy's address. */
        .byte   0xea
.Lpm_farjump_operand:
        .long   .Lpm_long64 - paging_mode_trampoline
        .word   0x10
.Lpm_end:
        .code64
        .word   .Lpm_farjump_operand - paging_mode_trampoline
        /* Copiers take 160 bytes from the blob's start. */
        .fill   160 - (. - paging_mode_trampoline), 1, 0xcc
        .size   paging_mode_trampoline, . - paging_mode_trampoline

        .if (.Lpm_long64 - paging_mode_trampoline) != 0x1d
        .error "trampoline: 64-bit continuation must be at 0x1d"
        .endif
        .if (.Lpm_compat32 - paging_mode_trampoline) != 0x2f
        .error "trampoline: 32-bit code must be at 0x2f"
        .endif
        .if (.Lpm_farjump - paging_mode_trampoline) != 0x5f
        .error "trampoline: far jump must be at 0x5f"
        .endif
        .if (.Lpm_end - paging_mode_trampoline) != 0x66
        .error "trampoline: code must be 0x66 bytes"
        .endif

        .section .note.GNU-stack, "", @progbits
