/*
 * Code the loaded modules call by name: the function-entry hook, the two
 * thunks and the voluntary scheduling point's static-call trampoline.
 *
 * __fentry__:               in: called at a module function's entry; keeps
 *                           every register, counts the call.
 * __x86_return_thunk:       in: jumped to instead of `ret`; returns to the
 *                           address on the stack, counts the call.
 * __x86_indirect_thunk_rax: in: called or jumped to with the target in RAX;
 *                           continues at RAX, counts the call.
 * __SCT__cond_resched:      in: called in place of the static call; jumps to
 *                           the target held in __SCK__cond_resched.
 *
 * With the code sites patched natively no module call reaches the first
 * three: mk_unpatched_calls stays 0 (the report checks it). Each count sits
 * between pushfq and popfq, so the caller's flags survive.
 */
	.text
	.globl __fentry__
	.type __fentry__, @function
__fentry__:
	pushfq
	incq mk_unpatched_calls(%rip)
	popfq
	ret
	.size __fentry__, .-__fentry__

	.globl __x86_return_thunk
	.type __x86_return_thunk, @function
__x86_return_thunk:
	pushfq
	incq mk_unpatched_calls(%rip)
	popfq
	ret
	.size __x86_return_thunk, .-__x86_return_thunk

	.globl __x86_indirect_thunk_rax
	.type __x86_indirect_thunk_rax, @function
__x86_indirect_thunk_rax:
	pushfq
	incq mk_unpatched_calls(%rip)
	popfq
	jmp *%rax
	.size __x86_indirect_thunk_rax, .-__x86_indirect_thunk_rax

	.globl __SCT__cond_resched
	.type __SCT__cond_resched, @function
__SCT__cond_resched:
	jmp *__SCK__cond_resched(%rip)
	.size __SCT__cond_resched, .-__SCT__cond_resched

	.bss
	.balign 8
	.globl mk_unpatched_calls
mk_unpatched_calls:
	.quad 0

	.section .note.GNU-stack,"",@progbits
