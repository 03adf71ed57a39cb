#include "asm_marker.inc"

    .section .rodata
    .globl probe_asm_marker
probe_asm_marker:
    .asciz PROBE_ASM_MARKER

    .section .note.GNU-stack, "", @progbits
