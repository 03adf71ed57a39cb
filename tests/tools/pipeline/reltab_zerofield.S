/* A kernel address stored in the zero-based area: no 32-bit entry can name it. */
    .text
    .globl _start
_start:
    ret
    .section .zb, "aw"
    .quad   _start
    .section .note.GNU-stack, "", @progbits
