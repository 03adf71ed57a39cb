// Bit operations on an unsigned long bitmap. The changing ones are locked
// read-modify-write instructions, each recorded in `.smp_locks` (a kernel on
// one processor may turn the lock prefix into a no-op); test_bit is a plain
// read.
#pragma once

#include <kavro/types.h>

#define __KAVRO_LOCKED_OP(insn)                                        \
    ".pushsection .smp_locks,\"a\"\n\t.balign 4\n\t.long 671f - .\n\t" \
    ".popsection\n671:\n\tlock " insn

static inline __attribute__((always_inline)) void set_bit(long nr, volatile unsigned long* addr)
{
    asm volatile(__KAVRO_LOCKED_OP("btsq %1,%0") : "+m"(*addr) : "Ir"(nr) : "memory");
}

static inline __attribute__((always_inline)) void clear_bit(long nr, volatile unsigned long* addr)
{
    asm volatile(__KAVRO_LOCKED_OP("btrq %1,%0") : "+m"(*addr) : "Ir"(nr) : "memory");
}

static inline __attribute__((always_inline)) bool test_and_clear_bit(long nr, volatile unsigned long* addr)
{
    bool was;
    asm volatile(__KAVRO_LOCKED_OP("btrq %2,%1") : "=@ccc"(was), "+m"(*addr) : "Ir"(nr) : "memory");
    return was;
}

static inline __attribute__((always_inline)) bool test_and_set_bit(long nr, volatile unsigned long* addr)
{
    bool was;
    asm volatile(__KAVRO_LOCKED_OP("btsq %2,%1") : "=@ccc"(was), "+m"(*addr) : "Ir"(nr) : "memory");
    return was;
}

static inline bool test_bit(long nr, const volatile unsigned long* addr)
{
    return (addr[nr / 64] >> (nr % 64)) & 1;
}
