// The register frame the boot exception entries build on the interrupted
// stack, lowest address first. Handlers read and write it; what they leave in
// it is what the interrupted code continues with.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct pt_regs {
    uint64_t r15;
    uint64_t r14;
    uint64_t r13;
    uint64_t r12;
    uint64_t bp;
    uint64_t bx;
    uint64_t r11;
    uint64_t r10;
    uint64_t r9;
    uint64_t r8;
    uint64_t ax;
    uint64_t cx;
    uint64_t dx;
    uint64_t si;
    uint64_t di;
    uint64_t orig_ax; // the error code (0 for the NMI)
    uint64_t ip;
    uint64_t cs;
    uint64_t flags;
    uint64_t sp;
    uint64_t ss;
};

static_assert(sizeof(pt_regs) == 168);
static_assert(offsetof(pt_regs, di) == 14 * 8);
static_assert(offsetof(pt_regs, orig_ax) == 15 * 8);
static_assert(offsetof(pt_regs, ip) == 16 * 8);
static_assert(offsetof(pt_regs, ss) == 20 * 8);
