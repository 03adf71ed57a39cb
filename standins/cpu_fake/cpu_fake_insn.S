/*
 * CPUID and RDMSR of the fake processor with the instructions' own register
 * contract, for assembly routines whose instruction macros become calls in
 * host tests (the routine's bytes stay what the image runs).
 *
 * coco_asm_cpuid
 *   in:   EAX = leaf, ECX = sub-leaf.
 *   out:  EAX, EBX, ECX, EDX = the fake's answer (upper halves zero).
 * coco_asm_rdmsr
 *   in:   ECX = register number.
 *   out:  EDX:EAX = its value (upper halves zero).
 * Both keep every other general register; flags and vector registers are
 * whatever the C++ fake leaves.
 */
    .text
    .code64

    .globl coco_asm_cpuid
    .hidden coco_asm_cpuid
    .type coco_asm_cpuid, @function
coco_asm_cpuid:
    pushq %rbp
    movq %rsp, %rbp
    pushq %rsi
    pushq %rdi
    pushq %r8
    pushq %r9
    pushq %r10
    pushq %r11
    subq $16, %rsp
    andq $-16, %rsp
    movl %eax, %edi
    movl %ecx, %esi
    movq %rsp, %rdx
    call cpu_fake_asm_cpuid
    movl 0(%rsp), %eax
    movl 4(%rsp), %ebx
    movl 8(%rsp), %ecx
    movl 12(%rsp), %edx
    leaq -48(%rbp), %rsp
    popq %r11
    popq %r10
    popq %r9
    popq %r8
    popq %rdi
    popq %rsi
    popq %rbp
    ret
    .size coco_asm_cpuid, . - coco_asm_cpuid

    .globl coco_asm_rdmsr
    .hidden coco_asm_rdmsr
    .type coco_asm_rdmsr, @function
coco_asm_rdmsr:
    pushq %rbp
    movq %rsp, %rbp
    pushq %rsi
    pushq %rdi
    pushq %r8
    pushq %r9
    pushq %r10
    pushq %r11
    pushq %rcx
    andq $-16, %rsp
    movl %ecx, %edi
    call cpu_fake_asm_rdmsr
    movq %rax, %rdx
    shrq $32, %rdx
    movl %eax, %eax
    leaq -56(%rbp), %rsp
    popq %rcx
    popq %r11
    popq %r10
    popq %r9
    popq %r8
    popq %rdi
    popq %rsi
    popq %rbp
    ret
    .size coco_asm_rdmsr, . - coco_asm_rdmsr

    .section .note.GNU-stack, "", @progbits
