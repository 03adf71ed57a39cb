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
