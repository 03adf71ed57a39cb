/*
 * rm_bios_call(intno, in, out): INT with a whole register image.
 * regparm(3): EAX = interrupt number, EDX = input block, ECX = output block.
 * The blocks are rm_bios_regs records (boot/setup/bios.h), laid out as the
 * pushes below leave the registers on the stack.
 */
#include "boot/asm_offsets.h"	/* RM_BIOS_REGS_SIZE, RM_BIOS_REGS_ECX */

	.code16
	.text
	.globl	rm_bios_call
	.type	rm_bios_call, @function
rm_bios_call:
	cmpb	%al, 3f
	je	1f
	movb	%al, 3f
	jmp	1f			/* refetch the patched instruction */
1:
	pushfl
	pushw	%fs
	pushw	%gs
	pushal

	subw	$RM_BIOS_REGS_SIZE, %sp
	movw	%dx, %si
	movw	%sp, %di
	movw	$(RM_BIOS_REGS_SIZE / 4), %cx
	rep	movsl

	popal
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl

	.byte	0xcd			/* int $imm8 */
3:	.byte	0

	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal

	cld
	movzwl	%sp, %esp
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es

	/* The caller's ECX (the output block) sits in its saved PUSHAD image. */
	movl	(RM_BIOS_REGS_SIZE + RM_BIOS_REGS_ECX)(%esp), %edi
	andl	%edi, %edi
	jz	4f
	movw	%sp, %si
	movw	$(RM_BIOS_REGS_SIZE / 4), %cx
	rep	movsl
4:	addw	$RM_BIOS_REGS_SIZE, %sp

	popal
	popw	%gs
	popw	%fs
	popfl
	retl
	.size	rm_bios_call, . - rm_bios_call
