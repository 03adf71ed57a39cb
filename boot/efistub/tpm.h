// TPM measurement through the firmware's TCG2 protocol and the hand-over of
// its event log to the kernel proper.
#pragma once

#include <stdint.h>

#include "boot/efistub/efi_types.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

// One tagged event the stub logs: the PCR it extends, the tagged event id and
// the event data (its terminating NUL counted in data_size).
struct tpm_event_descriptor {
    uint32_t pcr_index;
    uint32_t event_id;
    uint32_t data_size;
    uint8_t data[52];
};
static_assert(sizeof(tpm_event_descriptor) == 64);

constexpr uint32_t TPM_EVENT_INITRD = 0;
constexpr uint32_t TPM_EVENT_LOAD_OPTIONS = 1;
extern const tpm_event_descriptor tpm_event_descriptors[2];

// Bytes of the EFI_TCG2_EVENT the stub builds ahead of the event data.
constexpr uint32_t TPM_TAGGED_EVENT_HEADER = 26;

// Measures `size` bytes at physical address `data` into the PCR of
// descriptor `event` and logs it as that tagged event. EFI_UNSUPPORTED,
// silently, without a TCG2 protocol; any other failure after a warning.
efi_status_t tpm_log_tagged_event(uint64_t data, uint64_t size, uint32_t event);

// Installs a copy of the firmware's event log (crypto-agile format, else
// TCG 1.2) as a configuration table for the kernel; never fails the boot.
void save_tpm_event_log();

// Bytes of the crypto-agile entry at `entry`, with the digest sizes of the
// log's first entry `first`; 0 when the entry cannot be parsed.
uint32_t tcg2_event_size(const void* entry, const void* first);

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
