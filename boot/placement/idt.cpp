// Boot interrupt descriptor table.
//
// Only vectors 2 (NMI), 14 (page fault) and 29 (#VC) ever get gates; an
// exception on any other vector is not handled by the image.

#include "boot/placement/idt.h"

#include "boot/placement/addrspace_deps.h"

namespace {

constexpr uint64_t SEV_STATUS_ES = 1ull << 1;

void point_desc_at_table()
{
    boot_idt_desc.address = reinterpret_cast<uint64_t>(boot_idt);
}

// Handler addresses are taken at run time (RIP-relative): the image is
// linked at 0 and runs wherever it was put, without fix-ups.
uint64_t code_address(void (*fn)())
{
    return reinterpret_cast<uint64_t>(fn);
}

} // namespace

extern "C" {

__attribute__((section(".data"))) gate_struct boot_idt[BOOT_IDT_ENTRIES] = {};
__attribute__((section(".data"))) desc_ptr boot_idt_desc = {BOOT_IDT_ENTRIES * sizeof(gate_struct) - 1, 0};

void set_idt_gate(int vector, uint64_t handler)
{
    gate_struct gate = {};
    gate.offset_low = static_cast<uint16_t>(handler);
    gate.segment = BOOT_CODE64_SELECTOR;
    gate.bits.ist = 0;
    gate.bits.type = GATE_TRAP;
    gate.bits.dpl = 0;
    gate.bits.p = 1;
    gate.offset_middle = static_cast<uint16_t>(handler >> 16);
    gate.offset_high = static_cast<uint32_t>(handler >> 32);
    boot_idt[vector] = gate;
}

void install_early_vc_idt()
{
    point_desc_at_table();
    set_idt_gate(X86_TRAP_VC, code_address(vc_entry_stub_early));
    cpu_load_idt(&boot_idt_desc);
}

void install_boot_idt()
{
    // Runs in the relocated copy: the early #VC gate carried over by the copy
    // points into the abandoned image, so gate 29 is always rewritten.
    point_desc_at_table();
    set_idt_gate(X86_TRAP_PF, code_address(pf_entry_stub));
    set_idt_gate(X86_TRAP_NMI, code_address(nmi_entry_stub));
    if (sev_status & SEV_STATUS_ES)
        set_idt_gate(X86_TRAP_VC, code_address(vc_entry_stub_ghcb));
    else
        boot_idt[X86_TRAP_VC] = gate_struct{};
    cpu_load_idt(&boot_idt_desc);
}

#if defined(ADDRSPACE_TEST_HOOKS)
// Only in test images: the last point where the boot tables, the page-fault
// gate and the console are all in place.
void addrspace_test_before_drop();
#endif

void drop_boot_idt()
{
#if defined(ADDRSPACE_TEST_HOOKS)
    addrspace_test_before_drop();
#endif
    teardown_early_ghcb();
    boot_idt_desc.size = 0;
    boot_idt_desc.address = 0;
    cpu_load_idt(&boot_idt_desc);
}

void ignore_nmi(pt_regs*, uint64_t)
{
}

}
