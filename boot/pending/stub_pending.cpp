// Stand-ins for stub routines that have not landed yet (see stub_pending.h).
// Each is weak: the real definition replaces it, and the change that lands it
// deletes the stand-in here.
#include "boot/pending/stub_pending.h"

#include "boot/efistub/fwcall.h"

#define PENDING __attribute__((weak))


// ---- later stub routines ------------------------------------------------------------


// As on firmware that leaves no memory unaccepted: nothing to record.
extern "C" PENDING efi_status_t build_unaccepted_table(uint32_t, boot_memory_map*)
{
    return EFI_SUCCESS;
}
extern "C" PENDING void mark_unaccepted_range(uint64_t, uint64_t) {}
