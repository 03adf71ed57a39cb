// Stand-ins for stub routines that have not landed yet (see stub_pending.h).
// Each is weak: the real definition replaces it, and the change that lands it
// deletes the stand-in here.
#include "boot/pending/stub_pending.h"

#include "boot/efistub/fwcall.h"

#define PENDING __attribute__((weak))

// No graphics mode is requested.
PENDING void parse_efifb_options(const char*) {}

// Not an SEV guest as far as this build knows.
extern "C" PENDING uint64_t read_sev_status() { return 0; }
extern "C" PENDING uint64_t snp_unsupported_features(uint64_t) { return 0; }

// ---- later stub routines ------------------------------------------------------------

PENDING efi_status_t select_graphics_mode(screen_info*, const efi_guid_t*, uint64_t)
{
    return EFI_NOT_FOUND;
}
PENDING void uga_fallback(screen_info*) {}
PENDING void attach_pci_option_roms(boot_params*) {}
PENDING void attach_apple_properties(boot_params*) {}

// As on firmware that leaves no memory unaccepted: nothing to record.
PENDING efi_status_t build_unaccepted_table(uint32_t, boot_memory_map*)
{
    return EFI_SUCCESS;
}
PENDING void mark_unaccepted_range(uint64_t, uint64_t) {}
