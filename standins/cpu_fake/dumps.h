// Recorded CPUID dumps for cpu_fake_load_cpuid_dump(): real processors, so
// tests can run the feature and validation logic against what a machine
// really answers rather than against hand-picked bits.
#pragma once

// AMD family 19h (Zen 4 class) as a virtual machine sees it: long mode, SSE
// up to 4.2, RDRAND, TSC; no 5-level paging. Highest leaves 0xd and
// 0x80000021.
extern const char cpu_dump_amd_family19h[];
