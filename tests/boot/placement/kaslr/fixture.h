// Shared fixture of the placement tests: fake physical memory, captured
// warnings and scripted randomness; the boot page and the fatal-stop catcher
// are the shared ones of tests/support.
#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "boot/placement/kaslr.h"
#include "standins/phys_fake/phys_fake.h"
#include "tests/support/boot_page.h"
#include "tests/support/fatal_stop.h"


// Fake physical memory: the one fake behind boot/phys_mem.h. Addresses
// outside every registered range are host pointers (the page, the command
// line).
using FakePhys = PhysFake;

// Captured diagnostics.
extern std::vector<std::string> warnings;

// Scripted mix_boot_entropy: values are taken in order; when the script is
// empty the answer is 0. Every call is counted.
extern std::deque<uint64_t> entropy_script;
extern int entropy_calls;

// The stub's setting, for the UEFI memory-map walk.
extern bool fake_soft_reserve;

// One case of placement: a fresh record, zero as the image's bss holds it,
// and fresh surroundings (no warnings, no scripted entropy, soft reserve
// on, an empty heap). A test that runs several cases builds one per case.
struct PlacementCase {
    PlacementCase();
    placement_state st{};
};

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;

// ACPI table images.
using bytes = std::vector<uint8_t>;
// A root pointer: 20-byte sum and (revision above 1) 36-byte sum made right
// unless told otherwise.
bytes make_rsdp(uint8_t revision, uint32_t rsdt, uint64_t xsdt, bool good20 = true, bool good36 = true);
// A table: 36-byte header with `sig` and length 36 + body, then the body.
bytes make_table(const char* sig, const bytes& body);
// Root table entries of 4 (RSDT) or 8 (XSDT) bytes.
bytes root_body(const std::vector<uint64_t>& entries, int entry_size);
// SRAT body: table_revision and reserved, then the subtables.
bytes srat_body(const std::vector<bytes>& subtables);
bytes mem_affinity(uint64_t base, uint64_t length, uint32_t flags, uint8_t sublen = 40);
// Copies the image to fresh fake memory at pa.
void put_bytes(FakePhys& phys, uint64_t pa, const bytes& b);
// RSDP (revision 2) at rsdp_pa -> XSDT at rsdp_pa + 0x100 -> SRAT at
// rsdp_pa + 0x1000 with the given memory affinities (base, length, flags).
void put_srat(FakePhys& phys, uint64_t rsdp_pa, const std::vector<bytes>& subtables);
