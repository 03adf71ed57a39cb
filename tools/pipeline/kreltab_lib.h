#pragma once
#include "tools/pipeline/toolutil.h"

#include <cstdint>
#include <vector>

namespace reltab {

// Fields are kernel addresses when they lie in the top 2 GiB, the range a
// sign-extended 32-bit entry can name. Sections linked below that (the
// zero-based per-CPU area) do not move with the kernel's virtual base.
constexpr uint64_t kernel_space_start = 0xffffffff80000000ull;

struct lists {
    std::vector<uint32_t> rel64;
    std::vector<uint32_t> rel32;
    std::vector<uint32_t> inverse32;
};

const char* type_name(uint32_t type);
lists classify(const tool::elf_file& elf);  // fails through tool::fail
std::vector<uint8_t> serialize(const lists& l);

}  // namespace reltab
