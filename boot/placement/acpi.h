// The ACPI root pointer for the kernel proper, and the memory that the SRAT
// says can never be hot-removed (placement keeps the kernel inside it).
// Tables are read at their physical addresses.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct placement_state;

struct __attribute__((packed)) acpi_table_rsdp {
    char signature[8];             // "RSD PTR "
    uint8_t checksum;              // over the first 20 bytes
    char oem_id[6];
    uint8_t revision;              // above 1: the 36-byte form
    uint32_t rsdt_physical_address;
    uint32_t length;
    uint64_t xsdt_physical_address;
    uint8_t extended_checksum;     // over all 36 bytes
    uint8_t reserved[3];
};

struct __attribute__((packed)) acpi_table_header {
    char signature[4];
    uint32_t length;
    uint8_t revision;
    uint8_t checksum;
    char oem_id[6];
    char oem_table_id[8];
    uint32_t oem_revision;
    char asl_compiler_id[4];
    uint32_t asl_compiler_revision;
};

struct __attribute__((packed)) acpi_table_srat {
    acpi_table_header header;
    uint32_t table_revision;
    uint64_t reserved;
};

struct __attribute__((packed)) acpi_subtable_header {
    uint8_t type;
    uint8_t length;                // header included
};

struct __attribute__((packed)) acpi_srat_mem_affinity {
    acpi_subtable_header header;
    uint32_t proximity_domain;
    uint16_t reserved;
    uint64_t base_address;
    uint64_t length;
    uint32_t reserved1;
    uint32_t flags;
    uint64_t reserved2;
};

static_assert(sizeof(acpi_table_rsdp) == 36);
static_assert(offsetof(acpi_table_rsdp, revision) == 15);
static_assert(offsetof(acpi_table_rsdp, rsdt_physical_address) == 16);
static_assert(offsetof(acpi_table_rsdp, length) == 20);
static_assert(offsetof(acpi_table_rsdp, xsdt_physical_address) == 24);
static_assert(offsetof(acpi_table_rsdp, extended_checksum) == 32);
static_assert(sizeof(acpi_table_header) == 36);
static_assert(offsetof(acpi_table_header, length) == 4);
static_assert(sizeof(acpi_table_srat) == 48);
static_assert(sizeof(acpi_subtable_header) == 2);
static_assert(sizeof(acpi_srat_mem_affinity) == 40);
static_assert(offsetof(acpi_srat_mem_affinity, base_address) == 8);
static_assert(offsetof(acpi_srat_mem_affinity, length) == 16);
static_assert(offsetof(acpi_srat_mem_affinity, flags) == 28);

constexpr uint8_t ACPI_SRAT_TYPE_MEMORY_AFFINITY = 1;
constexpr uint32_t ACPI_SRAT_MEM_HOT_PLUGGABLE = 1u << 1;

constexpr uint32_t ACPI_RSDP_V1_SIZE = 20;  // what the first checksum covers
constexpr uint32_t ACPI_RSDP_SCAN_STEP = 16;

// BIOS areas searched for the root pointer.
constexpr uint64_t BIOS_EBDA_SEGMENT_PTR = 0x40e;  // u16 real-mode segment
constexpr uint64_t BIOS_EBDA_MIN_ADDR = 0x400;     // at or below: no EBDA
constexpr uint32_t BIOS_EBDA_SCAN_SIZE = 1024;
constexpr uint64_t BIOS_ROM_SCAN_START = 0xe0000;
constexpr uint32_t BIOS_ROM_SCAN_SIZE = 0x20000;

// UEFI configuration-table GUIDs of the ACPI root pointer, in UEFI byte order.
extern const uint8_t ACPI_20_TABLE_GUID[16];
extern const uint8_t ACPI_10_TABLE_GUID[16];

// The preset acpi_rsdp_addr, else the UEFI configuration tables (ACPI 2.0,
// then 1.0), else the EBDA and the BIOS ROM window; 0 when none is found.
// Stops the boot when efi_info claims UEFI firmware but names no usable tables.
uint64_t locate_rsdp();

// The first valid root pointer at a 16-byte step in [start, start + length).
uint64_t scan_for_rsdp(uint64_t start, uint32_t length);

// Collects the SRAT's memory that is not hot-pluggable into ps.fixed_ranges
// and returns how many entries are valid; 0 means no restriction.
int count_fixed_memory_ranges(placement_state& ps);
