// Canonical-address checks of addresses from outside the image.
#include "boot/extract/canonical.h"

#include "boot/boot_params.h"
#include "boot/extract/diag.h"
#include "boot/extract/format.h"

// Chosen before the self-copy on the 64-bit road, hence .data.
BOOT_DATA uint64_t canonical_end = CANONICAL_END_4LEVEL;

namespace {
char canonical_message[96];
}

void require_canonical(uint64_t start, uint64_t len, const char* what)
{
    if (range_canonical(start, len ? len : 1))
        return;
    // The first byte the processor would refuse.
    const uint64_t bad = start < canonical_end ? canonical_end : start;
    boot_snprintf(canonical_message, sizeof(canonical_message), "Non-canonical address 0x%llx for %s",
                  (unsigned long long)bad, what);
    boot_fatal(canonical_message);
}
