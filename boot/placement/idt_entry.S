/*
 * Exception entry stubs behind the boot interrupt table: page fault, NMI
 * (which pushes no error code, so the stub supplies a zero) and the two #VC
 * entries. See idt_entry.inc for the frame and register contract.
 */
#include "boot/placement/idt_entry.inc"

        .text
        BOOT_EXCEPTION_STUB pf_entry_stub, handle_boot_page_fault, 0
        BOOT_EXCEPTION_STUB nmi_entry_stub, ignore_nmi, 1
        BOOT_EXCEPTION_STUB vc_entry_stub_early, vc_handle_early, 0
        BOOT_EXCEPTION_STUB vc_entry_stub_ghcb, vc_handle_ghcb, 0

        .section .note.GNU-stack, "", @progbits
