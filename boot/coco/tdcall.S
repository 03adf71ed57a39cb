/*
 * TDCALL: the guest's call into the TDX module.
 *
 * uint64_t tdcall_full(uint64_t leaf, tdx_module_args *args)
 *   in:   RDI = leaf, RSI = args (the record of tdx.h)
 *   does: RAX = leaf; RCX, RDX, R8-R15, RBX, RDI, RSI loaded from the record
 *         in its field order; TDCALL; all thirteen registers stored back into
 *         the record; then RCX, RDX, R8-R15, RBX and RDI cleared, so no value
 *         the hypervisor chose stays in a register.
 *   out:  RAX = TDCALL status.
 *   kept: RBX, RBP, RSP, R12-R15 (the caller's values come back).
 *   clobbered: RCX, RDX, RSI, RDI, R8-R11 (all but RSI zero on return).
 *
 * uint64_t tdcall_in(uint64_t leaf, const tdx_module_args *args)
 *   in:   RDI = leaf, RSI = args
 *   does: RAX = leaf; RCX, RDX, R8-R11 loaded from the record; TDCALL; the
 *         record is not written.
 *   out:  RAX = TDCALL status.
 *   clobbered: RCX, RDX, R8-R11 (what the module returns in them).
 *   Only for leaves whose outputs stay within those registers.
 *
 * Record offsets come from tdx_offsets.h, generated from the C++ record. In
 * host test builds the instruction is a call to a simulated TDX module that
 * keeps the instruction's register contract (standins/tdxmodule); so does
 * the image's confidential-guest test flavour (standins/coco_sim).
 */
#include "tdx_offsets.h"

#if defined(BOOT_HOSTED)
#define TDCALL call tdcall_sim_insn@PLT
#elif defined(COCO_SIM)
/* The image's confidential-guest test flavour: its simulated TDX module
 * (standins/coco_sim), with the instruction's register contract. */
#define TDCALL call coco_sim_tdcall_insn
#else
#define TDCALL .byte 0x66, 0x0f, 0x01, 0xcc
#endif

        .text
        .globl  tdcall_full
        .type   tdcall_full, @function
#if !defined(BOOT_HOSTED)
        .hidden tdcall_full
#endif
tdcall_full:
        pushq   %rbx
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        pushq   %rsi                    /* the record, for the write-back */

        movq    %rdi, %rax
        movq    TDX_ARGS_rcx(%rsi), %rcx
        movq    TDX_ARGS_rdx(%rsi), %rdx
        movq    TDX_ARGS_r8(%rsi), %r8
        movq    TDX_ARGS_r9(%rsi), %r9
        movq    TDX_ARGS_r10(%rsi), %r10
        movq    TDX_ARGS_r11(%rsi), %r11
        movq    TDX_ARGS_r12(%rsi), %r12
        movq    TDX_ARGS_r13(%rsi), %r13
        movq    TDX_ARGS_r14(%rsi), %r14
        movq    TDX_ARGS_r15(%rsi), %r15
        movq    TDX_ARGS_rbx(%rsi), %rbx
        movq    TDX_ARGS_rdi(%rsi), %rdi
        movq    TDX_ARGS_rsi(%rsi), %rsi        /* last: it held the record */

        TDCALL

        xchgq   %rsi, (%rsp)            /* RSI = record, stack = returned RSI */
        movq    %rcx, TDX_ARGS_rcx(%rsi)
        movq    %rdx, TDX_ARGS_rdx(%rsi)
        movq    %r8, TDX_ARGS_r8(%rsi)
        movq    %r9, TDX_ARGS_r9(%rsi)
        movq    %r10, TDX_ARGS_r10(%rsi)
        movq    %r11, TDX_ARGS_r11(%rsi)
        movq    %r12, TDX_ARGS_r12(%rsi)
        movq    %r13, TDX_ARGS_r13(%rsi)
        movq    %r14, TDX_ARGS_r14(%rsi)
        movq    %r15, TDX_ARGS_r15(%rsi)
        movq    %rbx, TDX_ARGS_rbx(%rsi)
        movq    %rdi, TDX_ARGS_rdi(%rsi)
        popq    TDX_ARGS_rsi(%rsi)

        xorl    %ecx, %ecx
        xorl    %edx, %edx
        xorl    %r8d, %r8d
        xorl    %r9d, %r9d
        xorl    %r10d, %r10d
        xorl    %r11d, %r11d
        xorl    %r12d, %r12d
        xorl    %r13d, %r13d
        xorl    %r14d, %r14d
        xorl    %r15d, %r15d
        xorl    %ebx, %ebx
        xorl    %edi, %edi

        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbx
        ret
        .size   tdcall_full, . - tdcall_full

        .globl  tdcall_in
        .type   tdcall_in, @function
#if !defined(BOOT_HOSTED)
        .hidden tdcall_in
#endif
tdcall_in:
        movq    %rdi, %rax
        movq    TDX_ARGS_rcx(%rsi), %rcx
        movq    TDX_ARGS_rdx(%rsi), %rdx
        movq    TDX_ARGS_r8(%rsi), %r8
        movq    TDX_ARGS_r9(%rsi), %r9
        movq    TDX_ARGS_r10(%rsi), %r10
        movq    TDX_ARGS_r11(%rsi), %r11

        TDCALL

        ret
        .size   tdcall_in, . - tdcall_in

        .section .note.GNU-stack, "", @progbits
