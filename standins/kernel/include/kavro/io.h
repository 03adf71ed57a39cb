// Port I/O: single byte, word and double-word reads and writes, with no
// added delay.
#pragma once

#include <kavro/types.h>

static inline u8 inb(unsigned long port)
{
    u8 v;
    asm volatile("inb %w1, %b0" : "=a"(v) : "Nd"((u16)port) : "memory");
    return v;
}
static inline void outb(u8 value, unsigned long port)
{
    asm volatile("outb %b0, %w1" : : "a"(value), "Nd"((u16)port) : "memory");
}
