// Randomized placement: the memory walk, the slot runs and the choice.
#include "boot/placement/kaslr.h"

#include "boot/boot_params.h"
#include "boot/efistub/settings.h"
#include "boot/extract/canonical.h"
#include "boot/extract/cmdline.h"
#include "boot/extract/diag.h"
#include "boot/extract/string.h"
#include "boot/placement/acpi.h"
#include "boot/placement/entropy.h"
#include "boot/placement/fwtables.h"
#include "boot/placement/paging.h"
#include "boot/phys_mem.h"

mem_range avoid_list[AVOID_ENTRIES];
int avoid_region_count;
bool avoid_overflow;
uint64_t placement_limit;
bool gb_page_flag;
uint64_t gb_page_budget;
slot_run slot_runs[MAX_SLOT_RUNS];
uint32_t slot_run_count;
uint64_t slot_total;
mem_range fixed_ranges[MAX_FIXED_RANGES];
int fixed_range_count;

static inline uint64_t align_up(uint64_t v, uint64_t a)
{
    return (v + a - 1) & ~(a - 1);
}

static inline uint64_t align_down(uint64_t v, uint64_t a)
{
    return v & ~(a - 1);
}

void reset_placement_state()
{
    memset(avoid_list, 0, sizeof(avoid_list));
    avoid_region_count = 0;
    avoid_overflow = false;
    placement_limit = 0;
    gb_page_flag = false;
    gb_page_budget = 0;
    memset(slot_runs, 0, sizeof(slot_runs));
    slot_run_count = 0;
    slot_total = 0;
    memset(fixed_ranges, 0, sizeof(fixed_ranges));
    fixed_range_count = 0;
}

void store_slot_run(mem_range window, uint64_t image_size)
{
    if (slot_run_count == MAX_SLOT_RUNS)
        return;
    slot_run& run = slot_runs[slot_run_count++];
    run.base = window.start;
    run.count = 1 + (window.size - image_size) / PLACEMENT_ALIGN;
    slot_total += run.count;
}

void record_slot_window(mem_range window, uint64_t image_size)
{
    if (gb_page_budget == 0) {
        store_slot_run(window, image_size);
        return;
    }
    uint64_t base = window.start;
    uint64_t end = window.start + window.size;
    uint64_t gb_start = align_up(base, GB_PAGE_SIZE);
    uint64_t gb_end = align_down(end, GB_PAGE_SIZE);
    if (gb_start >= gb_end) {
        store_slot_run(window, image_size);
        return;
    }
    if (base + image_size <= gb_start)
        store_slot_run({base, gb_start - base}, image_size);

    // Whole 1 GiB pages [gb_start, gb_end) are withheld while the budget lasts.
    uint64_t pages = (gb_end - gb_start) / GB_PAGE_SIZE;
    if (pages > gb_page_budget) {
        gb_end = gb_start + gb_page_budget * GB_PAGE_SIZE;
        gb_page_budget = 0;
    } else {
        gb_page_budget -= pages;
    }

    if (gb_end + image_size <= end)
        store_slot_run({gb_end, end - gb_end}, image_size);
}

// Of the ranges overlapping [start, end), the one that starts lowest (the
// first met on equal starts); false when none does.
static bool lowest_overlap(uint64_t start, uint64_t end, mem_range* found)
{
    bool any = false;
    auto consider = [&](uint64_t s, uint64_t n) {
        // A range of size 0 strictly inside the window still splits it.
        if (s < end && s + n > start && (!any || s < found->start)) {
            found->start = s;
            found->size = n;
            any = true;
        }
    };

    for (int i = 0; i < AVOID_ENTRIES; i++)
        consider(avoid_list[i].start, avoid_list[i].size);

    for (uint64_t node = active_boot_params->hdr.setup_data; node;
         node = phys_read64(node + offsetof(setup_data, next))) {
        require_canonical(node, sizeof(setup_data), "setup_data");
        uint32_t type = phys_read32(node + offsetof(setup_data, type));
        uint32_t len = phys_read32(node + offsetof(setup_data, len));
        consider(node, setup_data_node_size(len));
        if (type == SETUP_DATA_INDIRECT) {
            uint64_t ind = node + offsetof(setup_data, data);
            require_canonical(ind, sizeof(setup_indirect), "setup_data");
            if (phys_read32(ind + offsetof(setup_indirect, type)) != SETUP_DATA_INDIRECT)
                consider(phys_read64(ind + offsetof(setup_indirect, addr)),
                         phys_read64(ind + offsetof(setup_indirect, len)));
        }
    }
    return any;
}

void scan_region_for_slots(mem_range region, uint64_t minimum, uint64_t image_size)
{
    uint64_t start = region.start > minimum ? region.start : minimum;
    uint64_t end = region.start + region.size;
    if (end > placement_limit)
        end = placement_limit;

    while (slot_run_count < MAX_SLOT_RUNS) {
        start = align_up(start, PLACEMENT_ALIGN);
        if (start > end || end - start < image_size)
            return;

        mem_range overlap;
        if (!lowest_overlap(start, end, &overlap)) {
            record_slot_window({start, end - start}, image_size);
            return;
        }
        if (overlap.start >= start + image_size)
            record_slot_window({start, overlap.start - start}, image_size);
        // A range reaching the top of the address space (say "memmap" with a
        // size near 2^64) leaves nothing above it; rounding its end up must
        // not wrap to 0 and restart the walk from the bottom, for ever.
        start = overlap.start + overlap.size;
        if (align_up(start, PLACEMENT_ALIGN) < start)
            return;
    }
}

bool scan_memory_region(mem_range region, uint64_t minimum, uint64_t image_size)
{
    if (fixed_range_count == 0) {
        scan_region_for_slots(region, minimum, image_size);
        return slot_run_count == MAX_SLOT_RUNS;
    }

    uint64_t region_end = region.start + region.size;
    for (int i = 0; i < fixed_range_count; i++) {
        uint64_t fixed_start = fixed_ranges[i].start;
        uint64_t fixed_end = fixed_start + fixed_ranges[i].size;
        if (region_end <= fixed_start || region.start >= fixed_end)
            continue;
        uint64_t s = region.start > fixed_start ? region.start : fixed_start;
        uint64_t e = region_end < fixed_end ? region_end : fixed_end;
        scan_region_for_slots({s, e - s}, minimum, image_size);
        if (slot_run_count == MAX_SLOT_RUNS)
            return true;
    }
    return false;
}

// Usable memory from the firmware's UEFI map: conventional or unaccepted
// memory, without specific-purpose memory while that is kept apart, and only
// mirrored memory when the map has any.
static void walk_efi_memory_map(const boot_params* bp, uint64_t minimum, uint64_t image_size)
{
    const efi_info& ei = bp->efi_info;
    uint64_t map = (uint64_t)ei.efi_memmap_hi << 32 | ei.efi_memmap;
    uint32_t desc_size = ei.efi_memdesc_size;
    uint32_t count = desc_size ? ei.efi_memmap_size / desc_size : 0;
    if (count)
        require_canonical(map, (uint64_t)count * desc_size, "the EFI memory map");

    bool have_mirror = false;
    for (uint32_t i = 0; i < count; i++) {
        const efi_memory_desc* d = phys_ptr<const efi_memory_desc>(map + (uint64_t)i * desc_size);
        if (d->attribute & EFI_MEMORY_MORE_RELIABLE) {
            have_mirror = true;
            break;
        }
    }

    for (uint32_t i = 0; i < count; i++) {
        const efi_memory_desc* d = phys_ptr<const efi_memory_desc>(map + (uint64_t)i * desc_size);
        if (d->type != EFI_CONVENTIONAL_MEMORY && d->type != EFI_UNACCEPTED_MEMORY)
            continue;
        if (soft_reserve_enabled() && (d->attribute & EFI_MEMORY_SP))
            continue;
        if (have_mirror && !(d->attribute & EFI_MEMORY_MORE_RELIABLE))
            continue;
        if (scan_memory_region({d->phys_addr, d->num_pages * EFI_PAGE_SIZE}, minimum, image_size))
            return;
    }
}

static void walk_e820_table(const boot_params* bp, uint64_t minimum, uint64_t image_size)
{
    uint32_t n = e820_count(bp);
    for (uint32_t i = 0; i < n; i++) {
        const boot_e820_entry& e = bp->e820_table[i];
        if (e.type != E820_TYPE_RAM)
            continue;
        if (scan_memory_region({e.addr, e.size}, minimum, image_size))
            return;
    }
}

static void walk_usable_memory(const boot_params* bp, uint64_t minimum, uint64_t image_size)
{
    if (boot_efi_kind(bp) != EFI_FIRMWARE_NONE)
        walk_efi_memory_map(bp, minimum, image_size);
    else
        walk_e820_table(bp, minimum, image_size);
}

uint64_t slot_address(uint64_t random)
{
    if (slot_total == 0)
        return 0;
    uint64_t r = random % slot_total;
    for (uint32_t i = 0; i < slot_run_count; i++) {
        if (r < slot_runs[i].count)
            return slot_runs[i].base + r * PLACEMENT_ALIGN;
        r -= slot_runs[i].count;
    }
    return 0;
}

void pick_kernel_location(uint64_t input, uint64_t input_len, uint64_t* output, uint64_t output_size,
                          uint64_t* virt)
{
    (void)input_len;
    boot_params* bp = active_boot_params;

    // Only the word itself counts; no command line (-1) is no "nokaslr".
    if (find_option_flag("nokaslr") > 0) {
        boot_warn("KASLR disabled: 'nokaslr' on cmdline.");
        return;
    }
    bp->hdr.loadflags = bp->hdr.loadflags | LOADFLAG_RANDOMIZED;

    placement_limit = pgtable_l5_enabled ? PLACEMENT_LIMIT_L5 : PLACEMENT_LIMIT_L4;

    uint64_t cmdline = boot_cmdline_addr(bp);
    avoid_list[AVOID_DECOMPRESSION] = {input, *output + bp->hdr.init_size - input};
    avoid_list[AVOID_INITRD] = {boot_ramdisk_addr(bp), boot_ramdisk_size(bp)};
    if (cmdline)
        avoid_list[AVOID_CMDLINE] = {cmdline,
                                     strnlen(phys_ptr<const char>(cmdline, 1), CMDLINE_COPY_MAX) + 1};
    avoid_list[AVOID_BOOT_PARAMS] = {(uint64_t)(uintptr_t)bp, BOOT_PARAMS_SIZE};

    if (cmdline)
        scan_placement_options(cmdline);

    fixed_range_count = count_fixed_memory_ranges();

    uint64_t minimum = align_up(*output < PLACEMENT_MIN_CAP ? *output : PLACEMENT_MIN_CAP, PLACEMENT_ALIGN);

    bool physical = false;
    if (minimum + output_size <= placement_limit && !avoid_overflow) {
        walk_usable_memory(bp, minimum, output_size);
        if (slot_total != 0) {
            uint64_t chosen = slot_address(mix_boot_entropy());
            if (chosen < minimum || chosen + output_size > placement_limit) {
                boot_warn("Invalid physical address chosen!\n");
            } else {
                *output = chosen;
                physical = true;
            }
        }
    }
    if (!physical)
        boot_warn("Physical KASLR disabled: no suitable memory region!");

    // The virtual placement is randomized even when the physical one is not.
    uint64_t slots = 1 + (KERNEL_MAP_LIMIT - KERNEL_PHYS_BASE - output_size) / PLACEMENT_ALIGN;
    *virt = KERNEL_PHYS_BASE + (mix_boot_entropy() % slots) * PLACEMENT_ALIGN;
}
