// Addresses handed in from outside (the boot page's pointers, the command
// line, "acpi_rsdp", ACPI and UEFI tables, setup_data) are read through the
// identity map, which reaches only the lower half of the canonical address
// space. A non-canonical address raises #GP, for which the boot interrupt
// table has no gate: the machine would reset and boot into the same fault
// again. So each such address is checked where it is first used, and the
// boot stops with a message that names it.
#pragma once

#include <stdint.h>

// Image symbols are resolved inside the image: no GOT, no PLT.
#pragma GCC visibility push(hidden)

// The end of the lower canonical half for four- and five-level paging.
constexpr uint64_t CANONICAL_END_4LEVEL = 1ull << 47;
constexpr uint64_t CANONICAL_END_5LEVEL = 1ull << 56;

// The end in force: four-level until the paging-depth choice takes five.
extern uint64_t canonical_end;

// Whether [start, start + len) lies wholly below `end` (no wrap-around).
constexpr bool range_below(uint64_t start, uint64_t len, uint64_t end)
{
    return start < end && len <= end - start;
}

inline bool range_canonical(uint64_t start, uint64_t len)
{
    return range_below(start, len, canonical_end);
}

// Stops the boot with "Non-canonical address 0x<first bad byte> for <what>"
// unless [start, start + len) is canonical. A len of 0 checks start alone.
void require_canonical(uint64_t start, uint64_t len, const char* what);

#pragma GCC visibility pop
