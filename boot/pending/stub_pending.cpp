// Stand-ins for stub routines that have not landed yet (see stub_pending.h).
// Each is weak: the real definition replaces it, and the change that lands it
// deletes the stand-in here.
#include "boot/pending/stub_pending.h"

#define PENDING __attribute__((weak))

// No graphics mode is requested.
PENDING void parse_efifb_options(const char*) {}

// As without a TCG2 protocol: nothing measured.
PENDING efi_status_t tpm_log_tagged_event(uint64_t, uint64_t, uint32_t)
{
    return EFI_UNSUPPORTED;
}

// As on firmware that leaves no memory unaccepted: nothing to record.
PENDING efi_status_t build_unaccepted_table(uint32_t, boot_memory_map*)
{
    return EFI_SUCCESS;
}
PENDING void mark_unaccepted_range(uint64_t, uint64_t) {}
