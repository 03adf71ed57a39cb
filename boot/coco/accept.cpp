// Memory acceptance: the platform dispatch, and the unaccepted-memory table
// on the boot-protocol road and in the marking of the UEFI road.
#include "boot/coco/unaccepted.h"

#include "boot/boot_params.h"
#include "boot/coco/bitmap.h"
#include "boot/coco/snp.h"
#include "boot/coco/tdx.h"
#include "boot/extract/diag.h"
#include "boot/phys_mem.h"
#include "boot/placement/fwtables.h"

efi_unaccepted_memory* unaccepted_table;
uint8_t tdx_probed;
uint8_t tdx_detected;
uint64_t uefi_sev_status;

namespace {

uint64_t min_u64(uint64_t a, uint64_t b) { return a < b ? a : b; }
uint64_t max_u64(uint64_t a, uint64_t b) { return a > b ? a : b; }

// Bytes of memory the bitmap spans from phys_base. A table in use ends at
// the top of physical memory or below (unaccepted_table_usable); saturating
// rather than wrapping keeps one that did not from treating its whole range
// as past the span.
uint64_t table_span(const efi_unaccepted_memory* t)
{
    uint64_t unit = t->unit_size;
    if (t->size > ~0ull / 8 / unit)
        return ~0ull;
    return t->size * 8 * unit;
}

} // namespace

extern "C" bool unaccepted_table_usable(const efi_unaccepted_memory* table)
{
    uint32_t unit = table->unit_size;
    if (table->version != UNACCEPTED_TABLE_VERSION || unit == 0 || (unit & (unit - 1)) != 0)
        return false;
    // size x 8 x unit bytes from phys_base must end at PHYS_ADDR_LIMIT or
    // below, compared without forming a product or a sum that could wrap.
    if (table->phys_base > PHYS_ADDR_LIMIT)
        return false;
    return table->size <= (PHYS_ADDR_LIMIT - table->phys_base) / unit / 8;
}

extern "C" void accept_memory_range(uint64_t start, uint64_t end)
{
    if (!tdx_probed) {
        tdx_detected = tdx_cpuid_says_tdx() ? 1 : 0;
        tdx_probed = 1;
    }
    if (tdx_detected) {
        if (!tdx_accept_range(start, end))
            boot_fatal_fmt("%s", ACCEPT_TDX_FAILED_MSG);
        return;
    }
    if (snp_active() || (uefi_sev_status & SEV_STATUS_SNP)) {
        snp_accept_range(start, end);
        return;
    }
    boot_fatal(ACCEPT_UNKNOWN_PLATFORM_MSG);
}

extern "C" bool find_unaccepted_table()
{
    const boot_params* bp = active_boot_params;
    if (boot_efi_kind(bp) == EFI_FIRMWARE_NONE)
        return false;
    uint64_t tables;
    uint32_t count;
    if (boot_params_config_tables(bp, &tables, &count) != 0) {
        boot_warn(UNACCEPTED_NO_CONFIG_MSG);
        return false;
    }
    uint64_t address = find_vendor_table_in(bp, tables, count, UNACCEPTED_TABLE_GUID);
    if (address == 0)
        return false;
    auto* table = phys_ptr<efi_unaccepted_memory>(address);
    if (!unaccepted_table_usable(table))
        boot_fatal(UNACCEPTED_BAD_VERSION_MSG);
    unaccepted_table = table;
    return true;
}

extern "C" void accept_marked_memory(uint64_t start, uint64_t end)
{
    efi_unaccepted_memory* t = unaccepted_table;
    if (t == nullptr || end < t->phys_base)
        return;
    start = max_u64(start, t->phys_base);
    uint64_t unit = t->unit_size;
    uint64_t s = start - t->phys_base;
    uint64_t e = min_u64(end - t->phys_base, table_span(t));
    uint64_t first = s / unit;
    uint64_t limit = e / unit + (e % unit != 0);
    for (;;) {
        uint64_t rs = find_next_bit(t->bitmap, limit, first);
        uint64_t re = find_next_zero_bit(t->bitmap, limit, rs + 1);
        if (rs >= limit)
            break;
        accept_memory_range(t->phys_base + rs * unit, t->phys_base + re * unit);
        __bitmap_clear(t->bitmap, rs, (int64_t)(re - rs));
        first = re + 1;
    }
}

extern "C" void mark_unaccepted_range(uint64_t start, uint64_t end)
{
    // Runs before the stub's detect_sev, so sev_status cannot tell an
    // SEV-SNP guest yet: the register is read here, so acceptance never
    // mistakes such a guest for an unknown platform.
    uefi_sev_status = read_sev_status();
    // The conversion stops the boot on a descriptor whose end wraps
    // (efi_descriptor_end) before it calls this, so no real range ends below
    // its start; a caller's slip must not become a count that writes past
    // the bitmap.
    if (end < start)
        return;
    efi_unaccepted_memory* t = unaccepted_table;
    // Nothing to hand the range over in: accepted now, so the kernel proper
    // never touches memory it was told is usable but nobody accepted.
    if (t == nullptr) {
        accept_memory_range(start, end);
        return;
    }
    uint64_t unit = t->unit_size;
    uint64_t base = t->phys_base;
    if (end - start < 2 * unit) {
        accept_memory_range(start, end);
        return;
    }
    // Units lie on the table's own grid, from phys_base: a firmware's table
    // need not start on a multiple of its unit. (The unit is a power of two,
    // so the offset is right for addresses below the base too.)
    if ((start - base) % unit) {
        uint64_t up = start - (start - base) % unit + unit;
        accept_memory_range(start, up);
        start = up;
    }
    if ((end - base) % unit) {
        uint64_t down = end - (end - base) % unit;
        accept_memory_range(down, end);
        end = down;
    }
    if (start < base) {
        accept_memory_range(start, min_u64(base, end));
        start = base;
    }
    if (end < base)
        return;
    uint64_t span = table_span(t);
    if (end - base > span) {
        uint64_t cut = max_u64(start, base + span);
        accept_memory_range(cut, end);
        end = cut;
    }
    // Below 2^52 units: the table ends at the top of physical memory, so the
    // count stays positive as the bit routines take it.
    __bitmap_set(t->bitmap, (start - base) / unit, (int64_t)((end - start) / unit));
}
