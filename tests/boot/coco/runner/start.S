/*
 * Bare-metal runner for the 32-bit SEV routines: multiboot entry, the
 * instruction shims of coco_insn.inc backed by the runner's simulated
 * hypervisor, and helpers that enter the routines the way the processor or
 * entry_32bit would.
 *
 * Register contract:
 *   _start              entered by the multiboot loader in 32-bit protected
 *                       mode, paging off, EBX = multiboot info; never returns.
 *   coco_asm_*          as coco_insn.inc says; every other register kept.
 *                       They lie inside the relocatable blob and reach the
 *                       C++ side through absolute addresses, so a copy of
 *                       the blob at another address still finds them.
 *   runner_simulate_vc(handler, error_code, regs*)      cdecl
 *                       loads EAX..EDX from regs, builds the frame a #VC on
 *                       a CPUID instruction leaves (EFLAGS, CS, the
 *                       instruction's address, the error code) and jumps to
 *                       the handler; when the handler returns past the
 *                       CPUID, stores EAX..EDX back into regs and returns.
 *   runner_call_keeping(fn, out*)                        cdecl
 *                       calls fn with sentinels in EBX, ESI, EDI and EBP;
 *                       out[0] = EAX after the call, out[1] = 1 when all
 *                       four sentinels survived.
 */
    .section .multiboot, "a"
    .balign 4
    .long 0x1badb002
    .long 0x00000003
    .long -(0x1badb002 + 0x00000003)

    .text
    .code32
    .globl _start
_start:
    cli
    cld
    movl $runner_stack_top, %esp
    lgdt runner_gdt_desc
    ljmp $0x08, $1f
1:  movw $0x10, %cx
    movw %cx, %ds
    movw %cx, %es
    movw %cx, %fs
    movw %cx, %gs
    movw %cx, %ss
    pushl %ebx
    call runner_main
2:  cli
    hlt
    jmp 2b

    .globl runner_simulate_vc
runner_simulate_vc:
    pushl %ebx
    pushl %esi
    pushl %edi
    pushl %ebp
    movl %esp, saved_esp
    movl 20(%esp), %edi             /* handler */
    movl 24(%esp), %esi             /* error code */
    movl 28(%esp), %ebp             /* regs */
    movl %ebp, saved_regs
    movl 0(%ebp), %eax
    movl 4(%ebp), %ebx
    movl 8(%ebp), %ecx
    movl 12(%ebp), %edx
    pushfl
    pushl %cs
    pushl $vc_cpuid_insn
    pushl %esi
    jmp *%edi
vc_cpuid_insn:
    /* Never executed when the handler returns past it; if it does run, the
     * processor's own answers replace the simulated ones and the check
     * fails. */
    cpuid
    movl saved_regs, %ebp
    movl %eax, 0(%ebp)
    movl %ebx, 4(%ebp)
    movl %ecx, 8(%ebp)
    movl %edx, 12(%ebp)
    movl saved_esp, %esp
    popl %ebp
    popl %edi
    popl %esi
    popl %ebx
    ret

    .globl runner_call_keeping
runner_call_keeping:
    pushl %ebx
    pushl %esi
    pushl %edi
    pushl %ebp
    movl 20(%esp), %eax
    movl $0x5eb0b0b0, %ebx
    movl $0x5e51e51e, %esi
    movl $0x5ed1ed1e, %edi
    movl $0x5eb9b9b9, %ebp
    call *%eax
    movl 24(%esp), %ecx
    movl %eax, 0(%ecx)
    xorl %eax, %eax
    cmpl $0x5eb0b0b0, %ebx
    jne 1f
    cmpl $0x5e51e51e, %esi
    jne 1f
    cmpl $0x5ed1ed1e, %edi
    jne 1f
    cmpl $0x5eb9b9b9, %ebp
    jne 1f
    movl $1, %eax
1:  movl %eax, 4(%ecx)
    popl %ebp
    popl %edi
    popl %esi
    popl %ebx
    ret

/* ---- the shims, inside the blob ------------------------------------------ */
    .section .text.runner_shims, "ax"

    .globl coco_asm_cpuid
coco_asm_cpuid:
    pushl %esi
    pushl %edi
    pushl %ebp
    subl $16, %esp
    movl %esp, %esi
    pushl %esi
    pushl %ecx
    pushl %eax
    movl $runner_cpuid, %eax
    call *%eax
    addl $12, %esp
    movl 0(%esi), %eax
    movl 4(%esi), %ebx
    movl 8(%esi), %ecx
    movl 12(%esi), %edx
    addl $16, %esp
    popl %ebp
    popl %edi
    popl %esi
    ret

    .globl coco_asm_rdmsr
coco_asm_rdmsr:
    pushl %ecx
    pushl %ecx
    movl $runner_rdmsr, %eax
    call *%eax                      /* EDX:EAX */
    addl $4, %esp
    popl %ecx
    ret

    .globl coco_asm_wrmsr
coco_asm_wrmsr:
    pushl %eax
    pushl %ecx
    pushl %edx
    pushl %edx
    pushl %eax
    pushl %ecx
    movl $runner_wrmsr, %eax
    call *%eax
    addl $12, %esp
    popl %edx
    popl %ecx
    popl %eax
    ret

    .globl coco_asm_vmgexit
coco_asm_vmgexit:
    pushl %eax
    pushl %ecx
    pushl %edx
    movl $runner_vmgexit, %eax
    call *%eax
    popl %edx
    popl %ecx
    popl %eax
    ret

/* What the routines read and write besides their own data: in one page of
 * its own, so a page table can show the probe word elsewhere while the code
 * stays mapped as it is. */
    .section .data.runner_probe, "aw"
    .balign 4096
    .globl sev_status, c_bit_probe
sev_status:
    .quad 0
c_bit_probe:
    .quad 0
    .balign 4096

    .section .rodata
    .balign 8
runner_gdt:
    .quad 0
    .quad 0x00cf9a000000ffff        /* 0x08: 32-bit code */
    .quad 0x00cf92000000ffff        /* 0x10: data */
runner_gdt_end:
runner_gdt_desc:
    .word runner_gdt_end - runner_gdt - 1
    .long runner_gdt

    .section .bss
    .balign 16
saved_esp:
    .long 0
saved_regs:
    .long 0
    .space 16384
runner_stack_top:

    .section .note.GNU-stack, "", @progbits
