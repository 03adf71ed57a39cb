/*
 * Layout of the real-mode part: linked at 0, every address is an offset in
 * the setup segment. The loaded part is the first 0x5000 bytes; the bss and
 * then the heap follow, all below 64 KiB.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(rm_bootsector)

SECTIONS
{
	. = 0;
	.bstext		: { KEEP(*(.bstext)) }
	. = 0x1f1;
	.header		: { KEEP(*(.header)) }
	.text		: { *(.text .text.*) }
	.text32		: { *(.text32) }
	rm_code_end = .;

	. = 0x4000;
	.compat		: { KEEP(*(.compat)) }
	.version	: { KEEP(*(.version)) }
	.rodata		: { *(.rodata .rodata.*) }
	.data		: { *(.data .data.*) }
	.signature	: { rm_setup_signature = .; LONG(0x5a5aaa55) }

	. = ALIGN(16);
	__bss_start = .;
	.bss		: { *(.bss .bss.*) *(COMMON) }
	. = ALIGN(16);
	rm_setup_end = .;

	/* Nothing here may need run-time fix-ups: these must stay empty. */
	.got (INFO)	: { *(.got) *(.igot.*) }
	.got.plt (INFO)	: { *(.got.plt) }
	.plt (INFO)	: { *(.plt) *(.plt.*) *(.iplt) }
	.rel.dyn (INFO)	: { *(.rel.*) *(.rel_*) }

	.debug_info 0	: { *(.debug_info) }
	.debug_abbrev 0	: { *(.debug_abbrev) }
	.debug_line 0	: { *(.debug_line) }
	.debug_line_str 0 : { *(.debug_line_str) }
	.debug_str 0	: { *(.debug_str) }
	.debug_aranges 0 : { *(.debug_aranges) }
	.debug_rnglists 0 : { *(.debug_rnglists) }
	.debug_loclists 0 : { *(.debug_loclists) }
	.debug_ranges 0	: { *(.debug_ranges) }
	.debug_loc 0	: { *(.debug_loc) }
	.debug_frame 0	: { *(.debug_frame) }
	.symtab 0	: { *(.symtab) }
	.strtab 0	: { *(.strtab) }
	.shstrtab 0	: { *(.shstrtab) }

	/DISCARD/	: { *(.note*) *(.comment) *(.eh_frame) *(.eh_frame_hdr) }
}

ASSERT(SIZEOF(.got) == 0, "unexpected GOT entries");
ASSERT(SIZEOF(.got.plt) == 0 || SIZEOF(.got.plt) == 0xc, "unexpected run-time fix-ups");
ASSERT(SIZEOF(.plt) == 0, "unexpected PLT entries");
ASSERT(SIZEOF(.rel.dyn) == 0, "unexpected run-time relocations");

ASSERT(hdr == 0x1f1, "setup_header must start at 0x1f1");
ASSERT(rm_entry == 0x26c, "the header must be followed by the entry at 0x26c");
ASSERT(rm_code_end <= 0x4000, "setup code runs into the .compat record");
ASSERT(rm_compat == 0x4000, ".compat record must be at 0x4000");
ASSERT(rm_setup_signature + 4 <= 0x5000, "signature beyond the loaded real-mode part");
ASSERT(rm_setup_end + 1024 <= 0x10000, "setup image, heap and stack exceed the segment");
