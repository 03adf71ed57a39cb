/* One relocation of each kind the table tool classifies. */
    .set    abs_sym, 0x12345678
    .text
    .globl _start
_start:
    movq    $kdata, %rax            /* R_X86_64_32S, kernel target: 32-bit list */
    lea     zvar(%rip), %rax        /* R_X86_64_PC32 to zero-based: inverse list */
    lea     kdata(%rip), %rax       /* PC32 inside the kernel: nothing */
    call    kfunc2                  /* PLT32 inside the kernel: nothing */
    movq    $zvar, %rax             /* 32S to zero-based: nothing */
    movabs  $abs_sym, %rax          /* R_X86_64_64 to an absolute symbol: nothing */
    ret
    .section .text.two, "ax"
kfunc2:
    ret
    .data
kdata:
    .quad   kfunc2                  /* R_X86_64_64, kernel target: 64-bit list */
    .quad   zvar                    /* 64 to zero-based: nothing */
    .long   abs_sym                 /* R_X86_64_32 to absolute: nothing */
    .quad   kfunc2 - .              /* R_X86_64_PC64 inside the kernel: nothing */
    .section .zb, "aw"
zvar:
    .quad   0
    lea     zvar(%rip), %rax        /* PC32 inside the zero-based area: nothing */
    .section .note.GNU-stack, "", @progbits
