/*
 * Real-mode road of the test loader: a trampoline copied to 0x7000 that
 * leaves protected mode, restores the real-mode interrupt table and enters
 * the image's real-mode setup at segment+0x20:0000 with the segments and
 * stack a scenario asks for. It also carries the loader's realmode_swtch
 * hook, which reports on COM1 that it ran.
 *
 * The parameter block (rm_tramp_params) is patched after the copy:
 *   +0 setup segment, +2 SS, +4 SP, +6 flags (bit 0: A20 off first)
 */
	.set	BASE, 0x7000
#define REL(x) (BASE + (x) - rm_tramp_start)

	.section .rodata.rmtramp, "a"
	.globl	rm_tramp_start, rm_tramp_end, rm_tramp_params, rm_tramp_hook
	.code32
rm_tramp_start:
	cli
	lgdt	REL(tgdt_desc)
	ljmp	$0x08, $REL(pm16)

	.code16
pm16:
	movw	$0x10, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %fs
	movw	%ax, %gs
	movw	%ax, %ss
	movl	%cr0, %eax
	andl	$~1, %eax
	movl	%eax, %cr0
	ljmp	$0, $REL(real)

real:
	xorw	%ax, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %ss
	movw	$BASE - 0x10, %sp
	lidt	REL(rivt)

	testw	$1, REL(p_flags)
	jz	1f
	inb	$0x92, %al
	andb	$~0x03, %al
	outb	%al, $0x92
1:
	/* Report the A20 state: does 0xffff:0x610 alias 0:0x600? */
	movw	$0xffff, %ax
	movw	%ax, %fs
	movw	$0x1234, 0x600
	movw	%fs:0x610, %bx
	movw	$0x4321, 0x600
	movw	%fs:0x610, %cx
	movw	$REL(msg_a20on), %si
	cmpw	$0x1234, %bx
	jne	2f
	cmpw	$0x4321, %cx
	jne	2f
	movw	$REL(msg_a20off), %si
2:	call	puts16

	movw	REL(p_seg), %ax
	movw	REL(p_ss), %bx
	movw	REL(p_sp), %cx
	movw	%bx, %ss
	movw	%cx, %sp
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %fs
	movw	%ax, %gs
	addw	$0x20, %ax
	pushw	%ax
	pushw	$0
	lretw

/* The loader's realmode_swtch hook: owns disabling interrupts and NMI. */
rm_tramp_hook:
	cli
	pushw	%ax
	pushw	%si
	pushw	%ds
	xorw	%ax, %ax
	movw	%ax, %ds
	movb	$0x80, %al
	outb	%al, $0x70
	movw	$REL(msg_hook), %si
	call	puts16
	popw	%ds
	popw	%si
	popw	%ax
	lretw

/* puts16: DS:SI text to COM1 */
puts16:
	pushw	%ax
	pushw	%dx
3:	lodsb
	testb	%al, %al
	jz	5f
	movb	%al, %ah
	movw	$0x3fd, %dx
4:	inb	%dx, %al
	testb	$0x20, %al
	jz	4b
	movb	%ah, %al
	movw	$0x3f8, %dx
	outb	%al, %dx
	jmp	3b
5:	popw	%dx
	popw	%ax
	ret

	.balign	8
tgdt:
	.quad	0
	.quad	0x00009a000000ffff	/* 0x08: 16-bit code, base 0 */
	.quad	0x000092000000ffff	/* 0x10: 16-bit data, base 0 */
tgdt_desc:
	.word	tgdt_desc - tgdt - 1
	.long	REL(tgdt)
rivt:
	.word	0x3ff
	.long	0
rm_tramp_params:
p_seg:	.word	0
p_ss:	.word	0
p_sp:	.word	0
p_flags: .word	0
msg_a20on:	.asciz	"TL a20=on\r\n"
msg_a20off:	.asciz	"TL a20=off\r\n"
msg_hook:	.asciz	"TL hook ran\r\n"
rm_tramp_end:
