// Unaccepted descriptors at the top of memory, shared by the suites of the
// two places that refuse one whose end wraps past 2^64: the table builder
// while boot services are alive, and the E820 conversion after them.
#pragma once

#include <stdint.h>

namespace unaccepted_past_top {

constexpr uint64_t TOP_2MIB = 0ull - 0x200000;

struct wrap_case {
    const char* name;
    uint64_t start, pages;
    // The refusal's text without level marker, prefix or line end;
    // null: the range is taken.
    const char* refusal;
};

constexpr wrap_case cases[] = {
    {"end past 2^64", TOP_2MIB, 1024,
     "Unaccepted memory range 0xffffffffffe00000+0x400 pages runs past the top of memory"},
    {"end exactly 2^64", TOP_2MIB, 512,
     "Unaccepted memory range 0xffffffffffe00000+0x200 pages runs past the top of memory"},
    {"page count times 4 KiB overflows", 0x40000000, (1ull << 52) + 1,
     "Unaccepted memory range 0x40000000+0x10000000000001 pages runs past the top of memory"},
    {"ends one page below the top", TOP_2MIB, 511, nullptr},
};

}  // namespace unaccepted_past_top
