// What the simulated TDX module accepts as a well-formed call, for both of
// its builds: the host one (tdxmodule.cpp, behind the host TDCALL) and the
// one inside the image's confidential-guest test flavour (standins/coco_sim).
// Freestanding: plain integers, no library.
#pragma once

#include <stdint.h>

namespace tdxmodule {

// Registers by the processor's number, as the instruction sees them.
enum reg : unsigned {
    RAX = 0, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15, NREGS
};

// Non-zero TDCALL statuses the simulation answers.
constexpr uint64_t STATUS_OPERAND_INVALID = 0xc000010000000000ull;
constexpr uint64_t STATUS_PAGE_SIZE_REFUSED = 0xc0000b0b00000001ull;
constexpr uint64_t STATUS_ALREADY_ACCEPTED = 0x00000b0a00000000ull;
constexpr uint64_t STATUS_CALL_FAILED = 0xc000000000000001ull;  // injected
// The hypervisor's answer (r10) to a hypercall it does not serve.
constexpr uint64_t HV_STATUS_INVALID = 0x8000000000000000ull;

constexpr uint64_t LEAF_VMCALL = 0;
constexpr uint64_t LEAF_ACCEPT = 6;
constexpr uint64_t VMCALL_MASK = 0xffcc;
constexpr uint64_t VMCALL_EXIT_IO = 30;
constexpr uint64_t PAGE_4K = 0x1000;
constexpr uint64_t LEVEL_MASK = 0x7;

// A hypercall the module hands on as an I/O instruction exit: the exposed
// registers, a standard call, the I/O sub-function.
inline bool vmcall_is_io(const uint64_t* r)
{
    return r[RCX] == VMCALL_MASK && r[R10] == 0 && r[R11] == VMCALL_EXIT_IO;
}

// A page-acceptance operand (rcx): the page and its level (0 = 4 KiB,
// 1 = 2 MiB, 2 = 1 GiB). Ill-formed: a level above 2, stray bits below the
// page, or a page not aligned to its level.
struct accept_operand {
    uint64_t address;
    uint64_t size;
    unsigned level;
    bool well_formed;
};

inline accept_operand decode_accept(uint64_t rcx)
{
    accept_operand op = {rcx & ~(PAGE_4K - 1), 0, static_cast<unsigned>(rcx & LEVEL_MASK), false};
    if (op.level > 2 || (rcx & (PAGE_4K - 1) & ~LEVEL_MASK))
        return op;
    op.size = PAGE_4K << (9 * op.level);
    op.well_formed = (op.address & (op.size - 1)) == 0;
    return op;
}

} // namespace tdxmodule
