// Stand-ins for stub routines that have not landed yet (see stub_pending.h).
// Each is weak: the real definition replaces it, and the change that lands it
// deletes the stand-in here.
#include "boot/pending/stub_pending.h"

#include "boot/efistub/fwcall.h"

#define PENDING __attribute__((weak))

// As without a TCG2 protocol: nothing measured.
PENDING efi_status_t tpm_log_tagged_event(uint64_t, uint64_t, uint32_t)
{
    return EFI_UNSUPPORTED;
}

// Not an SEV guest as far as this build knows.
extern "C" PENDING uint64_t read_sev_status() { return 0; }
extern "C" PENDING uint64_t snp_unsupported_features(uint64_t) { return 0; }

// As when no TCG2 protocol exists.
PENDING void save_tpm_event_log() {}

// ---- later stub routines ------------------------------------------------------------

// Nothing loaded.
PENDING efi_status_t load_initrd_image(const void*, uint64_t, uint64_t, kavro_efi_initrd**)
{
    return EFI_SUCCESS;
}

// As on firmware that leaves no memory unaccepted: nothing to record.
extern "C" PENDING efi_status_t build_unaccepted_table(uint32_t, boot_memory_map*)
{
    return EFI_SUCCESS;
}
extern "C" PENDING void mark_unaccepted_range(uint64_t, uint64_t) {}
