// The unaccepted-memory routines the stub's exit from boot services calls,
// as on firmware that leaves no memory unaccepted: no table, nothing to mark.
// For host tests that do not link boot/coco; weak, so a test or fuzz target
// that links the real ones (or records the calls itself) gets those.
#include "boot/coco/unaccepted.h"
#include "boot/coco/unaccepted_efi.h"

extern "C" __attribute__((weak)) efi_status_t build_unaccepted_table(uint64_t, boot_memory_map*)
{
    return EFI_SUCCESS;
}

extern "C" __attribute__((weak)) void mark_unaccepted_range(uint64_t, uint64_t) {}
