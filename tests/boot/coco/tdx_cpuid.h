// The fake processor's answer to the trust-domain CPUID leaf, for the TDX
// and memory-acceptance suites.
#pragma once

#include <stdint.h>
#include <string.h>

#include "boot/coco/tdx.h"
#include "standins/cpu_fake/cpu_fake.h"

// The leaf answering the 12 bytes `name` in EBX, EDX, ECX; "IntelTDX    "
// makes the processor a trust domain's.
inline void cpuid_names(const char* name)
{
    uint32_t w[3];
    memcpy(w, name, 12);
    cpu_fake_set_cpuid(TDX_CPUID_LEAF, 0, 0, w[0], w[2], w[1]);
}
