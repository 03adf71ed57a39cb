/*
 * The two handover entries: a boot loader that already loaded the image and
 * filled a boot-parameter page enters at handover_offset (32-bit firmware)
 * or handover_offset + 0x200 (64-bit firmware) from _head. Both sit in one
 * section so the distance between them is fixed here (.org) and checked by
 * the image builder.
 *
 * Register contract
 *   handover_entry32 (handover_offset from _head)
 *     in:   32-bit protected mode under the 32-bit firmware (its flat
 *           segments, its paging, boot services alive); the boot protocol's
 *           cdecl stack: [ESP] return address, [ESP+4] image handle,
 *           [ESP+8] system table, [ESP+12] boot-parameter page.
 *     out:  never returns: clears the image's bss four bytes at a time (the
 *           loader may have left anything there), then continues at
 *           firmware32_common_entry with ECX = image handle, EDX = system
 *           table, ESI = page, ESP just above the three words.
 *     uses: EAX, EBX, ECX, EDI.
 *   handover_entry64 (handover_entry32 + 0x200)
 *     in:   64-bit mode under the firmware's page tables, boot services
 *           alive; RDI = image handle, RSI = system table, RDX = boot-parameter
 *           page (System V order); a usable stack in RSP, any alignment.
 *     out:  never returns: clears the image's bss, then efi_stub_entry(RDI,
 *           RSI, RDX).
 *     uses: R12-R14 keep the arguments across the memset call.
 */

    .section .text.efi_handover, "ax"
    .code32
    .globl handover_entry32
    .type handover_entry32, @function
handover_entry32:
    cld
    call 1f
1:  popl %ebx
    leal (image_bss_start - 1b)(%ebx), %edi
    leal (image_bss_end - 1b)(%ebx), %ecx
    subl %edi, %ecx
    shrl $2, %ecx
    xorl %eax, %eax
    rep stosl

    addl $4, %esp
    popl %ecx
    popl %edx
    popl %esi
    jmp firmware32_common_entry
    .size handover_entry32, . - handover_entry32

    .org handover_entry32 + 0x200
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

    .section .note.GNU-stack, "", @progbits
