// The 64-bit #VC (VMM communication exception) handlers of an SEV-ES or
// SEV-SNP guest. The image executes four instructions the hypervisor
// intercepts: CPUID, port I/O, RDTSC and RDTSCP. Each raises #VC instead and
// is emulated here through the GHCB protocol.
//
// vc_handle_early answers CPUID only, from the SNP CPUID table or through the
// MSR protocol; it serves the 64-bit entry until the full boot interrupt
// table is loaded. vc_handle_ghcb decodes the faulting instruction and
// emulates all four through the GHCB page. Both are reached from the boot
// interrupt table's entry stubs (boot/placement/idt_entry.S) with the
// register frame and the exit code, and either return with the frame updated
// or terminate the guest.
#pragma once

#include <stdint.h>

#include "boot/placement/pt_regs.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

// Intercepted processor exceptions: never served.
constexpr uint64_t SVM_EXIT_EXCP_BASE = 0x40;
constexpr uint64_t SVM_EXIT_EXCP_LAST = 0x5f;

// Exit information 1 of a port I/O exit (the IOIO intercept information).
constexpr uint64_t IOIO_TYPE_IN = 1u << 0;
constexpr uint64_t IOIO_TYPE_STR = 1u << 2;
constexpr uint64_t IOIO_REP = 1u << 3;
constexpr uint64_t IOIO_DATA_8 = 1u << 4;
constexpr uint64_t IOIO_DATA_16 = 1u << 5;
constexpr uint64_t IOIO_DATA_32 = 1u << 6;
constexpr uint64_t IOIO_ADDR_16 = 1u << 7;
constexpr uint64_t IOIO_ADDR_32 = 1u << 8;
constexpr uint64_t IOIO_ADDR_64 = 1u << 9;
constexpr unsigned IOIO_SEG_SHIFT = 10;
constexpr uint64_t IOIO_SEG_ES = 0ull << IOIO_SEG_SHIFT;
constexpr uint64_t IOIO_SEG_DS = 3ull << IOIO_SEG_SHIFT;
constexpr unsigned IOIO_PORT_SHIFT = 16;

constexpr uint64_t X86_EFLAGS_DF = 1u << 10;

extern "C" {
void vc_handle_early(pt_regs* regs, uint64_t exit_code);
void vc_handle_ghcb(pt_regs* regs, uint64_t exit_code);
}

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
