/*
 * The 32-bit SEV routines of entry_32bit: the 32-bit interrupt table with its
 * #VC gate, the #VC handler that answers CPUID through the hypervisor's MSR
 * protocol, and the 32-bit proof that new page tables map the image
 * encrypted.
 *
 * All run in 32-bit protected mode wherever the image was loaded: addresses
 * of the image's own data are taken relative to a call/pop anchor, never
 * absolute. Callers in entry_32bit save ESI, EDI and EBP around the calls
 * anyway; the routines below keep them too.
 *
 * idt32_write_gate
 *   in:   EAX = handler address, EDX = table address, ECX = vector.
 *   out:  the gate written (32-bit interrupt gate, selector 0x08).
 *   uses: EAX, EDX; EBX, ECX, ESI, EDI, EBP kept.
 *
 * idt32_install
 *   in:   a stack; no arguments.
 *   out:  gate 29 of idt32_table names vc32_handler, the descriptor's base
 *         is the table's run-time address, the table is loaded (LIDT).
 *   uses: EAX, ECX, EDX; EBX, ESI, EDI, EBP kept.
 *
 * vc32_cpuid_request
 *   in:   EAX = register index (0 EAX, 1 EBX, 2 ECX, 3 EDX), EDX = function.
 *   out:  EAX = 0 and EDX = the register's value, or EAX = -1.
 *   uses: EAX, ECX, EDX; others kept.
 *
 * vc32_handler
 *   in:   a #VC exception frame (error code = SEV exit code, then EIP, CS,
 *         EFLAGS); EAX..EDX hold the guest's values.
 *   out:  for CPUID: EAX..EDX hold the hypervisor's answers, every other
 *         register is kept, and the return goes past the CPUID instruction.
 *         Anything else ends in a termination request that never returns.
 *
 * c_bit_check32
 *   in:   a stack; the new tables in CR3, CR4.PAE and EFER.LME set, paging
 *         off.
 *   out:  returns with CR0 as before when the new tables map c_bit_probe as
 *         the flat view does (or when no encryption bit is in use); halts
 *         for ever otherwise, with paging left on.
 *   uses: EAX, ECX, EDX; EBX, ESI, EDI, EBP kept.
 */
#include "boot/coco/coco_insn.inc"
#include "boot/coco/sev_asm.h"

    .section .text.sev_32, "ax"
    .code32

    .globl idt32_write_gate
    .hidden idt32_write_gate
    .type idt32_write_gate, @function
idt32_write_gate:
    leal (%edx,%ecx,8), %edx
    pushl %eax
    andl $0x0000ffff, %eax
    orl $(IDT32_GATE_SELECTOR << 16), %eax
    movl %eax, 0(%edx)
    popl %eax
    andl $0xffff0000, %eax
    orl $IDT32_GATE_TYPE, %eax
    movl %eax, 4(%edx)
    ret
    .size idt32_write_gate, . - idt32_write_gate

    .globl idt32_install
    .hidden idt32_install
    .type idt32_install, @function
idt32_install:
    pushl %ebx
    call 1f
1:  popl %ebx
    leal (vc32_handler - 1b)(%ebx), %eax
    leal (idt32_table - 1b)(%ebx), %edx
    movl $X86_TRAP_VC, %ecx
    call idt32_write_gate
    leal (idt32_table - 1b)(%ebx), %eax
    leal (idt32_desc - 1b)(%ebx), %edx
    movl %eax, 2(%edx)
    lidt (%edx)
    popl %ebx
    ret
    .size idt32_install, . - idt32_install

    .globl vc32_cpuid_request
    .hidden vc32_cpuid_request
    .type vc32_cpuid_request, @function
vc32_cpuid_request:
    shll $GHCB_MSR_CPUID_REG_SHIFT, %eax
    orl $GHCB_MSR_CPUID_REQ, %eax
    movl $MSR_AMD64_SEV_ES_GHCB, %ecx
    COCO_WRMSR
    COCO_VMGEXIT
    COCO_RDMSR
    /* An answer has bits 29:12 clear and the response code in 11:0. */
    andl $0x3fffffff, %eax
    cmpl $GHCB_MSR_CPUID_RESP, %eax
    jne 1f
    xorl %eax, %eax
    ret
1:  movl $-1, %eax
    ret
    .size vc32_cpuid_request, . - vc32_cpuid_request

/* Frame offsets inside vc32_handler, after its six pushes. */
#define VC_EDX      8
#define VC_EAX      20
#define VC_ERROR    24
#define VC_EIP      28

    .globl vc32_handler
    .hidden vc32_handler
    .type vc32_handler, @function
vc32_handler:
    pushl %eax
    pushl %ebx
    pushl %ecx
    pushl %edx
    pushl %esi
    pushl %edi

    cmpl $SVM_EXIT_CPUID, VC_ERROR(%esp)
    jne .Lvc_terminate

    /* EAX, EBX, ECX, EDX in turn, each answer over its saved register (the
     * saved EAX..EDX lie at descending addresses). The sub-leaf in ECX has
     * no field in this protocol. */
    movl VC_EAX(%esp), %esi
    xorl %edi, %edi
.Lvc_next:
    movl %edi, %eax
    movl %esi, %edx
    call vc32_cpuid_request
    testl %eax, %eax
    jnz .Lvc_terminate
    movl %edi, %eax
    negl %eax
    movl %edx, VC_EAX(%esp,%eax,4)
    incl %edi
    cmpl $4, %edi
    jb .Lvc_next

    /* The answers that decide whether this is an SEV guest at all must not
     * be faked by the hypervisor into something the guest cannot be. */
    cmpl $CPUID_EXT_MAX, %esi
    jne 1f
    cmpl $CPUID_AMD_MEM_ENCRYPT, VC_EAX(%esp)
    jb .Lvc_terminate
1:  cmpl $CPUID_AMD_MEM_ENCRYPT, %esi
    jne 2f
    testl $CPUID_AMD_MEM_ENCRYPT_SEV, VC_EAX(%esp)
    jz .Lvc_terminate
2:
    popl %edi
    popl %esi
    popl %edx
    popl %ecx
    popl %ebx
    popl %eax
    addl $4, %esp                       /* the error code */
    addl $CPUID_INSN_LEN, (%esp)
    iret

.Lvc_terminate:
    movl $MSR_AMD64_SEV_ES_GHCB, %ecx
3:  movl $GHCB_MSR_TERM_REQ, %eax       /* reason set 0, code 0 */
    xorl %edx, %edx
    COCO_WRMSR
    COCO_VMGEXIT
    hlt
    jmp 3b
    .size vc32_handler, . - vc32_handler

    .globl c_bit_check32
    .hidden c_bit_check32
    .type c_bit_check32, @function
c_bit_check32:
    pushl %ebx
    pushl %esi
    call 1f
1:  popl %ebx
    cmpl $0, (sev_status - 1b)(%ebx)
    je .Lcheck_done

2:  rdrand %eax
    jnc 2b
3:  rdrand %edx
    jnc 3b
    movl %eax, (c_bit_probe - 1b)(%ebx)
    movl %edx, (c_bit_probe + 4 - 1b)(%ebx)

    /* Paging on: from here the caller's new tables translate. */
    movl %cr0, %esi
    movl $CR0_C_BIT_CHECK, %ecx
    movl %ecx, %cr0
    cmpl %eax, (c_bit_probe - 1b)(%ebx)
    jne .Lcheck_failed
    cmpl %edx, (c_bit_probe + 4 - 1b)(%ebx)
    jne .Lcheck_failed
    movl %esi, %cr0

.Lcheck_done:
    popl %esi
    popl %ebx
    ret

    /* The new tables map the image without the encryption bit: nothing
     * read through them can be trusted, so stop without a word. */
.Lcheck_failed:
    hlt
    jmp .Lcheck_failed
    .size c_bit_check32, . - c_bit_check32

/* Written before the image copies itself, by code that runs before the
 * copy: initialised data (the link checks it). */
    .section .data.idt32, "aw"
    .balign 8
    .globl idt32_table
    .hidden idt32_table
idt32_table:
    .fill IDT32_GATE_COUNT, 8, 0
    .size idt32_table, . - idt32_table
    .balign 2
    .globl idt32_desc
    .hidden idt32_desc
idt32_desc:
    .word IDT32_GATE_COUNT * 8 - 1
    .long 0
    .size idt32_desc, . - idt32_desc

    .section .note.GNU-stack, "", @progbits
