// The ACPI root pointer and the SRAT's non-hot-pluggable memory.
#include "boot/placement/acpi.h"

#include "boot/boot_params.h"
#include "boot/extract/canonical.h"
#include "boot/extract/cmdline.h"
#include "boot/extract/diag.h"
#include "boot/extract/string.h"
#include "boot/placement/fwtables.h"
#include "boot/placement/kaslr.h"
#include "boot/phys_mem.h"

// {8868e871-e4f1-11d3-bc22-0080c73c8881}
const uint8_t ACPI_20_TABLE_GUID[16] = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                                        0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
// {eb9d2d30-2d88-11d3-9a16-0090273fc14d}
const uint8_t ACPI_10_TABLE_GUID[16] = {0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11,
                                        0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d};

// Adds modulo 256. ACPI checksum bytes are chosen so that the covered range sums to 0, so any
// other result marks it as damaged.
static uint8_t byte_sum(const uint8_t* p, uint32_t n)
{
    uint8_t sum = 0;
    for (uint32_t i = 0; i < n; i++)
        sum = (uint8_t)(sum + p[i]);
    return sum;
}

uint64_t scan_for_rsdp(uint64_t start, uint32_t length)
{
    for (uint64_t p = start; p < start + length; p += ACPI_RSDP_SCAN_STEP) {
        const uint8_t* b = phys_ptr<const uint8_t>(p, ACPI_RSDP_V1_SIZE);
        if (memcmp(b, "RSD PTR ", 8) != 0 || byte_sum(b, ACPI_RSDP_V1_SIZE) != 0)
            continue;
        // Revisions above 1 carry a second checksum over all 36 bytes. A candidate failing it is
        // passed over and the scan goes on to the next step.
        if (b[offsetof(acpi_table_rsdp, revision)] > 1) {
            b = phys_ptr<const uint8_t>(p, sizeof(acpi_table_rsdp));
            if (byte_sum(b, sizeof(acpi_table_rsdp)) != 0)
                continue;
        }
        return p;
    }
    return 0;
}

uint64_t locate_rsdp()
{
    const boot_params* bp = active_boot_params;
    // A preset address wins without its signature or checksum being looked at here.
    if (bp->acpi_rsdp_addr)
        return bp->acpi_rsdp_addr;

    if (boot_efi_kind(bp) != EFI_FIRMWARE_NONE) {
        // A loader that records UEFI firmware must also record its tables.
        if (boot_efi_systab(bp) == 0)
            boot_fatal("EFI support advertised, but unable to locate system table.");
        uint64_t tables = 0;
        uint32_t count = 0;
        if (boot_params_config_tables(bp, &tables, &count) != 0 || tables == 0)
            boot_fatal("EFI config table not found.");
        uint64_t rsdp = find_vendor_table_in(bp, tables, count, ACPI_20_TABLE_GUID);
        if (!rsdp)
            rsdp = find_vendor_table_in(bp, tables, count, ACPI_10_TABLE_GUID);
        // Firmware tables without either GUID are no error; the search then falls through to the
        // BIOS areas.
        if (rsdp)
            return rsdp;
    }

    // The BIOS data area holds a real-mode segment, so shifting by 4 gives the address: 0x9fc0
    // becomes 0x9fc00. A zero word yields 0 and the EBDA scan is skipped.
    uint64_t ebda = (uint64_t)phys_read16(BIOS_EBDA_SEGMENT_PTR) << 4;
    if (ebda > BIOS_EBDA_MIN_ADDR) {
        uint64_t rsdp = scan_for_rsdp(ebda, BIOS_EBDA_SCAN_SIZE);
        if (rsdp)
            return rsdp;
    }
    return scan_for_rsdp(BIOS_ROM_SCAN_START, BIOS_ROM_SCAN_SIZE);
}

// Option "acpi": its value when it is exactly `word`.
static bool acpi_option_is(const char* word, int word_len)
{
    // Matching the returned length as well as the text keeps a longer value that merely begins
    // with the word from counting.
    char value[10];
    return find_option_value("acpi", value, sizeof(value)) == word_len &&
           strncmp(value, word, word_len) == 0;
}

// The root pointer named by "acpi_rsdp" (hexadecimal), else the one the
// boot parameters carry.
static uint64_t srat_rsdp()
{
    // Room for "0x", 16 hex digits and the terminator. Text that does not parse, or parses to 0,
    // falls back to the preset address.
    char text[19] = {};
    if (find_option_value("acpi_rsdp", text, sizeof(text)) >= 0) {
        unsigned long value = 0;
        if (parse_ulong_plus(text, 16, &value) == 0 && value != 0) {
            require_canonical(value, sizeof(acpi_table_rsdp), "acpi_rsdp");
            return value;
        }
    }
    const uint64_t preset = active_boot_params->acpi_rsdp_addr;
    if (preset)
        require_canonical(preset, sizeof(acpi_table_rsdp), "acpi_rsdp_addr");
    return preset;
}

static uint64_t find_srat(uint64_t rsdp)
{
    // Starts from the 32-bit RSDT and moves to the XSDT only when the revision is above 1, its
    // address is not 0 and "acpi=rsdt" was not given. entry_size then records which root is in
    // use.
    uint64_t root = phys_read32(rsdp + offsetof(acpi_table_rsdp, rsdt_physical_address));
    uint32_t entry_size = 4;
    if (!acpi_option_is("rsdt", 4) && phys_read8(rsdp + offsetof(acpi_table_rsdp, revision)) > 1) {
        uint64_t xsdt = phys_read64(rsdp + offsetof(acpi_table_rsdp, xsdt_physical_address));
        if (xsdt) {
            root = xsdt;
            entry_size = 8;
        }
    }
    if (!root)
        return 0;

    const char* root_name = entry_size == 8 ? "XSDT" : "RSDT";
    // The range is checked twice: the header before its length is read, then the full length
    // before the entries are.
    require_canonical(root, sizeof(acpi_table_header), root_name);
    uint32_t length = phys_read32(root + offsetof(acpi_table_header, length));
    if (length < sizeof(acpi_table_header) + entry_size)
        return 0;
    require_canonical(root, length, root_name);
    // Division drops an incomplete last entry: an XSDT of 102 bytes has (102 - 36) / 8 = 8
    // entries.
    uint32_t entries = (length - (uint32_t)sizeof(acpi_table_header)) / entry_size;
    for (uint32_t i = 0; i < entries; i++) {
        // Entries begin at offset 36, so 8-byte ones may not be naturally aligned; phys_read64
        // builds the value from single bytes.
        uint64_t at = root + sizeof(acpi_table_header) + (uint64_t)i * entry_size;
        uint64_t table = entry_size == 8 ? phys_read64(at) : phys_read32(at);
        if (!table)
            continue;
        require_canonical(table, sizeof(acpi_table_header), entry_size == 8 ? "an XSDT entry" : "an RSDT entry");
        if (memcmp(phys_ptr<const char>(table, 4), "SRAT", 4) == 0)
            return table;
    }
    return 0;
}

int count_fixed_memory_ranges(placement_state& ps)
{
    if (acpi_option_is("off", 3))
        return 0;
    uint64_t rsdp = srat_rsdp();
    if (!rsdp)
        return 0;
    uint64_t srat = find_srat(rsdp);
    if (!srat)
        return 0;

    const uint32_t srat_length = phys_read32(srat + offsetof(acpi_table_header, length));
    require_canonical(srat, srat_length, "SRAT");
    uint64_t end = srat + srat_length;
    int count = 0;
    for (uint64_t p = srat + sizeof(acpi_table_srat); p + sizeof(acpi_subtable_header) < end;) {
        uint8_t type = phys_read8(p + offsetof(acpi_subtable_header, type));
        uint8_t length = phys_read8(p + offsetof(acpi_subtable_header, length));
        // A zero length would leave p in place and loop for ever. Like the other malformed cases
        // it returns 0, which tells the caller there is no restriction even if ranges were already
        // stored in ps.
        if (length == 0)
            return 0;
        if (type == ACPI_SRAT_TYPE_MEMORY_AFFINITY) {
            // The entry is read at its full layout: one that is shorter than
            // that layout or runs past the table is malformed, and the whole
            // table is given up rather than read beyond its end.
            if (length < sizeof(acpi_srat_mem_affinity) || p + length > end)
                return 0;
            uint32_t flags = phys_read32(p + offsetof(acpi_srat_mem_affinity, flags));
            uint64_t base = phys_read64(p + offsetof(acpi_srat_mem_affinity, base_address));
            uint64_t size = phys_read64(p + offsetof(acpi_srat_mem_affinity, length));
            if (!(flags & ACPI_SRAT_MEM_HOT_PLUGGABLE) && size != 0) {
                ps.fixed_ranges[count].start = base;
                ps.fixed_ranges[count].size = size;
                count++;
            }
            // Tested after each store, so the next index stays below MAX_FIXED_RANGES. A table
            // that fills the array is given up as a whole, and at most MAX_FIXED_RANGES - 1 ranges
            // are reported.
            if (count == MAX_FIXED_RANGES)
                return 0;
        }
        p += length;
    }
    return count;
}
