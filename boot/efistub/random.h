// Firmware randomness: bytes from the EFI_RNG_PROTOCOL, and the random-seed
// configuration table (kavro_efi_random_seed) handed to the kernel proper.
#pragma once

#include <stdint.h>

#include "boot/efistub/efi_types.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

// `size` bytes from the RNG protocol's default algorithm into `out`; the
// status of LocateProtocol when there is no protocol, else of GetRNG.
efi_status_t get_rng_bytes(uint64_t size, uint8_t* out);

// Builds and installs the seed table from up to three sources, in this order
// in `bits`: 32 RNG bytes, the bytes of the variable "RandomSeed" (deleted
// once read, so they are never used twice), and the bytes of an earlier seed
// table of at most 512 bytes (wiped and freed once the new table is in).
// Secrets are wiped before any of their memory is freed and never printed.
// EFI_SUCCESS, or the status of the last firmware call that failed.
efi_status_t install_seed_table();

constexpr uint32_t RANDOM_SEED_RNG_BYTES = 32;
constexpr uint32_t RANDOM_SEED_MERGE_MAX = 512;

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
