/* Protected-mode fixture layout: the same order and symbols as the image. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(entry_64bit)
SECTIONS
{
    . = 0;
    .head.text : {
        _head = .;
        KEEP(*(.head.text.entry32))
        . = _head + 0x200;
        KEEP(*(.head.text.entry64))
    }
    .payload : { KEEP(*(.payload)) }
    .text : ALIGN(16) { *(.text .text.*) }
    .rodata : ALIGN(16) { *(.rodata .rodata.*) }
    .data : ALIGN(0x1000) { _data = .; *(.data .data.*) _edata = .; }
    .bss (NOLOAD) : ALIGN(0x1000) {
        image_bss_start = .;
        *(.bss .bss.*) *(COMMON)
        . = ALIGN(8);
        image_bss_end = .;
    }
    .pgtable (NOLOAD) : ALIGN(0x1000) { boot_pgtable_area = .; . += 0x21000; }
    image_end = .;
    /DISCARD/ : { *(.eh_frame*) *(.note*) *(.comment) }
}
