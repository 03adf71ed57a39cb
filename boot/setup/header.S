/*
 * The boot sector area, the boot-protocol header and the real-mode entry.
 *
 * Fixed header values are assembled here; values that depend on the whole
 * image (syssize, xloadflags, payload_offset/length, init_size,
 * handover_offset, kernel_info_offset) are written by the image builder.
 */
#include "boot/asm_offsets.h"
#include "boot/kernel_layout.h"

	.code16

	.section ".bstext", "a"
	.globl	rm_bootsector
rm_bootsector:
	.ascii	"MZ"
	.org	0x38
	.long	0x818223cd		/* image identification word */
	.long	0x40			/* offset of the PE signature */
	.org	0x198
	.fill	0x1f1 - 0x198, 1, 0xff	/* includes the sentinel byte at 0x1ef */

	.section ".header", "ax"
	.globl	hdr
hdr:
	.byte	0x27			/* setup_sects: 0x5000 / 512 - 1 */
	.word	1			/* root_flags */
	.long	0			/* syssize (builder) */
	.word	0			/* ram_size */
	.word	0xffff			/* vid_mode: normal */
	.word	0			/* root_dev */
	.word	0xaa55			/* boot_flag */
	/* offset 0x200: the loader jumps here */
	.byte	0xeb
	.byte	rm_entry - 1f
1:
	.ascii	"HdrS"
	.word	0x020f			/* protocol version */
	.globl	realmode_swtch
realmode_swtch:
	.long	0
	.word	0x1000			/* start_sys_seg */
	.word	rm_kernel_version - 0x200
	.byte	0			/* type_of_loader */
	.globl	loadflags
loadflags:
	.byte	0x01			/* loaded high */
	.word	0x8000			/* setup_move_size */
	.globl	code32_start
code32_start:
	.long	0x100000
	.long	0			/* ramdisk_image */
	.long	0			/* ramdisk_size */
	.long	0			/* bootsect_kludge */
	.globl	heap_end_ptr
heap_end_ptr:
	.word	rm_setup_end + 1024 - 0x200
	.byte	0			/* ext_loader_ver */
	.byte	0			/* ext_loader_type */
	.long	0			/* cmd_line_ptr */
	.long	0x7fffffff		/* initrd_addr_max */
	.long	PLACEMENT_ALIGN		/* kernel_alignment */
	.byte	1			/* relocatable_kernel */
	.byte	PLACEMENT_ALIGN_SHIFT	/* min_alignment */
	.word	0			/* xloadflags (builder) */
	.long	0x7ff			/* cmdline_size */
	.long	0			/* hardware_subarch */
	.quad	0			/* hardware_subarch_data */
	.long	0			/* payload_offset (builder) */
	.long	0			/* payload_length (builder) */
	.quad	0			/* setup_data */
	.quad	KERNEL_PHYS_BASE	/* pref_address */
	.long	0			/* init_size (builder) */
	.long	0			/* handover_offset (builder) */
	.long	0			/* kernel_info_offset (builder) */

/*
 * Entered at setup_segment+0x20:0000 by most loaders: until CS is reloaded
 * nothing here may use CS-relative addressing.
 */
	.globl	rm_entry
rm_entry:
	movw	%ds, %ax
	movw	%ax, %es
	cld

	movw	%ss, %dx
	cmpw	%ax, %dx
	movw	%sp, %dx
	je	2f			/* SS == DS: keep the loader's stack */

	/* Make a stack above the heap, or above the image without one. */
	movw	$rm_setup_end, %dx
	testb	$0x80, %ds:loadflags
	jz	1f
	movw	%ds:heap_end_ptr, %dx
1:	addw	$1024, %dx
	jnc	2f
	xorw	%dx, %dx
2:	andw	$~3, %dx
	jnz	3f
	movw	$0xfffc, %dx
3:	movw	%ax, %ss
	movzwl	%dx, %esp
	sti

	pushw	%ds
	pushw	$4f
	lretw
4:
	cmpl	$0x5a5aaa55, rm_setup_signature
	jne	rm_no_signature

	/* Zero the bss; it ends beyond the loaded part. */
	movw	$__bss_start, %di
	movw	$rm_setup_end, %cx
	xorl	%eax, %eax
	subw	%di, %cx
	shrw	$2, %cx
	rep	stosl

	calll	rm_main

	.globl	rm_no_signature
rm_no_signature:
	movw	$rm_sig_msg, %si
5:	lodsb
	andb	%al, %al
	jz	rm_halt
	cmpb	$10, %al
	jne	6f
	pushw	%si
	movw	$0x0e0d, %ax
	movw	$7, %bx
	movw	$1, %cx
	int	$0x10
	popw	%si
	movb	$10, %al
6:	pushw	%si
	movb	$0x0e, %ah
	movw	$7, %bx
	movw	$1, %cx
	int	$0x10
	popw	%si
	jmp	5b

	.globl	rm_halt
	.type	rm_halt, @function
rm_halt:
	hlt
	jmp	rm_halt

	.section ".rodata.rm_entry", "a"
rm_sig_msg:
	.byte	7
	.asciz	"No setup signature found...\n"

	/* Hole for the .compat record the builder writes. */
	.section ".compat", "a"
	.globl	rm_compat
rm_compat:
	.fill	0x20, 1, 0

	/* The kernel_version text; the builder writes the full string. */
	.section ".version", "a"
	.globl	rm_kernel_version, kernel_version
rm_kernel_version:
kernel_version:
#include "version.inc"
	.byte	0
	.org	RM_VERSION_SIZE
	.globl	kernel_version_end
kernel_version_end:

	.section ".data", "aw"
	.globl	rm_heap_ptr, rm_heap_end
	.balign	4
rm_heap_ptr:
	.long	rm_setup_end
rm_heap_end:
	.long	rm_setup_end
