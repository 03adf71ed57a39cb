/*
 * Code-site targets of module code, for modules whose sites are left as
 * built: each counts its calls (tests prove that patched sites never get
 * here) and then does what the patched site would do.
 *
 * __fentry__:               in: called at a function's entry, before its
 *                           prologue; clobbers flags only.
 * __x86_return_thunk:       in: jumped to in place of a return; returns.
 * __x86_indirect_thunk_rax: in: called or jumped to with the target in rax;
 *                           continues at *rax; clobbers flags only.
 */
	.text
	.globl __fentry__
	.type __fentry__, @function
__fentry__:
	lock incq ksim_fentry_calls(%rip)
	ret
	.size __fentry__, .-__fentry__

	.globl __x86_return_thunk
	.type __x86_return_thunk, @function
__x86_return_thunk:
	lock incq ksim_return_thunk_calls(%rip)
	ret
	.size __x86_return_thunk, .-__x86_return_thunk

	.globl __x86_indirect_thunk_rax
	.type __x86_indirect_thunk_rax, @function
__x86_indirect_thunk_rax:
	lock incq ksim_indirect_thunk_calls(%rip)
	jmp *%rax
	.size __x86_indirect_thunk_rax, .-__x86_indirect_thunk_rax

	.data
	.balign 8
	.globl ksim_fentry_calls, ksim_return_thunk_calls, ksim_indirect_thunk_calls
ksim_fentry_calls:		.quad 0
ksim_return_thunk_calls:	.quad 0
ksim_indirect_thunk_calls:	.quad 0

	.section .note.GNU-stack,"",@progbits
