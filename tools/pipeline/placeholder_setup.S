/*
 * Placeholder real-mode part of the boot image, used until the real-mode
 * setup is linked: it carries the places the image builder fills (boot
 * header, version string, .compat slot) and halts when a BIOS-road loader
 * jumps to it. The 32- and 64-bit entry roads never run it.
 */
    .code16
    .section .text, "ax"
    .globl _start
_start:
    .org 0x1f1
    .globl hdr
hdr:
    .org 0x200
    jmp rm_entry
    .org 0x26c
    .globl rm_entry
rm_entry:
    cli
1:  hlt
    jmp 1b

    .org 0x300
    .globl kernel_version
kernel_version:
    .fill 256, 1, 0
    .globl kernel_version_end
kernel_version_end:

    /* [0x4000, 0x5000): the .compat record, written by the image builder. */
    .org 0x5000
    .globl rm_setup_end
rm_setup_end:
    .section .note.GNU-stack, "", @progbits
