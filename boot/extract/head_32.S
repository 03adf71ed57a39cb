/*
 * entry_32bit: the 32-bit protected-mode entry of the image, at _head.
 *
 * Register contract
 *   in:   32-bit protected mode, flat 4 GiB code and data segments, paging
 *         off, interrupts in any state, no usable stack;
 *         ESI = address of the boot_params page.
 *   out:  never returns. Continues in 64-bit mode at entry_64bit (_head +
 *         0x200) with RSI = the page, on identity tables for [0, 4 GiB) that
 *         it built in the relocation target's boot_pgtable_area; or, when
 *         firmware_native_64 is not 1, at mixed_mode_long_entry.
 *         On the mixed-mode roads (firmware_native_64 = 0: the stub's 32-bit
 *         firmware entries) ESI may be 0 (no page; the caller's stack, the
 *         image's boot_stack on those roads, is then used for the call/pop),
 *         nothing is read from a page and the tables are built in the running
 *         image's own boot_pgtable_area.
 *   uses: EBP = _head, ESI = page, EDI = relocation target throughout.
 *         The calls it makes keep ESI, EDI and EBP (saved around them anyway,
 *         since they belong to other subsystems).
 *   A processor that cannot run the kernel halts here for ever, silently:
 *   there is no console yet.
 *
 * check_long_mode_cpu (in .text, above the payload: the stub's IA32 entry
 * calls it too)
 *   in:   32-bit code with a usable stack; no arguments.
 *   out:  EAX = 0 when the processor can run the kernel, 1 when not.
 *         EFLAGS saved and restored; EBX, ECX, EDX, EDI clobbered; ESI and
 *         EBP kept.
 *
 * Only _head-relative addressing is used (sym - entry_32bit, resolved
 * PC-relatively by the linker): the image is linked at 0 and runs wherever it
 * was loaded, without fix-ups.
 */

#include "boot/asm_offsets.h"       /* BP_SCRATCH, BP_KERNEL_ALIGNMENT, BP_INIT_SIZE */
#include "boot/kernel_layout.h"     /* KERNEL_PHYS_BASE */

#define SEL_CODE32            0x08
#define SEL_CODE64            0x10
#define SEL_DATA              0x18
#define SEL_TSS               0x20

#define PTE_TABLE             0x7     /* present, writable, user */
#define PTE_LARGE             0x183   /* present, writable, 2 MiB page, global */
#define MSR_EFER              0xc0000080
#define EFER_LME_BIT          8
#define CR4_PAE               0x20
#define CR0_LONG_MODE_ON      0x80050033

/* Offset of a symbol from _head, as an operand relative to the running image. */
#define HEAD_OFF(sym)         ((sym) - entry_32bit)

    .section .head.text.entry32, "ax"
    .code32
    .globl entry_32bit
    .type entry_32bit, @function
entry_32bit:
    cld
    cli

    /* One-word stack in the page's scratch field to learn where we run.
     * The IA32 PE entry has no page (ESI = 0) but was called with the
     * firmware's stack, which then serves instead. */
    testl %esi, %esi
    jz 0f
    leal (BP_SCRATCH + 4)(%esi), %esp
0:  call 1f
1:  popl %ebp
    subl $(1b - entry_32bit), %ebp

    /* The null descriptor doubles as the table pointer: base = its own address. */
    leal HEAD_OFF(boot_gdt)(%ebp), %eax
    movl %eax, 2(%eax)
    lgdt (%eax)
    movl $SEL_DATA, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %fs
    movl %eax, %gs
    movl %eax, %ss
    leal HEAD_OFF(boot_stack_top)(%ebp), %esp
    pushl $SEL_CODE32
    leal HEAD_OFF(2f)(%ebp), %eax
    pushl %eax
    lret
2:
    /* The #VC gate first, so CPUID works in an SEV-ES guest. */
    pushl %esi
    pushl %ebp
    call idt32_install
    popl %ebp
    popl %esi

    pushl %esi
    pushl %ebp
    call check_long_mode_cpu
    popl %ebp
    popl %esi
    testl %eax, %eax
    jnz .Lno_long_mode

    /* On the mixed-mode roads nothing is relocated and the page (if any)
     * does not describe a window the image may use: the tables go into the
     * running image's own boot_pgtable_area, which stays intact until the
     * kernel proper is entered. */
    movl %ebp, %edi
    cmpb $1, HEAD_OFF(firmware_native_64)(%ebp)
    jne .Lhave_target

    /* output = max(align_up(_head, kernel_alignment), 16 MiB); mask
     * arithmetic, so an alignment of 0 cannot fault. */
    movl BP_KERNEL_ALIGNMENT(%esi), %eax
    leal -1(%eax), %edx
    negl %eax
    leal (%ebp,%edx), %edi
    andl %eax, %edi
    cmpl $KERNEL_PHYS_BASE, %edi
    jae 3f
    movl $KERNEL_PHYS_BASE, %edi
3:  /* target = output + init_size - image span: the copy ends at the window's end. */
    addl BP_INIT_SIZE(%esi), %edi
    subl $HEAD_OFF(image_end), %edi
.Lhave_target:

    movl %cr4, %eax
    orl $CR4_PAE, %eax
    movl %eax, %cr4

    /* Encryption bit: mask for the high half of every entry. */
    pushl %esi
    pushl %edi
    pushl %ebp
    call read_c_bit_position
    popl %ebp
    popl %edi
    popl %esi
    xorl %ebx, %ebx
    testl %eax, %eax
    jz 4f
    leal -32(%eax), %ecx
    movl $1, %ebx
    shll %cl, %ebx
    movl $1, HEAD_OFF(sev_status)(%ebp)
4:
    /* Startup identity tables in the target's boot_pgtable_area: top level,
     * one table of four entries, four tables of 512 2 MiB pages. */
    pushl %edi
    leal HEAD_OFF(boot_pgtable_area)(%edi), %edx
    movl %edx, %edi
    xorl %eax, %eax
    movl $(6 * 4096 / 4), %ecx
    rep stosl

    leal (0x1000 + PTE_TABLE)(%edx), %eax
    movl %eax, 0(%edx)
    movl %ebx, 4(%edx)

    leal (0x2000 + PTE_TABLE)(%edx), %eax
    leal 0x1000(%edx), %edi
    movl $4, %ecx
5:  movl %eax, 0(%edi)
    movl %ebx, 4(%edi)
    addl $0x1000, %eax
    addl $8, %edi
    decl %ecx
    jnz 5b

    leal 0x2000(%edx), %edi
    movl $PTE_LARGE, %eax
    movl $2048, %ecx
6:  movl %eax, 0(%edi)
    movl %ebx, 4(%edi)
    addl $0x200000, %eax
    addl $8, %edi
    decl %ecx
    jnz 6b
    popl %edi

    movl %edx, %cr3

    movl $MSR_EFER, %ecx
    rdmsr
    btsl $EFER_LME_BIT, %eax
    wrmsr

    xorl %eax, %eax
    lldt %ax
    movl $SEL_TSS, %eax
    ltr %ax

    pushl %esi
    pushl %edi
    pushl %ebp
    call c_bit_check32
    popl %ebp
    popl %edi
    popl %esi

    leal 0x200(%ebp), %eax                  /* entry_64bit */
    cmpb $1, HEAD_OFF(firmware_native_64)(%ebp)
    je 7f
    leal HEAD_OFF(mixed_mode_long_entry)(%ebp), %eax
7:  pushl $SEL_CODE64
    pushl %eax
    movl $CR0_LONG_MODE_ON, %eax
    movl %eax, %cr0
    lret

.Lno_long_mode:
    hlt
    jmp .Lno_long_mode
    .size entry_32bit, . - entry_32bit


    .section .text.check_long_mode_cpu, "ax"
    .code32
    .globl check_long_mode_cpu
    .type check_long_mode_cpu, @function
check_long_mode_cpu:
    pushfl
    pushl $0
    popfl

    xorl %eax, %eax
    cpuid
    cmpl $1, %eax
    jb .Lcpu_fail

    /* "GenuineIntel": some firmware switches execute-disable off in
     * IA32_MISC_ENABLE (bit 34) on family 6 model 0xd and later parts. */
    cmpl $0x756e6547, %ebx
    jne .Lcpu_features
    cmpl $0x49656e69, %edx
    jne .Lcpu_features
    cmpl $0x6c65746e, %ecx
    jne .Lcpu_features
    movl $1, %eax
    cpuid
    movl %eax, %ebx
    andl $0x0ff00f00, %ebx
    shrl $8, %ebx                           /* family, extended family */
    movl %eax, %edi
    andl $0x000f00f0, %edi
    shrl $4, %edi                           /* model, extended model */
    cmpl $6, %ebx
    ja 1f
    jb .Lcpu_features
    cmpl $0xd, %edi
    jb .Lcpu_features
1:  movl $0x1a0, %ecx
    rdmsr
    btrl $2, %edx
    jnc .Lcpu_features
    wrmsr

.Lcpu_features:
    /* x87, MSR, PAE, CMPXCHG8B, CMOV, FXSR, SSE, SSE2 */
    movl $1, %eax
    cpuid
    andl $0x07008161, %edx
    cmpl $0x07008161, %edx
    jne .Lcpu_fail

    movl $0x80000000, %eax
    cpuid
    cmpl $0x80000001, %eax
    jb .Lcpu_fail
    movl $0x80000001, %eax
    cpuid
    btl $29, %edx                           /* long mode */
    jnc .Lcpu_fail

    xorl %eax, %eax
    popfl
    ret
.Lcpu_fail:
    movl $1, %eax
    popfl
    ret
    .size check_long_mode_cpu, . - check_long_mode_cpu

    .section .note.GNU-stack, "", @progbits
