/*
 * Stand-ins for calls of the protected-mode entries into subsystems whose
 * real code has not landed yet. Each is a separate weak symbol, so a real
 * definition linked into the image wins; delete a stand-in in the change
 * that brings its real routine.
 *
 * Register contract (as the callers in head_32.S expect): 32-bit code,
 * called with a stack; EBX, ESI, EDI and EBP are kept.
 */
    .text

    /* The 32-bit #VC gate: nothing to install without SEV-ES support. */
    .section .text.pending_idt32_install, "ax"
    .code32
    .weak idt32_install
    .type idt32_install, @function
idt32_install:
    ret

    /* No encryption bit: result 0 in EAX. */
    .section .text.pending_read_c_bit_position, "ax"
    .code32
    .weak read_c_bit_position
    .type read_c_bit_position, @function
read_c_bit_position:
    xorl %eax, %eax
    ret

    /* Nothing to verify when no encryption bit is in use. */
    .section .text.pending_c_bit_check32, "ax"
    .code32
    .weak c_bit_check32
    .type c_bit_check32, @function
c_bit_check32:
    ret

    /* 64-bit mode, reached from entry_32bit when firmware_native_64 is 0:
     * there is no mixed-mode stub yet, so stop. */
    .section .text.pending_mixed_mode_long_entry, "ax"
    .code64
    .weak mixed_mode_long_entry
    .type mixed_mode_long_entry, @function
mixed_mode_long_entry:
    cli
1:  hlt
    jmp 1b

    /* The firmware thunk of mixed mode: only 32-bit firmware is called
     * through it, and no 32-bit entry exists yet, so it cannot be reached. */
    .section .text.pending_thunk_to_firmware32, "ax"
    .code64
    .weak thunk_to_firmware32
    .type thunk_to_firmware32, @function
thunk_to_firmware32:
    cli
1:  hlt
    jmp 1b

    .section .note.GNU-stack, "", @progbits
