/*
 * A minimal protected-mode part for testing the image tools before (and
 * independently of) the real entries: the two entries halt, and the layout
 * symbols the builder reads are those of the real link.
 */
    .section .head.text.entry32, "ax"
    .code32
    .globl entry_32bit
entry_32bit:
    cli
1:  hlt
    jmp     1b

    .section .head.text.entry64, "ax"
    .code64
    .globl entry_64bit
entry_64bit:
    cli
1:  hlt
    jmp     1b

    .text
    .globl after_relocation
after_relocation:
    hlt
#ifdef FIXTURE_STUB
    .balign 16
    .globl handover_entry32
handover_entry32:
    .code32
    hlt
    .org    handover_entry32 + 0x200
    .code64
    .globl handover_entry64
handover_entry64:
    hlt
    .globl pe_entry64
pe_entry64:
    hlt
    .code32
    .globl pe_entry32
pe_entry32:
    hlt
    .code64
#endif

#ifdef FIXTURE_STUB64
    /* Only the 64-bit UEFI entries: the PE entry and the 64-bit handover. */
    .balign 16
    .code64
    .globl handover_entry64
handover_entry64:
    hlt
    .globl pe_entry64
pe_entry64:
    hlt
#endif

    .section .rodata
fixture_message:
    .asciz  "fixture"

    .data
    .globl fixture_data
fixture_data:
    .quad   0x1122334455667788
    .fill   200, 1, 0x5a

    .bss
    .fill   0x4000, 1, 0

    .section .note.GNU-stack, "", @progbits
