// Memory acceptance and the unaccepted-memory table.
//
// A confidential guest must accept a page before it touches it. Firmware
// reports memory nobody accepted yet and may publish a table with one bit per
// unit (2 MiB in tables built here), set while the unit is still unaccepted;
// the kernel proper accepts whatever is still marked. The boot-protocol road
// accepts the units the kernel's destination covers and clears their bits;
// the UEFI road builds the table and marks the final memory map in it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

// Shared with the firmware and the kernel proper: offsets fixed.
struct efi_unaccepted_memory {
    uint32_t version;
    uint32_t unit_size;  // bytes of memory per bit
    uint64_t phys_base;  // address of unit 0
    uint64_t size;       // bitmap bytes
    uint64_t bitmap[];   // bit set = unit not accepted yet
};
static_assert(offsetof(efi_unaccepted_memory, version) == 0);
static_assert(offsetof(efi_unaccepted_memory, unit_size) == 4);
static_assert(offsetof(efi_unaccepted_memory, phys_base) == 8);
static_assert(offsetof(efi_unaccepted_memory, size) == 16);
static_assert(offsetof(efi_unaccepted_memory, bitmap) == 24);
static_assert(sizeof(efi_unaccepted_memory) == 24);

constexpr uint32_t UNACCEPTED_TABLE_VERSION = 1;
constexpr uint32_t UNACCEPTED_UNIT_SIZE = 0x200000;
// {d5d1de3c-105c-44f9-9ea9-bcef98120031} in its in-memory byte order.
constexpr uint8_t UNACCEPTED_TABLE_GUID[16] = {0x3c, 0xde, 0xd1, 0xd5, 0x5c, 0x10, 0xf9, 0x44,
                                               0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31};

constexpr const char UNACCEPTED_NO_CONFIG_MSG[] = "EFI config table not found.";
constexpr const char UNACCEPTED_BAD_VERSION_MSG[] = "Unknown version of unaccepted memory table\n";
constexpr const char ACCEPT_TDX_FAILED_MSG[] = "TDX: Failed to accept memory\n";
constexpr const char ACCEPT_UNKNOWN_PLATFORM_MSG[] = "Cannot accept memory: unknown platform\n";

// SEV status register bit of an SEV-SNP guest.
constexpr uint64_t SEV_STATUS_SNP = 1ull << 2;

extern "C" {
// The table in use: null until found (boot-protocol road) or built.
extern efi_unaccepted_memory* unaccepted_table;
// The one-time TDX probe of accept_memory_range (bss, zero at start).
extern uint8_t tdx_probed;
extern uint8_t tdx_detected;

// True when the table can be worked with: version 1, a unit size that is a
// power of two (anything else would divide by zero or give wrong masks), and
// a bitmap whose span ends at the top of physical memory (PHYS_ADDR_LIMIT) or
// below. A table that names memory past it describes no real memory, and its
// counts of units could pass 2^63 (1-byte units, say), which the bit
// routines would take as negative and mark nothing while the range is still
// handed on as RAM. Anything else is refused like an unknown version.
bool unaccepted_table_usable(const efi_unaccepted_memory* table);

// Accepts [start, end) on this platform (TDX, else SEV-SNP); returns only
// when it is accepted.
void accept_memory_range(uint64_t start, uint64_t end);

// Boot-protocol road: finds the firmware's table through the boot
// parameters; then accept_marked_memory accepts and clears the units that
// overlap [start, end).
bool find_unaccepted_table();
void accept_marked_memory(uint64_t start, uint64_t end);

// UEFI road (the table is built in unaccepted_efi.h), after leaving boot
// services: records one unaccepted range of the final memory map in the
// table, accepting at once what the bitmap cannot represent (with no table,
// the whole range). A descriptor whose end wraps past 2^64 stops the boot
// before it gets here; a range with end below start marks nothing.
void mark_unaccepted_range(uint64_t start, uint64_t end);
// The SEV status register as the UEFI road read it for the marking (detect_sev
// has not run there yet); 0 on the boot-protocol road.
extern uint64_t uefi_sev_status;

// SEV-SNP acceptance (snp_active, snp_accept_range) is in boot/coco/snp.h.
// The SEV status register, or 0 when CPUID does not report SEV.
uint64_t read_sev_status();
}

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
