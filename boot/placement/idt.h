// The 64-bit boot interrupt descriptor table: its loaders (before the
// self-copy, after it, and the empty table the kernel proper is entered with)
// and the exception entry stubs behind its gates.
#pragma once

#include <stdint.h>

#include "boot/placement/addrspace_hw.h"
#include "boot/placement/pt_regs.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

constexpr int BOOT_IDT_ENTRIES = 32;
constexpr int X86_TRAP_NMI = 2;
constexpr int X86_TRAP_PF = 14;
constexpr int X86_TRAP_VC = 29;

constexpr uint16_t GATE_TRAP = 15;
constexpr uint16_t BOOT_CODE64_SELECTOR = 0x10;

// The descriptor-type field is five bits wide: the four type bits and the
// system-segment bit above them (0 for gates), so that dpl lands in bits
// 13-14 and present in bit 15 as the processor expects.
struct idt_bits {
    uint16_t ist : 3;
    uint16_t zero : 5;
    uint16_t type : 5;
    uint16_t dpl : 2;
    uint16_t p : 1;
};
static_assert(sizeof(idt_bits) == 2);

struct __attribute__((packed)) gate_struct {
    uint16_t offset_low;
    uint16_t segment;
    idt_bits bits;
    uint16_t offset_middle;
    uint32_t offset_high;
    uint32_t reserved;
};
static_assert(sizeof(gate_struct) == 16);

extern "C" {

// Both live in initialised data: the first loader runs before any bss is
// cleared, and every gate it does not write must read as not present.
extern gate_struct boot_idt[BOOT_IDT_ENTRIES];
extern desc_ptr boot_idt_desc;

void set_idt_gate(int vector, uint64_t handler);
void install_early_vc_idt();
void install_boot_idt();
void drop_boot_idt();
void ignore_nmi(pt_regs* regs, uint64_t error_code);

// Entered by the processor through the gates, never called.
void pf_entry_stub();
void nmi_entry_stub();
void vc_entry_stub_early();
void vc_entry_stub_ghcb();

}

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
