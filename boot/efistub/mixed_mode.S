/*
 * Mixed mode: the 64-bit image started by 32-bit UEFI firmware. The 32-bit
 * entries save what the firmware's environment needs to be re-entered, pass
 * through the image's 32-bit entry into long mode, and every firmware call
 * afterwards drops back to the firmware's 32-bit mode through the thunk.
 *
 * Register contract
 *   pe_entry32 (the IA32 entry point of the .compat record)
 *     in:   32-bit protected mode under the firmware; cdecl stack:
 *           [ESP] return address, [ESP+4] image handle, [ESP+8] system table.
 *     out:  EAX = 0x80000003 (EFI_UNSUPPORTED) with EBX, ESI, EDI, EBP and
 *           ESP as received when the processor cannot run the kernel;
 *           otherwise never returns (firmware32_common_entry, no page).
 *   firmware32_common_entry
 *     in:   32-bit protected mode under the firmware, its stack in ESP;
 *           ECX = image handle, EDX = system table, ESI = boot-parameter page
 *           or 0.
 *     out:  never returns: saves the firmware's descriptor tables, selectors,
 *           stack pointer and the three words, clears firmware_native_64,
 *           turns paging off and jumps to entry_32bit with ESI unchanged and
 *           ESP at the top of the image's boot_stack.
 *   mixed_mode_long_entry
 *     in:   64-bit mode on the image's identity tables, reached from
 *           entry_32bit when firmware_native_64 is 0; interrupts off.
 *     out:  never returns: on the firmware's stack, efi_stub_entry(image
 *           handle, system table, page) when there is a page, otherwise
 *           pe_entry64(image handle, system table) with the UEFI x64
 *           convention's return slot and 32-byte spill space.
 *   thunk_to_firmware32 (System V: EDI = function, ESI, EDX, ECX, R8D, R9D
 *   and three stack words = the eight 32-bit arguments)
 *     in:   64-bit mode in mixed mode, RSP below 4 GiB, interrupts off.
 *     out:  RAX = the function's 32-bit result, zero-extended; interrupts
 *           off; DS, ES, SS as on entry, FS and GS null. RBX, RBP, R12-R15
 *           and RSP kept; every other register clobbered.
 *   thunk32_half (only from the 64-bit half, by far return)
 *     in:   compatibility mode, CS = the firmware's code selector; ESP = the
 *           thunk's frame; EBX = function, ESI = the firmware's data
 *           selector, EDI = where the 64-bit half continues.
 *     out:  far return to EDI with the image's 64-bit code selector, the
 *           result in the frame's first argument slot.
 *
 * Only run-time-relative addressing is used (RIP-relative, or call/pop in
 * 32-bit code): the image runs wherever the firmware loaded it.
 */

#include "boot/asm_offsets.h"       /* FW32_* */

#define SEL_CODE64            0x10    /* the image's 64-bit code descriptor (entry_32bit's table) */
#define MSR_EFER              0xc0000080
#define EFER_LME_BIT          8
#define CR0_PG_BIT            31
#define CR4_PAE               0x20
#define EFI_UNSUPPORTED_32    0x80000003

/* The thunk's frame at the bottom of the caller's stack. The argument slots
 * come first, so they are the callee's cdecl argument list; slot 0 carries
 * the result back. */
#define TF_ARGS               0x00    /* 8 x u32 */
#define TF_GDTR               0x20    /* the image's GDTR, 10 bytes as sgdt in 64-bit mode stores it */
#define TF_IDTR               0x30    /* the image's IDTR, same form */
#define TF_CR3                0x40    /* the image's identity tables */
#define TF_DS                 0x48
#define TF_ES                 0x4a
#define TF_SS                 0x4c
#define TF_SIZE               0x50

    .section .text.efi_mixed_mode, "ax"

    .code32
    .globl pe_entry32
    .type pe_entry32, @function
pe_entry32:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    call check_long_mode_cpu
    testl %eax, %eax
    jnz 1f
    movl 8(%ebp), %ecx
    movl 12(%ebp), %edx
    xorl %esi, %esi
    jmp firmware32_common_entry
1:  popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    movl $EFI_UNSUPPORTED_32, %eax
    ret
    .size pe_entry32, . - pe_entry32

    .globl firmware32_common_entry
    .type firmware32_common_entry, @function
firmware32_common_entry:
    cli
    cld
    call 1f
1:  popl %ebx
    leal (firmware32_context - 1b)(%ebx), %edi
    sgdt FW32_GDTR(%edi)
    sidt FW32_IDTR(%edi)
    movw %cs, FW32_CS(%edi)
    movw %ds, FW32_DS(%edi)
    movl %ecx, FW32_IMAGE_HANDLE(%edi)
    movl %edx, FW32_SYSTEM_TABLE(%edi)
    movl %esi, FW32_BOOT_PARAMS(%edi)
    movl %esp, (firmware32_stack - 1b)(%ebx)
    movb $0, (firmware_native_64 - 1b)(%ebx)

    /* The firmware identity-maps what it runs, so turning paging off here
     * (and for every later firmware call) keeps every address valid. */
    movl %cr0, %eax
    btrl $CR0_PG_BIT, %eax
    movl %eax, %cr0
    /* Without a page, entry_32bit finds its place with a call on the stack
     * it is given: the image's own (its bss is zero on both roads by now),
     * so nothing outside the image is written. */
    leal (boot_stack_top - 1b)(%ebx), %esp
    jmp entry_32bit
    .size firmware32_common_entry, . - firmware32_common_entry

    .code64
    .globl mixed_mode_long_entry
    .type mixed_mode_long_entry, @function
mixed_mode_long_entry:
    cli
    cld
    /* entry_32bit's stack lies in the bss, which the stub itself uses; the
     * firmware's stack is deep enough for the stub and its firmware calls. */
    movl firmware32_stack(%rip), %esp
    andq $-16, %rsp
    leaq firmware32_context(%rip), %rbx
    movl FW32_IMAGE_HANDLE(%rbx), %edi
    movl FW32_SYSTEM_TABLE(%rbx), %esi
    movl FW32_BOOT_PARAMS(%rbx), %edx
    testl %edx, %edx
    jz 1f
    call efi_stub_entry
    jmp 2f
1:  movq %rdi, %rcx
    movq %rsi, %rdx
    subq $32, %rsp
    call pe_entry64
2:  cli
    hlt
    jmp 2b
    .size mixed_mode_long_entry, . - mixed_mode_long_entry

    .globl thunk_to_firmware32
    .type thunk_to_firmware32, @function
thunk_to_firmware32:
    pushq %rbp
    movq %rsp, %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $TF_SIZE, %rsp
    andq $-16, %rsp

    movl %esi, (TF_ARGS + 0x00)(%rsp)
    movl %edx, (TF_ARGS + 0x04)(%rsp)
    movl %ecx, (TF_ARGS + 0x08)(%rsp)
    movl %r8d, (TF_ARGS + 0x0c)(%rsp)
    movl %r9d, (TF_ARGS + 0x10)(%rsp)
    movl 16(%rbp), %eax
    movl %eax, (TF_ARGS + 0x14)(%rsp)
    movl 24(%rbp), %eax
    movl %eax, (TF_ARGS + 0x18)(%rsp)
    movl 32(%rbp), %eax
    movl %eax, (TF_ARGS + 0x1c)(%rsp)

    sgdt TF_GDTR(%rsp)
    sidt TF_IDTR(%rsp)
    movq %cr3, %rax
    movq %rax, TF_CR3(%rsp)
    movw %ds, TF_DS(%rsp)
    movw %es, TF_ES(%rsp)
    movw %ss, TF_SS(%rsp)

    movl %edi, %ebx
    leaq firmware32_context(%rip), %rax
    lidt FW32_IDTR(%rax)
    lgdt FW32_GDTR(%rax)
    movzwl FW32_DS(%rax), %esi
    leaq 1f(%rip), %rdi
    movzwl FW32_CS(%rax), %ecx
    pushq %rcx
    leaq thunk32_half(%rip), %rcx
    pushq %rcx
    lretq

1:  /* The upper halves of the registers are not defined after the visit to
     * 32-bit mode; everything on this road lies below 4 GiB. */
    movl %esp, %esp
    movl %ebp, %ebp
    movw TF_DS(%rsp), %ds
    movw TF_ES(%rsp), %es
    movw TF_SS(%rsp), %ss
    xorl %eax, %eax
    movl %eax, %fs
    movl %eax, %gs
    movl TF_ARGS(%rsp), %eax

    leaq -40(%rbp), %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size thunk_to_firmware32, . - thunk_to_firmware32

    .code32
    .type thunk32_half, @function
thunk32_half:
    movl %esi, %ds
    movl %esi, %es
    movl %esi, %fs
    movl %esi, %gs
    movl %esi, %ss

    /* Leave long mode: flush the TLB, paging off, then EFER.LME off. */
    movl %cr3, %eax
    movl %eax, %cr3
    movl %cr0, %eax
    btrl $CR0_PG_BIT, %eax
    movl %eax, %cr0
    movl $MSR_EFER, %ecx
    rdmsr
    btrl $EFER_LME_BIT, %eax
    wrmsr

    call *%ebx

    /* The firmware may have turned interrupts on; the image has no gates. */
    cli
    movl %eax, TF_ARGS(%esp)
    lgdt TF_GDTR(%esp)
    lidt TF_IDTR(%esp)
    movl %cr4, %eax
    orl $CR4_PAE, %eax
    movl %eax, %cr4
    movl TF_CR3(%esp), %eax
    movl %eax, %cr3
    movl $MSR_EFER, %ecx
    rdmsr
    btsl $EFER_LME_BIT, %eax
    wrmsr
    xorl %eax, %eax
    lldt %ax
    movl %cr0, %eax
    btsl $CR0_PG_BIT, %eax
    movl %eax, %cr0
    pushl $SEL_CODE64
    pushl %edi
    lret
    .size thunk32_half, . - thunk32_half

    .section .note.GNU-stack, "", @progbits
