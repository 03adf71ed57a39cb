/*
 * Supplies the surroundings that placement code links against in tests and builds ACPI images for
 * it to parse. Warnings are recorded, fatal stops go to the recording halt, and entropy comes from
 * a script, all through globals that constructing a PlacementCase resets. The table builders nest:
 * subtables go into an SRAT body, bodies into tables, and put_srat lays the finished chain out in
 * fake memory.
 */
#include "tests/boot/placement/kaslr/fixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "boot/efistub/settings.h"
#include "boot/extract/diag.h"
#include "boot/extract/heap.h"
#include "boot/placement/kaslr.h"

std::vector<std::string> warnings;
std::deque<uint64_t> entropy_script;
int entropy_calls;
bool fake_soft_reserve = true;

extern "C" void boot_warn(const char* msg)
{
    warnings.emplace_back(msg);
}

// The stop goes to the recording halt, where fatal_stop_of catches it.
extern "C" void boot_fatal(const char* msg)
{
    boot_halt(msg);
}

bool soft_reserve_enabled()
{
    return fake_soft_reserve;
}

#if !defined(PLACEMENT_REAL_ENTROPY)
uint64_t mix_boot_entropy()
{
    entropy_calls++;
    if (entropy_script.empty())
        return 0;
    uint64_t v = entropy_script.front();
    entropy_script.pop_front();
    return v;
}
#endif

// Shared by all cases: a new PlacementCase installs the heap over the same bytes, so blocks from
// an earlier case must not be used afterwards.
alignas(8) static uint8_t test_heap[BOOT_HEAP_SIZE];

PlacementCase::PlacementCase()
{
    warnings.clear();
    entropy_script.clear();
    entropy_calls = 0;
    fake_soft_reserve = true;
    boot_heap_install(reinterpret_cast<uintptr_t>(test_heap), sizeof(test_heap));
}

// The paging depth placement reads for its limit (4 levels unless a test says).
extern "C" {
// The PlacementCase constructor leaves this alone, so a test that sets it has to put 0 back.
int pgtable_l5_enabled = 0;
}

static void put_le(bytes& b, size_t at, uint64_t v, int n)
{
    for (int i = 0; i < n; i++)
        b[at + i] = (uint8_t)(v >> (8 * i));
}

bytes make_rsdp(uint8_t revision, uint32_t rsdt, uint64_t xsdt, bool good20, bool good36)
{
    bytes b(36, 0);
    memcpy(b.data(), "RSD PTR ", 8);
    memcpy(b.data() + 9, "KIMGTS", 6);
    b[15] = revision;
    put_le(b, 16, rsdt, 4);
    put_le(b, 20, 36, 4);
    put_le(b, 24, xsdt, 8);
    uint8_t sum = 0;
    for (int i = 0; i < 20; i++)
        sum += b[i];
    // Byte 8 is still zero while summed, so storing the negated sum brings the 20 bytes to 0
    // modulo 256: a sum of 0xf0 stores 0x10. A bad sum is off by one. The 36-byte sum covers byte
    // 8 and so must come second.
    b[8] = (uint8_t)(-sum + (good20 ? 0 : 1));
    sum = 0;
    for (int i = 0; i < 36; i++)
        sum += b[i];
    b[32] = (uint8_t)(-sum + (good36 ? 0 : 1));
    return b;
}

bytes make_table(const char* sig, const bytes& body)
{
    bytes b(36, 0);
    memcpy(b.data(), sig, 4);
    put_le(b, 4, 36 + body.size(), 4);
    b[8] = 1;
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

bytes root_body(const std::vector<uint64_t>& entries, int entry_size)
{
    bytes b(entries.size() * entry_size, 0);
    for (size_t i = 0; i < entries.size(); i++)
        put_le(b, i * entry_size, entries[i], entry_size);
    return b;
}

bytes srat_body(const std::vector<bytes>& subtables)
{
    bytes b(12, 0);
    b[0] = 1;
    for (const bytes& s : subtables)
        b.insert(b.end(), s.begin(), s.end());
    return b;
}

bytes mem_affinity(uint64_t base, uint64_t length, uint32_t flags, uint8_t sublen)
{
    bytes b(40, 0);
    b[0] = 1;
    b[1] = sublen;
    put_le(b, 8, base, 8);
    put_le(b, 16, length, 8);
    put_le(b, 28, flags, 4);
    // Built at full size first, then cut or zero-extended: a sublen of 24 drops the flags at
    // offset 28, while 48 adds eight zero bytes.
    b.resize(sublen);
    return b;
}

void put_bytes(FakePhys& phys, uint64_t pa, const bytes& b)
{
    memcpy(phys.add(pa, b.size()), b.data(), b.size());
}

void put_srat(FakePhys& phys, uint64_t rsdp_pa, const std::vector<bytes>& subtables)
{
    put_bytes(phys, rsdp_pa, make_rsdp(2, 0, rsdp_pa + 0x100));
    put_bytes(phys, rsdp_pa + 0x100, make_table("XSDT", root_body({rsdp_pa + 0x1000}, 8)));
    put_bytes(phys, rsdp_pa + 0x1000, make_table("SRAT", srat_body(subtables)));
}
