/*
 * The jump into 32-bit protected mode, and the far call to a loader hook.
 */
	.code16
	.text

/* rm_pm_switch(entry, boot_params linear): EAX = entry, EDX = page. */
	.globl	rm_pm_switch
	.type	rm_pm_switch, @function
rm_pm_switch:
	movl	%edx, %esi
	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx
	addl	%ebx, 2f		/* make the far jump's offset linear */
	jmp	1f			/* flush the patched instruction */
1:
	movw	$0x18, %cx		/* data selector */
	movw	$0x20, %di		/* task selector */

	movl	%cr0, %edx
	orb	$1, %dl			/* PE */
	movl	%edx, %cr0

	.byte	0x66, 0xea		/* ljmpl $0x10, $rm_pm32_entry */
2:	.long	rm_pm32_entry
	.word	0x10
	.size	rm_pm_switch, . - rm_pm_switch

/* rm_call_far(seg:off): a loader's real-mode hook, called with a 16-bit far call. */
	.globl	rm_call_far
	.type	rm_call_far, @function
rm_call_far:
	pushal
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	movl	%eax, rm_far_target
	lcallw	*rm_far_target
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popal
	retl
	.size	rm_call_far, . - rm_call_far

	.section ".data", "aw"
	.balign	4
rm_far_target:
	.long	0

/* Last bytes of the setup's code: the 32-bit tail. */
	.section ".text32", "ax"
	.code32
	.globl	rm_pm32_entry
	.type	rm_pm32_entry, @function
rm_pm32_entry:
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %fs
	movl	%ecx, %gs
	movl	%ecx, %ss
	addl	%ebx, %esp		/* the stack, now addressed linearly */

	ltr	%di

	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi

	lldt	%cx

	jmpl	*%eax
	.size	rm_pm32_entry, . - rm_pm32_entry
