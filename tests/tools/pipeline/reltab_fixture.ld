/* Tiny kernel-shaped link for the relocation-table tool's tests. */
ENTRY(_start)
SECTIONS
{
    . = 0xffffffff81000000;
    .text : AT(0x1000000) { *(.text .text.*) }
    .data : AT(0x1000000 + ADDR(.data) - 0xffffffff81000000) { *(.data .data.*) }
    __zb_load = .;
    .zb 0 : AT(0x1000000 + __zb_load - 0xffffffff81000000) { *(.zb) }
    /DISCARD/ : { *(.note*) *(.eh_frame) *(.comment) }
}
