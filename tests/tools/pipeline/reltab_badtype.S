/* A relocation type the table tool cannot classify (R_X86_64_SIZE32). */
    .text
    .globl _start
_start:
    movl    $kdata@SIZE, %eax
    ret
    .data
    .globl kdata
    .type kdata, @object
kdata:
    .quad   _start
    .size kdata, 8
    .section .zb, "aw"
    .quad   0
    .section .note.GNU-stack, "", @progbits
