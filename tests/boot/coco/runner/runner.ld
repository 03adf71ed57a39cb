/* The runner lives at 256 MiB. Everything the 32-bit SEV routines touch
 * (their code, the shims, their data and the probe page) forms one blob
 * [blob_start, blob_end), which the runner copies elsewhere to prove the
 * routines run at any address. */
ENTRY(_start)
SECTIONS
{
    . = 0x10000000;
    .head : { *(.multiboot) }
    . = ALIGN(4096);
    .blob : {
        blob_start = .;
        *(.text.sev_32) *(.text.read_c_bit_position) *(.text.runner_shims)
        . = ALIGN(4096);
        *(.data.idt32)
        *(.data.runner_probe)
        . = ALIGN(4096);
        blob_end = .;
    }
    .text : { *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .bss : { *(.bss .bss.*) *(COMMON) }
    /DISCARD/ : { *(.eh_frame*) *(.note*) *(.comment) }
}
