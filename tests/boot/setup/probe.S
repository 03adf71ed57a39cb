/*
 * A stand-in for the 32-bit entry: records the machine state the real-mode
 * setup hands over, dumps it with the page at ESI on COM1 as hex lines, and
 * leaves QEMU through isa-debug-exit (status 99).
 * Linked at 0x100000, where the loader puts the protected-mode part.
 */
	.code32
	.text
	.globl	_start
_start:
	movl	%eax, save + 0
	movl	%ebx, save + 4
	movl	%ecx, save + 8
	movl	%edx, save + 12
	movl	%esi, save + 16
	movl	%edi, save + 20
	movl	%ebp, save + 24
	movl	%esp, save + 28
	pushfl
	popl	save + 32
	movl	%cr0, %eax
	movl	%eax, save + 36
	movw	%cs, save + 40
	movw	%ds, save + 42
	movw	%es, save + 44
	movw	%fs, save + 46
	movw	%gs, save + 48
	movw	%ss, save + 50
	str	save + 52
	sldt	save + 54
	sgdt	save + 56
	sidt	save + 62

	movl	$msg_begin, %esi
	call	puts

	movl	$msg_regs, %esi
	call	puts
	movl	$save, %esi
	movl	$68, %ecx
	call	hexdump

	movl	$msg_page, %esi
	call	puts
	movl	save + 16, %esi
	movl	$4096, %ecx
	call	hexdump

	movl	$msg_gdt, %esi
	call	puts
	movl	save + 58, %esi
	movl	$40, %ecx
	call	hexdump

	movl	$msg_stack, %esi
	call	puts
	movl	save + 28, %esi
	movl	$16, %ecx
	call	hexdump

	movl	$msg_end, %esi
	call	puts

	movb	$0x31, %al
	outb	%al, $0xf4
1:	hlt
	jmp	1b

/* putc(AL) */
putc:
	pushl	%edx
	pushl	%eax
	movw	$0x3fd, %dx
2:	inb	%dx, %al
	testb	$0x20, %al
	jz	2b
	popl	%eax
	movw	$0x3f8, %dx
	outb	%al, %dx
	popl	%edx
	ret

/* puts(ESI) */
puts:
	lodsb
	testb	%al, %al
	jz	3f
	call	putc
	jmp	puts
3:	ret

/* hexdump(ESI, ECX bytes), then a line feed */
hexdump:
	jecxz	5f
4:	lodsb
	movb	%al, %ah
	shrb	$4, %al
	call	nibble
	movb	%ah, %al
	andb	$0xf, %al
	call	nibble
	loop	4b
5:	movb	$10, %al
	call	putc
	ret

nibble:
	addb	$'0', %al
	cmpb	$'9', %al
	jbe	6f
	addb	$('a' - '0' - 10), %al
6:	jmp	putc

	.data
msg_begin:	.asciz	"PROBE BEGIN\n"
msg_regs:	.asciz	"REGS "
msg_page:	.asciz	"PAGE "
msg_gdt:	.asciz	"GDT "
msg_stack:	.asciz	"STACK "
msg_end:	.asciz	"PROBE END\n"
	.balign	4
save:	.fill	68, 1, 0
