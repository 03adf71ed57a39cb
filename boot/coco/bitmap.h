// Bit routines over arrays of 64-bit words: bit i is bit i mod 64 of word
// i / 64. Used on the unaccepted-memory bitmap, which the firmware and the
// kernel proper read in the same layout.
#pragma once

#include <stdint.h>

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

extern "C" {
// Set or clear bits [start, start + len); len <= 0 touches nothing. No byte
// past the one holding the last bit is read or written. Positions are 64-bit:
// a firmware's table of small units, or one built here over a wide map, can
// hold more than 2^31 units, and a narrower position would mark the wrong
// bits or none while the range is still handed on as RAM.
void __bitmap_set(uint64_t* map, uint64_t start, int64_t len);
void __bitmap_clear(uint64_t* map, uint64_t start, int64_t len);
// Index of the first set (zero) bit at or after `offset` below `size`, else
// `size`. An offset at or beyond size reads nothing.
uint64_t find_next_bit(const uint64_t* addr, uint64_t size, uint64_t offset);
uint64_t find_next_zero_bit(const uint64_t* addr, uint64_t size, uint64_t offset);
}

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
