/*
 * Instructions of the image's confidential-guest test flavour, as the
 * simulated platform (coco_sim.cpp) executes them.
 *
 * The #VC raisers build the frame the processor would push for a #VC taken
 * on the instruction below them (stack aligned down to 16, then SS, the old
 * RSP, RFLAGS, CS, RIP of the instruction, the exit code as the error code)
 * and jump to the handler of gate 29 of the loaded interrupt table. The
 * handler emulates the instruction, moves RIP past it and returns with IRETQ;
 * the instruction itself never runs.
 *
 * void coco_sim_vc_cpuid(uint64_t handler, uint32_t leaf, uint32_t subleaf,
 *                        uint32_t out[4])
 *   in:   RDI handler, ESI leaf, EDX sub-leaf, RCX out
 *   out:  out[] = EAX, EBX, ECX, EDX as the handler left them
 * uint8_t coco_sim_vc_in8(uint64_t handler, uint16_t port)
 *   in:   RDI handler, SI port;  out: AL (EAX zero-extended)
 * void coco_sim_vc_out8(uint64_t handler, uint8_t value, uint16_t port)
 * void coco_sim_vc_out16(uint64_t handler, uint16_t value, uint16_t port)
 *   in:   RDI handler, SI value, DX port
 *   clobbered (all four): RAX, RCX, RDX, R8-R11, flags; RBX is kept.
 *
 * coco_sim_tdcall_insn: TDCALL with the instruction's register contract.
 *   in:   every general register as the instruction sees it
 *   does: stores RAX ... R15 into an array indexed by the processor's
 *         register number (RSP and RBP slots unused), calls
 *         coco_sim_tdcall_execute(array), loads every register but RSP and
 *         RBP back from it
 *   out:  what the simulated module wrote; the stack and RBP as they were
 */
#include "standins/tdxmodule/tdcall_trampoline.inc"

        /* Frame of a #VC on \insn with exit code \code; R9 = handler. */
        .macro RAISE_VC code, insn
        movq    %rsp, %r11
        andq    $-16, %rsp
        movl    %ss, %r10d
        pushq   %r10
        pushq   %r11
        pushfq
        movl    %cs, %r10d
        pushq   %r10
        leaq    \insn(%rip), %r10
        pushq   %r10
        pushq   $\code
        jmp     *%r9
        .endm

        .text
        .globl  coco_sim_vc_cpuid
        .hidden coco_sim_vc_cpuid
        .type   coco_sim_vc_cpuid, @function
coco_sim_vc_cpuid:
        pushq   %rbx
        movq    %rcx, %r8
        movq    %rdi, %r9
        movl    %esi, %eax
        movl    %edx, %ecx
        RAISE_VC 0x72, 1f
1:      cpuid
        movl    %eax, 0(%r8)
        movl    %ebx, 4(%r8)
        movl    %ecx, 8(%r8)
        movl    %edx, 12(%r8)
        popq    %rbx
        ret
        .size   coco_sim_vc_cpuid, . - coco_sim_vc_cpuid

        .globl  coco_sim_vc_in8
        .hidden coco_sim_vc_in8
        .type   coco_sim_vc_in8, @function
coco_sim_vc_in8:
        movq    %rdi, %r9
        movzwl  %si, %edx
        xorl    %eax, %eax
        RAISE_VC 0x7b, 1f
1:      inb     %dx, %al
        movzbl  %al, %eax
        ret
        .size   coco_sim_vc_in8, . - coco_sim_vc_in8

        .globl  coco_sim_vc_out8
        .hidden coco_sim_vc_out8
        .type   coco_sim_vc_out8, @function
coco_sim_vc_out8:
        movq    %rdi, %r9
        movl    %esi, %eax
        movzwl  %dx, %edx
        RAISE_VC 0x7b, 1f
1:      outb    %al, %dx
        ret
        .size   coco_sim_vc_out8, . - coco_sim_vc_out8

        .globl  coco_sim_vc_out16
        .hidden coco_sim_vc_out16
        .type   coco_sim_vc_out16, @function
coco_sim_vc_out16:
        movq    %rdi, %r9
        movl    %esi, %eax
        movzwl  %dx, %edx
        RAISE_VC 0x7b, 1f
1:      outw    %ax, %dx
        ret
        .size   coco_sim_vc_out16, . - coco_sim_vc_out16

        .globl  coco_sim_tdcall_insn
        .hidden coco_sim_tdcall_insn
        TDCALL_TRAMPOLINE coco_sim_tdcall_insn, coco_sim_tdcall_execute

        .section .note.GNU-stack, "", @progbits
