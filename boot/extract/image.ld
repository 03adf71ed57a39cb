/*
 * Layout of the image's protected-mode part, linked at 0 (= _head).
 *
 *  _head            entry_32bit, padded to 0x200 bytes
 *  _head + 0x200    entry_64bit
 *                   the payload, directly after entry_64bit: the decoder
 *                   writes upward from the output address over the entries
 *                   and the payload's consumed start, so everything used
 *                   during and after the decode must lie above the payload
 *                   after_relocation, check_long_mode_cpu, all other code
 *                   read-only data
 *  page-aligned     initialised data (survives the self-copy)
 *  image_bss_start  page-aligned bss: boot_stack (16 KiB), boot_params_scratch,
 *                   the 64 KiB heap area, the rest of the bss
 *  image_bss_end    (multiple of 8)
 *  boot_pgtable_area  page-aligned, 0x21000 bytes
 *  image_end
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(entry_64bit)

SECTIONS
{
    . = 0;
    .head.text : {
        _head = .;
        KEEP(*(.head.text.entry32))
        entry_32bit_end = .;
        . = _head + 0x200;
        KEEP(*(.head.text.entry64))
        entry_64bit_end = .;
    }

    .payload : {
        KEEP(*(.payload))
    }

    .text : ALIGN(16) {
        _text = .;
        KEEP(*(.text.after_relocation))
        KEEP(*(.text.check_long_mode_cpu))
        *(.text .text.*)
        _etext = .;
    }

    .rodata : ALIGN(16) {
        *(.rodata .rodata.*)
    }

    /* Must stay empty: the image has no load-time fix-ups. */
    .got : { *(.got) *(.igot.*) }
    .got.plt : { *(.got.plt) *(.igot.plt) }
    .rela.dyn : { *(.rela.*) }
    .iplt : { *(.iplt) }

    .data : ALIGN(0x1000) {
        _data = .;
        *(.data .data.*)
        _edata = .;
    }

    .bss (NOLOAD) : ALIGN(0x1000) {
        image_bss_start = .;
        KEEP(*(.bss.boot_stack))
        KEEP(*(.bss.boot_params_scratch))
        KEEP(*(.bss.boot_heap))
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(8);
        image_bss_end = .;
    }

    .pgtable (NOLOAD) : ALIGN(0x1000) {
        boot_pgtable_area = .;
        . += 0x21000;
    }
    image_end = .;

    .debug_info      0 : { *(.debug_info) }
    .debug_abbrev    0 : { *(.debug_abbrev) }
    .debug_line      0 : { *(.debug_line) }
    .debug_line_str  0 : { *(.debug_line_str) }
    .debug_str       0 : { *(.debug_str) }
    .debug_loclists  0 : { *(.debug_loclists) }
    .debug_rnglists  0 : { *(.debug_rnglists) }
    .debug_aranges   0 : { *(.debug_aranges) }
    .debug_frame     0 : { *(.debug_frame) }
    .debug_loc       0 : { *(.debug_loc) }
    .debug_ranges    0 : { *(.debug_ranges) }

    /DISCARD/ : {
        *(.eh_frame*) *(.note*) *(.comment) *(.interp) *(.dynamic)
        *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash)
    }
}

/* Entry points the boot protocol fixes. */
ASSERT(entry_32bit == _head, "entry_32bit must be the first byte")
ASSERT(entry_32bit_end - _head <= 0x200, "entry_32bit does not fit in 0x200 bytes")
ASSERT(entry_64bit == _head + 0x200, "entry_64bit must be at _head + 0x200")
/* The payload directly after the 64-bit entry; what runs after the copy above it. */
ASSERT(ADDR(.payload) == entry_64bit_end, "the payload must follow entry_64bit directly")
ASSERT(SIZEOF(.payload) > 0, "no payload linked")
ASSERT(after_relocation >= ADDR(.payload) + SIZEOF(.payload), "after_relocation must lie above the payload")
ASSERT(_text >= ADDR(.payload) + SIZEOF(.payload), "code must lie above the payload")
/* No fix-ups. */
ASSERT(SIZEOF(.got) == 0 && SIZEOF(.got.plt) == 0 && SIZEOF(.rela.dyn) == 0 && SIZEOF(.iplt) == 0, "the image must need no GOT or dynamic relocations")
/* State written before the self-copy must live in initialised data. */
ASSERT(boot_gdt >= _data && boot_gdt_desc >= _data && boot_gdt < _edata, "boot_gdt must be in .data")
ASSERT(sev_status >= _data && sev_status < _edata, "sev_status must be in .data")
ASSERT(firmware_native_64 >= _data && firmware_native_64 < _edata, "firmware_native_64 must be in .data")
ASSERT(firmware32_context >= _data && firmware32_context + 36 <= _edata, "firmware32_context must be in .data")
ASSERT(firmware32_stack >= _data && firmware32_stack + 4 <= _edata, "firmware32_stack must be in .data")
ASSERT(active_boot_params >= _data && active_boot_params < _edata, "active_boot_params must be in .data")
ASSERT(DEFINED(boot_idt) ? (boot_idt >= _data && boot_idt < _edata) : 1, "boot_idt must be in .data")
ASSERT(DEFINED(boot_idt_desc) ? (boot_idt_desc >= _data && boot_idt_desc < _edata) : 1, "boot_idt_desc must be in .data")
ASSERT(DEFINED(port_io_ops) ? (port_io_ops >= _data && port_io_ops < _edata) : 1, "port_io_ops must be in .data")
ASSERT(DEFINED(early_console) ? (early_console >= _data && early_console < _edata) : 1, "early_console must be in .data")
ASSERT(DEFINED(sme_me_mask) ? (sme_me_mask >= _data && sme_me_mask < _edata) : 1, "sme_me_mask must be in .data")
ASSERT(phys_addr_mask >= _data && phys_addr_mask < _edata, "phys_addr_mask must be in .data")
ASSERT(c_bit_probe >= _data && c_bit_probe < _edata, "c_bit_probe must be in .data")
ASSERT(negotiated_ghcb_version >= _data && negotiated_ghcb_version < _edata, "negotiated_ghcb_version must be in .data")
ASSERT(snp_cpuid_copy >= _data && snp_cpuid_copy + 3088 <= _edata, "snp_cpuid_copy must be in .data")
ASSERT(cpuid_max_std >= _data && cpuid_max_std < _edata, "cpuid_max_std must be in .data")
ASSERT(cpuid_max_hyp >= _data && cpuid_max_hyp < _edata, "cpuid_max_hyp must be in .data")
ASSERT(cpuid_max_ext >= _data && cpuid_max_ext < _edata, "cpuid_max_ext must be in .data")
ASSERT(idt32_table >= _data && idt32_desc + 6 <= _edata, "idt32_table must be in .data")
/* bss layout the entries and the extraction sequence rely on. */
ASSERT(boot_stack == image_bss_start && boot_stack_top == boot_stack + 0x4000, "boot_stack must open the bss")
ASSERT(boot_params_scratch == boot_stack_top, "boot_params_scratch must follow boot_stack")
ASSERT(boot_heap_area == boot_params_scratch + 0x1000, "the heap area must follow boot_params_scratch")
ASSERT((image_bss_start & 0xfff) == 0 && (image_bss_end & 7) == 0, "bss bounds misaligned")
ASSERT(image_end - boot_pgtable_area == 0x21000, "boot_pgtable_area must be 0x21000 bytes")
