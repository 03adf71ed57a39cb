/*
 * Entries of the paravirtual interrupt operations and the scheduler's
 * static-call trampoline.
 *
 * paravirt_irq_disable, paravirt_irq_enable:
 *   in: called from a paravirtual call site (module code); the stack may
 *   be aligned to 8 only. Preserve every general register and the flags
 *   they do not define: the sites clobber nothing. Each dispatches through
 *   ksim_pv_irq_ops[type] (C functions taking nothing).
 * ksim_direct_irq_disable, ksim_direct_irq_enable:
 *   the same contract; where the loader points a redirected site. They call
 *   ksim_irq_disable_direct / ksim_irq_enable_direct.
 * __SCT__preempt_schedule:
 *   in: called in place of the static call; jumps to the target held in
 *   __SCK__preempt_schedule (C calling convention of the target).
 */
	.macro SAVE_AND_CALL target:req, indirect=0
	push %rbp
	mov %rsp, %rbp
	push %rax
	push %rcx
	push %rdx
	push %rsi
	push %rdi
	push %r8
	push %r9
	push %r10
	push %r11
	and $-16, %rsp
	.if \indirect
	call *\target
	.else
	call \target
	.endif
	lea -72(%rbp), %rsp
	pop %r11
	pop %r10
	pop %r9
	pop %r8
	pop %rdi
	pop %rsi
	pop %rdx
	pop %rcx
	pop %rax
	pop %rbp
	ret
	.endm

	.text
	.globl paravirt_irq_disable
	.type paravirt_irq_disable, @function
paravirt_irq_disable:
	SAVE_AND_CALL ksim_pv_irq_ops(%rip), 1
	.size paravirt_irq_disable, .-paravirt_irq_disable

	.globl paravirt_irq_enable
	.type paravirt_irq_enable, @function
paravirt_irq_enable:
	SAVE_AND_CALL ksim_pv_irq_ops+8(%rip), 1
	.size paravirt_irq_enable, .-paravirt_irq_enable

	.globl ksim_direct_irq_disable
	.type ksim_direct_irq_disable, @function
ksim_direct_irq_disable:
	SAVE_AND_CALL ksim_irq_disable_direct
	.size ksim_direct_irq_disable, .-ksim_direct_irq_disable

	.globl ksim_direct_irq_enable
	.type ksim_direct_irq_enable, @function
ksim_direct_irq_enable:
	SAVE_AND_CALL ksim_irq_enable_direct
	.size ksim_direct_irq_enable, .-ksim_direct_irq_enable

	.globl __SCT__preempt_schedule
	.type __SCT__preempt_schedule, @function
__SCT__preempt_schedule:
	jmp *__SCK__preempt_schedule(%rip)
	.size __SCT__preempt_schedule, .-__SCT__preempt_schedule

	.section .note.GNU-stack,"",@progbits
