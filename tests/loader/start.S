/*
 * Test boot loader: multiboot-1 entry and the two hand-offs.
 *
 * Register contract:
 *   _start            entered by the multiboot loader in 32-bit protected mode,
 *                     paging off, EAX = 0x2badb002, EBX = multiboot info.
 *   handoff32(entry, page)          never returns; jumps to entry with ESI = page,
 *                                   flat 4 GiB code (0x08) and data (0x10), paging off.
 *   handoff64(entry, page, top, la57) never returns; enables PAE (and LA57 when
 *                                   la57 is non-zero) + long mode on the
 *                                   given tables and jumps to entry in 64-bit mode
 *                                   with RSI = page (upper halves of RSI/RAX zero).
 * Both are cdecl: arguments on the stack.
 */
    .section .multiboot, "a"
    .balign 4
mb_header:
    .long 0x1badb002                /* magic */
    .long 0x00000003                /* page-align modules, want memory info */
    .long -(0x1badb002 + 0x00000003)

    .text
    .code32
    .globl _start
_start:
    cli
    cld
    movl $ldr_stack_top, %esp
    lgdt ldr_gdt_desc
    ljmp $0x08, $1f
1:  movw $0x10, %cx
    movw %cx, %ds
    movw %cx, %es
    movw %cx, %fs
    movw %cx, %gs
    movw %cx, %ss
    pushl %ebx
    pushl %eax
    call ldr_main
2:  hlt
    jmp 2b

    .globl handoff32
handoff32:
    movl 4(%esp), %eax
    movl 8(%esp), %esi
    xorl %ebx, %ebx
    xorl %ebp, %ebp
    xorl %edi, %edi
    jmp *%eax

    .globl handoff64
handoff64:
    movl 4(%esp), %edi              /* entry */
    movl 8(%esp), %esi              /* page */
    movl 12(%esp), %eax             /* top-level table */
    movl %eax, %cr3
    movl %cr4, %eax
    orl $0x20, %eax                 /* PAE */
    cmpl $0, 16(%esp)
    je 4f
    orl $0x1000, %eax               /* LA57: the tables have five levels */
4:  movl %eax, %cr4
    movl $0xc0000080, %ecx
    rdmsr
    orl $0x100, %eax                /* EFER.LME */
    wrmsr
    movl %cr0, %eax
    orl $0x80000001, %eax           /* PG | PE */
    movl %eax, %cr0
    ljmp $0x18, $3f
    .code64
3:  movl %esi, %esi                 /* zero-extend: upper halves are undefined after the switch */
    movl %edi, %eax
    xorl %ebx, %ebx
    xorl %ebp, %ebp
    xorl %edi, %edi
    jmp *%rax
    .code32

    /* pae_window_on(pdpt): legacy PAE paging on the given table (the
     * caller maps itself identically); pae_window_off(): paging off again. */
    .globl pae_window_on
pae_window_on:
    movl 4(%esp), %eax
    movl %eax, %cr3
    movl %cr4, %eax
    orl $0x20, %eax
    movl %eax, %cr4
    movl %cr0, %eax
    orl $0x80000000, %eax
    movl %eax, %cr0
    ret

    .globl pae_window_off
pae_window_off:
    movl %cr0, %eax
    andl $0x7fffffff, %eax
    movl %eax, %cr0
    movl %cr4, %eax
    andl $~0x20, %eax
    movl %eax, %cr4
    ret

    .section .rodata
    .balign 8
ldr_gdt:
    .quad 0
    .quad 0x00cf9a000000ffff        /* 0x08: 32-bit code */
    .quad 0x00cf92000000ffff        /* 0x10: data */
    .quad 0x00af9a000000ffff        /* 0x18: 64-bit code */
ldr_gdt_end:
ldr_gdt_desc:
    .word ldr_gdt_end - ldr_gdt - 1
    .long ldr_gdt

    .section .bss
    .balign 16
    .space 16384
ldr_stack_top:
