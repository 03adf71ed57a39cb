// The module archive of the module-running test kernel: a "newc" archive
// (the initrd) walked in place. Freestanding; also built for a host test.
#pragma once
#include <stdint.h>

namespace mk {

// Calls `each` for every member whose name ends in ".ko", in archive order,
// up to the "TRAILER!!!" member; stops at the first reason `each` returns.
// Returns null, that reason, or why the archive itself is refused ("module
// archive truncated" or "module archive damaged"). Nothing outside
// [a, a + size) is read.
const char* walk_archive(const uint8_t* a, uint64_t size, void* ctx,
                         const char* (*each)(void* ctx, const char* name, const uint8_t* data,
                                             uint64_t size));

}  // namespace mk
