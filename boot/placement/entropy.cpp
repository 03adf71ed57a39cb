// The boot entropy mixer.
#include "boot/placement/entropy.h"

#include "boot/boot_params.h"
#include "boot/cpu_ops.h"
#include "boot/extract/console.h"
#include "boot/extract/cpuflags.h"
#include "boot/placement/boot_banner.inc"

// Condenses the build banner and the boot-parameter page into one 64-bit state, XORs in hardware
// readings, then folds a wide product to spread the bits. active_boot_params must already point at
// a readable page.
extern const char boot_build_banner[] = BOOT_BUILD_BANNER;
extern const uint64_t boot_build_banner_size = sizeof(BOOT_BUILD_BANNER);

static inline uint64_t ror64(uint64_t v, unsigned n)
{
    // n must stay within 1 to 63: at 0 the left shift would be by 64, which is undefined.
    return v >> n | v << (64 - n);
}

uint64_t entropy_hash_words(uint64_t h, const void* data, uint64_t bytes)
{
    // Whole little-endian words only: a tail shorter than 8 bytes is not hashed.
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (uint64_t i = 0; i + 8 <= bytes; i += 8) {
        uint64_t w = 0;
        for (int b = 7; b >= 0; b--)
            w = w << 8 | p[i + b];
        // Without the rotation, word order would not count and two equal words would cancel.
        h = ror64(h, 7) ^ w;
    }
    return h;
}

uint64_t entropy_fold(uint64_t h)
{
    // An h of 0 stays 0, and 1 gives the constant itself.
    unsigned __int128 product = (unsigned __int128)h * ENTROPY_MIX_CONSTANT;
    return (uint64_t)product + (uint64_t)(product >> 64);
}

// Counter 0 of the i8254, re-latched until its status says the count is loaded.
static uint64_t pit_count()
{
    uint8_t status, low, high;
    int tries = 0;
    // Each read-back latches three bytes, so every pass reads all three, even when the status
    // forces a retry.
    do {
        io_out8(PIT_READBACK_COUNTER0, PIT_COMMAND_PORT);
        status = io_in8(PIT_COUNTER0_PORT);
        low = io_in8(PIT_COUNTER0_PORT);
        high = io_in8(PIT_COUNTER0_PORT);
    } while ((status & PIT_STATUS_NULL_COUNT) && ++tries < PIT_READBACK_TRIES);
    return (uint64_t)high << 8 | low;
}

uint64_t mix_boot_entropy()
{
    uint64_t h = entropy_hash_words(0, boot_build_banner, boot_build_banner_size);
    h = entropy_hash_words(h, active_boot_params, BOOT_PARAMS_SIZE);

    bool use_timer = true;
    if (cpu_has_feature(CPU_FEATURE_RDRAND)) {
        for (int i = 0; i < RDRAND_TRIES; i++) {
            uint64_t random;
            if (cpu_rdrand(&random)) {
                h ^= random;
                use_timer = false;
                break;
            }
        }
    }
    if (cpu_has_feature(CPU_FEATURE_TSC)) {
        h ^= cpu_rdtsc();
        use_timer = false;
    }
    // When RDRAND fails all its tries but the time-stamp counter exists, the timer is still
    // skipped.
    if (use_timer)
        h ^= pit_count();

    return entropy_fold(h);
}
