/*
 * entry_64bit (at _head + 0x200) and after_relocation.
 *
 * Register contract
 *   entry_64bit
 *     in:   64-bit mode; RSI = address of the boot_params page; page tables
 *           that identity-map the image, the window [output, output +
 *           init_size), the page and what it points to. Interrupts in any
 *           state, any stack (none is used before RSP is set).
 *     out:  never returns. Copies the image up to its bss to the relocation
 *           target (the top of the output window) and jumps into the copy.
 *     uses: RBP = _head of the running image, R13 = output address,
 *           R14 = relocation target, R15 = page (callee-saved, so they live
 *           through the calls into other subsystems).
 *   after_relocation (in the copy, above the payload)
 *     in:   R13 = output address, R15 = page, RSP = top of the copy's
 *           boot_stack, nothing on the stack that is still needed.
 *     out:  never returns; jumps to the kernel proper's entry with RSI = page.
 *
 * Everything is RIP-relative: the image is linked at 0 and runs anywhere.
 * State that the calls before the copy leave must be in initialised data:
 * the copy does not carry the bss and the copy's bss is cleared here.
 */

#include "boot/asm_offsets.h"       /* BP_KERNEL_ALIGNMENT, BP_INIT_SIZE */
#include "boot/kernel_layout.h"     /* KERNEL_PHYS_BASE */

#define SEL_CODE64            0x10
#define PGTABLE_LAST_PAGE     0x20000       /* offset of the last page in boot_pgtable_area */

    .section .head.text.entry64, "ax"
    .code64
    .globl entry_64bit
    .type entry_64bit, @function
entry_64bit:
    cld
    cli
    xorl %eax, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    movl %eax, %fs
    movl %eax, %gs

    movq %rsi, %r15
    leaq _head(%rip), %rbp

    /* output = max(align_up(_head, kernel_alignment), 16 MiB), in 64 bits */
    movl BP_KERNEL_ALIGNMENT(%r15), %eax
    leaq -1(%rax), %rdx
    negq %rax
    leaq (%rbp,%rdx), %r13
    andq %rax, %r13
    movl $KERNEL_PHYS_BASE, %eax
    cmpq %rax, %r13
    cmovbq %rax, %r13

    /* target = output + (init_size - image span), the subtraction in 32 bits */
    leaq image_end(%rip), %rcx
    subq %rbp, %rcx
    movl BP_INIT_SIZE(%r15), %eax
    subl %ecx, %eax
    leaq (%r13,%rax), %r14

    /* The target's boot_stack: the copy stops below the bss, so it survives. */
    leaq boot_stack_top(%rip), %rsp
    subq %rbp, %rsp
    addq %r14, %rsp

    leaq boot_gdt_desc(%rip), %rax
    addq %rax, 2(%rax)
    lgdt (%rax)
    pushq $SEL_CODE64
    leaq 1f(%rip), %rax
    pushq %rax
    lretq
1:
    call install_early_vc_idt
    movq %r15, %rdi
    call detect_sev
    movq %r15, %rdi
    leaq (boot_pgtable_area + PGTABLE_LAST_PAGE)(%rip), %rsi
    subq %rbp, %rsi
    addq %r14, %rsi
    call set_paging_depth

    pushq $0
    popfq

    /* Copy [_head, image_bss_start) to the target, backwards in 8-byte
     * words: the target lies above and the two may overlap. */
    leaq image_bss_start(%rip), %rcx
    subq %rbp, %rcx
    leaq -8(%rbp,%rcx), %rsi
    leaq -8(%r14,%rcx), %rdi
    shrq $3, %rcx
    std
    rep movsq
    cld

    /* The copy's descriptor still names the old table. */
    leaq boot_gdt_desc(%rip), %rax
    subq %rbp, %rax
    addq %r14, %rax
    leaq boot_gdt(%rip), %rdx
    subq %rbp, %rdx
    addq %r14, %rdx
    movq %rdx, 2(%rax)
    lgdt (%rax)

    leaq after_relocation(%rip), %rax
    subq %rbp, %rax
    addq %r14, %rax
    jmp *%rax
    .size entry_64bit, . - entry_64bit


    .section .text.after_relocation, "ax"
    .code64
    .globl after_relocation
    .type after_relocation, @function
    .balign 16
after_relocation:
    /* The bss holds the live stack, but nothing on it is needed any more. */
    leaq image_bss_start(%rip), %rdi
    leaq image_bss_end(%rip), %rcx
    subq %rdi, %rcx
    shrq $3, %rcx
    xorl %eax, %eax
    rep stosq

    call install_boot_idt
    movq %r15, %rdi
    call setup_boot_identity_map
    movq %r15, %rdi
    movq %r13, %rsi
    call decompressor_main
    movq %r15, %rsi
    jmp *%rax
    .size after_relocation, . - after_relocation


    /* Descriptor table. boot_gdt_desc's base holds the distance to the
     * table; entry_64bit adds the descriptor's own run-time address. The
     * table's null descriptor doubles as entry_32bit's table pointer. */
    .section .data.boot_gdt, "aw"
    .balign 8
    .globl boot_gdt_desc, boot_gdt
boot_gdt_desc:
    .word boot_gdt_end - boot_gdt - 1
    .quad boot_gdt - boot_gdt_desc
    .fill 6, 1, 0
boot_gdt:
    .word boot_gdt_end - boot_gdt - 1       /* null; bytes 2-5 set at run time */
    .long 0
    .word 0
    .quad 0x00cf9a000000ffff                /* 0x08: 32-bit code */
    .quad 0x00af9a000000ffff                /* 0x10: 64-bit code */
    .quad 0x00cf92000000ffff                /* 0x18: data */
    .quad 0x0080890000000000                /* 0x20: TSS, base 0 */
    .quad 0                                 /* 0x28: upper half of the TSS descriptor */
boot_gdt_end:

    .section .bss.boot_stack, "aw", @nobits
    .balign 4096
    .globl boot_stack, boot_stack_top
boot_stack:
    .skip 0x4000
boot_stack_top:

    .section .note.GNU-stack, "", @progbits
