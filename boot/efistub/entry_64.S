/*
 * The jump into the kernel proper.
 *
 * Register contract
 *   jump_to_kernel
 *     in:   RDI = entry address of the kernel proper, RSI = boot-parameter
 *           page; interrupts off.
 *     out:  never returns; the kernel starts with RSI = page, as the 64-bit
 *           boot protocol requires.
 */

    .section .text.jump_to_kernel, "ax"
    .code64
    .globl jump_to_kernel
    .type jump_to_kernel, @function
jump_to_kernel:
    cld
    jmp *%rdi
    .size jump_to_kernel, . - jump_to_kernel

    .section .note.GNU-stack, "", @progbits
