// The entries an SNP acceptance of [start, end) is made of, as a guest must
// build them: 2 MiB wherever a whole aligned 2 MiB remains, 4 KiB elsewhere.
// One rule for the host suite and the hypervisor fuzz target.
#pragma once

#include <stdint.h>

#include <vector>

namespace snpref {

struct entry {
    uint64_t address;
    bool big;  // 2 MiB
};

inline std::vector<entry> entries(uint64_t start, uint64_t end)
{
    constexpr uint64_t K4 = 0x1000, M2 = 0x200000;
    std::vector<entry> out;
    while (start < end) {
        const bool big = start % M2 == 0 && end - start >= M2;
        out.push_back({start, big});
        start += big ? M2 : K4;
    }
    return out;
}

} // namespace snpref
