/*
 * tdcall_sim_insn: what the TDCALL instruction does, for host tests.
 *
 * Called in place of the instruction by the host build of boot/coco/tdcall.S.
 *   in:   every general register as the instruction would see it.
 *   does: stores RAX ... R15 into an array indexed by the processor's
 *         register number (RSP and RBP slots unused), calls
 *         tdcall_sim_execute(array), then loads every register but RSP and
 *         RBP back from the array.
 *   out:  the registers the simulated module wrote; nothing else changes
 *         (the stack and RBP are as they were).
 */
#include "standins/tdxmodule/tdcall_trampoline.inc"

        .text
        .globl  tdcall_sim_insn
        TDCALL_TRAMPOLINE tdcall_sim_insn, tdcall_sim_execute@PLT

        .section .note.GNU-stack, "", @progbits
