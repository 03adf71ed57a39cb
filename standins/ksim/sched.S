/*
 * The voluntary scheduling point's static-call trampoline.
 *
 * __SCT__cond_resched:
 *   in: called in place of the static call; jumps to the target held in
 *   __SCK__cond_resched (C calling convention of the target).
 */
	.text
	.globl __SCT__cond_resched
	.type __SCT__cond_resched, @function
__SCT__cond_resched:
	jmp *__SCK__cond_resched(%rip)
	.size __SCT__cond_resched, .-__SCT__cond_resched

	.section .note.GNU-stack,"",@progbits
