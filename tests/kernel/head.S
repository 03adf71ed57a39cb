/*
 * Entry of the test kernel. Reached at its physical address on the boot
 * image's identity map with RSI = the boot_params page, in 64-bit mode.
 * Records the state it was handed, maps itself at its (relocated) virtual
 * base and continues there: a wrong relocation of the jump target or of any
 * absolute reference in tk_main faults instead of passing.
 */
    .section .head.text, "ax"
    .globl tk_header
tk_header:
    .ascii "TK-KERNEL"
    .org 0x80, 0

    .code64
    .globl tk_entry
tk_entry:
    mov     %rsi, %r15
    lea     tk_stack_top(%rip), %rsp
    pushfq
    pop     %r14
    cli
    sub     $16, %rsp
    sidt    (%rsp)
    movzwl  (%rsp), %r13d
    add     $16, %rsp
    mov     %r15, %rdi
    mov     %r14, %rsi
    mov     %r13, %rdx
    call    tk_early
    mov     %rax, %cr3
    movabs  $tk_virtual_entry, %rax
    jmp     *%rax

    .text
tk_virtual_entry:
    movq    $tk_stack_top, %rsp
    mov     %r15, %rdi
    call    tk_main
1:  hlt
    jmp     1b

/*
 * Relocation probes whose correct value the code can check against a
 * PC-relative computation of the same address.
 */
    .globl tk_probe_inverse
tk_probe_inverse:
    /* rdi -> out[2]: PC-relative addresses of two per-CPU symbols, which are
       right only when the inverse list was applied. */
    lea     tk_percpu_magic(%rip), %rax
    mov     %rax, (%rdi)
    lea     tk_percpu_counter(%rip), %rax
    mov     %rax, 8(%rdi)
    ret

    .globl tk_probe_abs32
tk_probe_abs32:
    /* rdi -> out[3]: sign-extended 32-bit absolute addresses. */
    movq    $tk_data_pattern, %rax
    mov     %rax, (%rdi)
    movq    $tk_probe_abs32, %rax
    mov     %rax, 8(%rdi)
    movq    $_text, %rax
    mov     %rax, 16(%rdi)
    ret

    .globl tk_probe_pc
tk_probe_pc:
    /* rdi -> out[3]: the same three addresses, PC-relative. */
    lea     tk_data_pattern(%rip), %rax
    mov     %rax, (%rdi)
    lea     tk_probe_abs32(%rip), %rax
    mov     %rax, 8(%rdi)
    lea     _text(%rip), %rax
    mov     %rax, 16(%rdi)
    ret

    .section .rodata
    .balign 8
    .globl tk_percpu_link_values
tk_percpu_link_values:
    /* Absolute references to zero-based symbols: never relocated. */
    .quad   tk_percpu_magic
    .quad   tk_percpu_counter

    .section .data
    .balign 8
    .globl tk_reloc64_fields
tk_reloc64_fields:
    .quad   _text
    .quad   tk_data_pattern
    .quad   tk_probe_abs32
    .quad   tk_main
    .quad   __bss_start
    .quad   _end
    .globl tk_reloc64_count
tk_reloc64_count:
    .quad   6

    .section .tk_percpu, "aw"
    .balign 64
    .globl tk_percpu_magic
tk_percpu_magic:
    .ascii  "PERCPU-0"
    .globl tk_percpu_counter
tk_percpu_counter:
    .quad   0x1234567890abcdef
    .fill   48, 1, 0

    .section .data..stack, "aw"
    .balign 16
    .globl tk_stack
tk_stack:
    .fill   16384, 1, 0
    .globl tk_stack_top
tk_stack_top:

    .section .note.GNU-stack, "", @progbits

    /* A note, so the kernel carries a PT_NOTE like a real one. */
    .section .note.tk, "a", @note
    .balign 4
    .long   3, 4, 1
    .asciz  "TK"
    .balign 4
    .long   1
