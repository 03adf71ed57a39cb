// One 64-bit random value from what the machine offers this early: a hash of
// the build banner and the boot-parameter page, RDRAND when it works, the
// time-stamp counter when there is one, else the legacy interval timer.
// Not a cryptographic generator: it only spreads placements.
#pragma once

#include <stdint.h>

constexpr uint64_t ENTROPY_MIX_CONSTANT = 0x5d6008cbf3848dd3ull;
constexpr int RDRAND_TRIES = 10;

// i8254 read-back of counter 0: latch status and count, then read status, low
// and high bytes from the counter's data port.
constexpr uint16_t PIT_COMMAND_PORT = 0x43;
constexpr uint16_t PIT_COUNTER0_PORT = 0x40;
constexpr uint8_t PIT_READBACK_COUNTER0 = 0xc2;
constexpr uint8_t PIT_STATUS_NULL_COUNT = 0x40;  // count not yet loaded
// A timer that never reports a loaded count (none fitted, or ports that read
// as all ones) must not hang the boot: after this many read-backs whatever was
// read last is mixed. A working timer loads its count within one input clock.
constexpr int PIT_READBACK_TRIES = 1024;

uint64_t mix_boot_entropy();

// Pieces of the mixer, for tests.
uint64_t entropy_hash_words(uint64_t h, const void* data, uint64_t bytes);
uint64_t entropy_fold(uint64_t h);

// The build banner hashed first (NUL included).
extern const char boot_build_banner[];
extern const uint64_t boot_build_banner_size;
