/*
 * Test kernel proper: linked for the top 2 GiB of virtual memory at
 * tk_link_vaddr (given by the link, default 0xffffffff81000000) and for
 * physical tk_phys_base (given by the link from boot/kernel_layout.h). Five
 * PT_LOAD segments with 2 MiB alignment: text, rodata, data, a zero-based
 * per-CPU segment (virtual 0, stored after the data) and bss. e_entry is physical, 0x80 bytes into the image.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(tk_entry_phys)

PHDRS
{
    text PT_LOAD FLAGS(5);
    rodata PT_LOAD FLAGS(4);
    data PT_LOAD FLAGS(6);
    percpu PT_LOAD FLAGS(6);
    bss PT_LOAD FLAGS(6);
    note PT_NOTE FLAGS(4);
}

SECTIONS
{
    . = tk_link_vaddr;
    _text = .;
    .text : AT(ADDR(.text) - tk_link_vaddr + tk_phys_base) {
        KEEP(*(.head.text))
        *(.text .text.*)
    } :text
    _etext = .;
    tk_entry_phys = tk_entry - tk_link_vaddr + tk_phys_base;

    . = ALIGN(4096);
    .rodata : AT(ADDR(.rodata) - tk_link_vaddr + tk_phys_base) {
        *(.rodata .rodata.*)
    } :rodata
    .notes : AT(ADDR(.notes) - tk_link_vaddr + tk_phys_base) {
        *(.note .note.*)
    } :rodata :note

    . = ALIGN(4096);
    .data : AT(ADDR(.data) - tk_link_vaddr + tk_phys_base) {
        *(.data..pgt)
        *(.data .data.*)
    } :data
    _edata = .;

    . = ALIGN(4096);
    __per_cpu_load = .;
    .tk_percpu 0 : AT(__per_cpu_load - tk_link_vaddr + tk_phys_base) {
        __per_cpu_start = .;
        KEEP(*(.tk_percpu))
        __per_cpu_end = .;
    } :percpu
    . = __per_cpu_load + SIZEOF(.tk_percpu);

    . = ALIGN(4096);
    .bss : AT(ADDR(.bss) - tk_link_vaddr + tk_phys_base) {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4096);
        __bss_stop = .;
    } :bss
    .brk : AT(ADDR(.brk) - tk_link_vaddr + tk_phys_base) {
        __brk_base = .;
        . += 0x10000;
        __brk_limit = .;
    } :bss
    _end = .;

    /DISCARD/ : {
        *(.eh_frame) *(.eh_frame_hdr) *(.comment) *(.note.GNU-stack) *(.interp)
        *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash)
    }
}
