// Recording versions of stub routines, for the suites that check what the
// stub hands to them rather than what they do.
#include "boot/efistub/tpm.h"
#include "tests/boot/efistub/fixture.h"

efi_status_t tpm_log_tagged_event(uint64_t data, uint64_t size, uint32_t event)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>((uintptr_t)data);
    measurements.push_back({size, event, std::vector<uint8_t>(p, p + size)});
    return EFI_SUCCESS;
}
