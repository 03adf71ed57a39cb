// The stub's own records handed to the kernel proper as firmware
// configuration tables: the memory-map snapshot, the initrd location, the
// random seed and the TPM event-log copy. Their layouts are read by the
// kernel proper and are fixed; each lives in firmware pool memory.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/efistub/efi_types.h"

inline constexpr efi_guid_t BOOT_MEMORY_MAP_TABLE_GUID = {
    0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};
// Also the vendor GUID of the initrd's media device path.
inline constexpr efi_guid_t KAVRO_EFI_INITRD_MEDIA_GUID = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};
// Also the vendor GUID of the variable "RandomSeed".
inline constexpr efi_guid_t KAVRO_EFI_RANDOM_SEED_TABLE_GUID = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
inline constexpr efi_guid_t TPM_EVENT_LOG_TABLE_GUID = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};

// A memory-map snapshot; the descriptors are desc_size bytes apart.
struct boot_memory_map {
    uint64_t map_size;
    uint64_t desc_size;
    uint32_t desc_ver;
    uint64_t map_key;
    uint64_t buff_size;
    uint8_t map[];
};
static_assert(offsetof(boot_memory_map, desc_size) == 8);
static_assert(offsetof(boot_memory_map, desc_ver) == 0x10);
static_assert(offsetof(boot_memory_map, map_key) == 0x18);
static_assert(offsetof(boot_memory_map, buff_size) == 0x20);
static_assert(offsetof(boot_memory_map, map) == 0x28);

struct kavro_efi_initrd {
    uint64_t base;
    uint64_t size;
};
static_assert(sizeof(kavro_efi_initrd) == 16);

// `size` seed bytes follow in `bits`.
struct kavro_efi_random_seed {
    uint32_t size;
    uint8_t bits[];
};
static_assert(offsetof(kavro_efi_random_seed, bits) == 4);

// The log copy starts at offset 9; the record's declared size is 12.
struct kavro_efi_tpm_eventlog {
    uint32_t size;
    uint32_t final_events_preboot_size;
    uint8_t version;
    uint8_t log[];
};
static_assert(offsetof(kavro_efi_tpm_eventlog, final_events_preboot_size) == 4);
static_assert(offsetof(kavro_efi_tpm_eventlog, version) == 8);
static_assert(offsetof(kavro_efi_tpm_eventlog, log) == 9);
static_assert(sizeof(kavro_efi_tpm_eventlog) == 12);
