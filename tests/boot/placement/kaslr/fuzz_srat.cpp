// Fuzz target: the SRAT reader over a fuzzer-made table (its header length
// fixed to the bytes given, so any read past the table is an overrun that
// AddressSanitizer reports), reached through a revision-2 root pointer and an
// XSDT, or an RSDT when the first byte says so.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "boot/boot_params.h"
#include "boot/placement/acpi.h"
#include "boot/placement/kaslr.h"
#include "tests/support/boot_page.h"
#include "boot/phys_mem.h"

extern "C" {
void boot_warn(const char*) {}
void boot_fatal(const char*) { abort(); }
}

namespace {

constexpr uint64_t RSDP = 0x1000, ROOT = 0x2000, SRAT = 0x100000;
uint8_t rsdp[36];
uint8_t root[44];
std::vector<uint8_t>* srat;

}  // namespace

// The fuzz target's own physical memory: the three tables and nothing else.
void* phys_map(uint64_t pa, uint64_t len)
{
    auto in = [&](uint64_t base, uint64_t n) { return pa >= base && pa - base <= n && len <= n - (pa - base); };
    if (in(RSDP, sizeof(rsdp)))
        return rsdp + (pa - RSDP);
    if (in(ROOT, sizeof(root)))
        return root + (pa - ROOT);
    if (in(SRAT, srat->size()))
        return srat->data() + (pa - SRAT);
    fprintf(stderr, "read of %llu bytes at %#llx outside every table\n", (unsigned long long)len,
            (unsigned long long)pa);
    abort();
}

uint64_t phys_addr_of(const void* p)
{
    return reinterpret_cast<uintptr_t>(p);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    bool use_rsdt = data[0] & 1;
    // Exactly the fuzzer's bytes, so the allocation ends where the table does.
    std::vector<uint8_t> table(data + 1, data + size);
    if (table.size() >= 8) {
        memcpy(table.data(), "SRAT", 4);
        uint32_t len = (uint32_t)table.size();
        memcpy(table.data() + 4, &len, 4);
    }
    srat = &table;

    memset(rsdp, 0, sizeof(rsdp));
    memcpy(rsdp, "RSD PTR ", 8);
    rsdp[15] = 2;
    uint32_t rsdt_addr = use_rsdt ? ROOT : 0;
    uint64_t xsdt_addr = use_rsdt ? 0 : ROOT;
    memcpy(rsdp + 16, &rsdt_addr, 4);
    memcpy(rsdp + 24, &xsdt_addr, 8);
    memset(root, 0, sizeof(root));
    memcpy(root, use_rsdt ? "RSDT" : "XSDT", 4);
    uint32_t root_len = use_rsdt ? 40 : 44;
    memcpy(root + 4, &root_len, 4);
    // A table too short to carry its own length is not offered.
    uint64_t entry = table.size() >= 8 ? SRAT : 0;
    memcpy(root + 36, &entry, use_rsdt ? 4 : 8);

    BootPage page;
    page.bp->acpi_rsdp_addr = RSDP;

    placement_state ps{};
    int n = count_fixed_memory_ranges(ps);
    if (n < 0 || n >= MAX_FIXED_RANGES)
        abort();
    for (int i = 0; i < n; i++)
        if (ps.fixed_ranges[i].size == 0)
            abort();
    return 0;
}
