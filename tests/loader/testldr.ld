/* The loader lives high (256 MiB) so that the load addresses, decode windows
 * and low-memory records it sets up never overlap it or the modules QEMU puts
 * right after it. */
ENTRY(_start)
SECTIONS
{
    . = 0x10000000;
    .text : { *(.multiboot) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .bss : { *(.bss .bss.*) *(COMMON) }
    ldr_end = .;
    /DISCARD/ : { *(.eh_frame*) *(.note*) *(.comment) }
}
