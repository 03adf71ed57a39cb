// Intel TDX guest: detection, port I/O through hypercalls, and page
// acceptance through the TDX module.
//
// Inside a trust domain an IN or OUT instruction cannot reach a device; the
// guest asks the hypervisor through TDCALL (leaf TDG.VP.VMCALL). Memory the
// firmware left unaccepted is accepted through TDCALL as well (leaf
// TDG.MEM.PAGE.ACCEPT). The instruction itself lives in tdcall.S.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

// The registers passed to TDCALL and, for tdcall_full, written back by it.
// The leaf travels in RAX, outside the record. tdcall.S takes its offsets
// from a header generated from this record (gen_tdx_offsets.cpp).
struct tdx_module_args {
    uint64_t rcx;
    uint64_t rdx;
    uint64_t r8;
    uint64_t r9;
    uint64_t r10;
    uint64_t r11;
    uint64_t r12;
    uint64_t r13;
    uint64_t r14;
    uint64_t r15;
    uint64_t rbx;
    uint64_t rdi;
    uint64_t rsi;
};
static_assert(sizeof(tdx_module_args) == 104);
static_assert(offsetof(tdx_module_args, rcx) == 0);
static_assert(offsetof(tdx_module_args, r10) == 32);
static_assert(offsetof(tdx_module_args, r15) == 72);
static_assert(offsetof(tdx_module_args, rbx) == 80);
static_assert(offsetof(tdx_module_args, rsi) == 96);

// TDCALL leaves.
constexpr uint64_t TDG_VP_VMCALL = 0;
constexpr uint64_t TDG_MEM_PAGE_ACCEPT = 6;

// Hypercall registers: the mask of general registers the hypervisor may see
// (RDX, RBX, RSI, RDI, R8-R15 in the processor's numbering), the standard
// call class in r10, the I/O instruction exit in r11, direction in r13.
constexpr uint64_t TDVMCALL_EXPOSE_REGS_MASK = 0xffcc;
constexpr uint64_t TDVMCALL_STANDARD = 0;
constexpr uint64_t TDVMCALL_EXIT_IO = 30;
constexpr uint64_t TDVMCALL_IO_IN = 0;
constexpr uint64_t TDVMCALL_IO_OUT = 1;

// Page levels of tdx_accept_chunk (the TDX module's own level is one less).
constexpr int TDX_LEVEL_4K = 1;
constexpr int TDX_LEVEL_2M = 2;
constexpr int TDX_LEVEL_1G = 3;
constexpr uint64_t TDX_PAGE_4K = 0x1000;
constexpr unsigned TDX_LEVEL_SHIFT = 9;  // each level is 512 times the one below

// CPUID leaf 0x21 sub-leaf 0 names a trust domain in EBX, EDX, ECX.
constexpr uint32_t TDX_CPUID_LEAF = 0x21;
constexpr char TDX_IDENT[] = "IntelTDX    ";
constexpr size_t TDX_IDENT_LEN = 12;
static_assert(sizeof(TDX_IDENT) == TDX_IDENT_LEN + 1);

constexpr const char TDX_CALL_FATAL_MSG[] = "TDVMCALL failed. TDX module bug?";

extern "C" {
// TDCALL with `leaf` in RAX. tdcall_in loads RCX, RDX and R8-R11 from the
// record and writes nothing back; tdcall_full loads all thirteen registers,
// writes all thirteen back and clears the ones the hypervisor could have
// chosen. Both return the TDCALL status (RAX).
uint64_t tdcall_in(uint64_t leaf, const tdx_module_args* args);
uint64_t tdcall_full(uint64_t leaf, tdx_module_args* args);

// True when CPUID leaf 0x21 names a trust domain.
bool tdx_cpuid_says_tdx();
// In a trust domain, puts the hypercall port routines in port_io_ops.
void detect_tdx();

// A hypercall: the hypervisor's status (r10). A TDCALL the TDX module
// refuses is a fatal stop.
uint64_t tdvmcall(tdx_module_args* args);
[[noreturn]] void tdx_call_fatal();
// Set on the first entry into tdx_call_fatal: that stop prints through the
// very port routines that failed, and a second failure there halts quietly
// instead of entering the stop again.
extern uint8_t tdx_call_fatal_entered;

uint8_t tdx_in8(uint16_t port);  // 0xff when the hypervisor fails the read
void tdx_out8(uint8_t value, uint16_t port);
void tdx_out16(uint16_t value, uint16_t port);

// Accepts one chunk of the level's size at `start` when it is aligned and
// fits in `length`: the chunk size, else 0.
uint64_t tdx_accept_chunk(uint64_t start, uint64_t length, int level);
// Accepts [start, end) in the largest chunks the module takes; false when a
// piece could not be accepted at any level.
bool tdx_accept_range(uint64_t start, uint64_t end);
}

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
