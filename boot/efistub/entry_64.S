/*
 * The 64-bit handover entry and the jump into the kernel proper.
 *
 * Register contract
 *   handover_entry64 (handover_offset + 0x200 from _head; a boot loader that
 *   loaded the image and filled a boot-parameter page jumps here)
 *     in:   64-bit mode under the firmware's page tables, boot services
 *           alive; RDI = image handle, RSI = system table, RDX = boot-parameter
 *           page (System V order); a usable stack in RSP, any alignment.
 *     out:  never returns: clears the image's bss (the loader may have left
 *           anything there), then efi_stub_entry(RDI, RSI, RDX).
 *     uses: R12-R14 keep the arguments across the memset call.
 *   jump_to_kernel
 *     in:   RDI = entry address of the kernel proper, RSI = boot-parameter
 *           page; interrupts off.
 *     out:  never returns; the kernel starts with RSI = page, as the 64-bit
 *           boot protocol requires.
 */

    .section .text.efi_handover64, "ax"
    .code64
    .globl handover_entry64
    .type handover_entry64, @function
handover_entry64:
    cld
    movq %rdi, %r12
    movq %rsi, %r13
    movq %rdx, %r14
    andq $-16, %rsp

    leaq image_bss_start(%rip), %rdi
    leaq image_bss_end(%rip), %rdx
    subq %rdi, %rdx
    xorl %esi, %esi
    call memset

    movq %r12, %rdi
    movq %r13, %rsi
    movq %r14, %rdx
    call efi_stub_entry
1:  hlt
    jmp 1b
    .size handover_entry64, . - handover_entry64

    .section .text.jump_to_kernel, "ax"
    .code64
    .globl jump_to_kernel
    .type jump_to_kernel, @function
jump_to_kernel:
    cld
    jmp *%rdi
    .size jump_to_kernel, . - jump_to_kernel

    .section .note.GNU-stack, "", @progbits
