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
#include "boot/setup_data_walk.h"

// Draws a random physical address for the kernel and, separately, a random virtual one.
// pick_kernel_location first fills placement_state with the ranges to avoid, the limit and the
// fixed ranges, then walks the firmware's memory map. Usable regions pass through
// scan_memory_region and scan_region_for_slots, which carve them around the avoided ranges, then
// record_slot_window, which holds back 1 GiB pages, and store_slot_run, which appends runs of
// candidates. slot_address turns a random number into one of those candidates. Every restriction
// must be in the record before the walk, because stored runs are not revisited.
static inline uint64_t align_up(uint64_t v, uint64_t a)
{
    return (v + a - 1) & ~(a - 1);
}

// The mask is right only when `a` is a power of two, as in align_up. Near 2^64 align_up wraps to a
// small value, while this one cannot wrap.
static inline uint64_t align_down(uint64_t v, uint64_t a)
{
    return v & ~(a - 1);
}

// The window must be at least image_size long, or the subtraction wraps, and its start must
// already be aligned, since it becomes the first candidate as it stands. A 10 MiB window and a 6
// MiB image give 1 + 4/2 = 3 candidates, at offsets 0, 2 and 4 MiB.
void store_slot_run(placement_state& ps, mem_range window, uint64_t image_size)
{
    // Once the table is full, further windows are dropped without touching slot_total, so the
    // total stays equal to the sum of the stored counts.
    if (ps.slot_run_count == MAX_SLOT_RUNS)
        return;
    slot_run& run = ps.slot_runs[ps.slot_run_count++];
    run.base = window.start;
    run.count = 1 + (window.size - image_size) / PLACEMENT_ALIGN;
    ps.slot_total += run.count;
}

// Splits a window around the 1 GiB pages still owed to the budget and stores what is left on
// either side. With a budget of 1, a window from 0.5 to 3.5 GiB holds whole pages from 1 to 3 GiB;
// the first is withheld, leaving runs in 0.5-1 GiB and 2-3.5 GiB.
void record_slot_window(placement_state& ps, mem_range window, uint64_t image_size)
{
    if (ps.gb_page_budget == 0) {
        store_slot_run(ps, window, image_size);
        return;
    }
    uint64_t base = window.start;
    uint64_t end = window.start + window.size;
    uint64_t gb_start = align_up(base, GB_PAGE_SIZE);
    uint64_t gb_end = align_down(end, GB_PAGE_SIZE);
    // Rounding inwards can cross over: a window from 1.2 to 1.8 GiB gives gb_start 2 GiB and
    // gb_end 1 GiB. It holds no whole page, so nothing is charged to the budget.
    if (gb_start >= gb_end) {
        store_slot_run(ps, window, image_size);
        return;
    }
    if (base + image_size <= gb_start)
        store_slot_run(ps, {base, gb_start - base}, image_size);

    // Whole 1 GiB pages [gb_start, gb_end) are withheld while the budget lasts.
    uint64_t pages = (gb_end - gb_start) / GB_PAGE_SIZE;
    // Pages beyond the budget go back to the upper remainder by lowering gb_end. The budget lives
    // in ps, so it is shared by all windows and spent in the order they are recorded.
    if (pages > ps.gb_page_budget) {
        gb_end = gb_start + ps.gb_page_budget * GB_PAGE_SIZE;
        ps.gb_page_budget = 0;
    } else {
        ps.gb_page_budget -= pages;
    }

    if (gb_end + image_size <= end)
        store_slot_run(ps, {gb_end, end - gb_end}, image_size);
}

// Of the ranges overlapping [start, end), the one that starts lowest (the
// first met on equal starts); false when none does.
static bool lowest_overlap(const placement_state& ps, uint64_t start, uint64_t end, mem_range* found)
{
    bool any = false;
    // The comparison is half-open, so a range that merely touches either edge does not count.
    // `any` is tested before found->start, which is unset until the first match.
    auto consider = [&](uint64_t s, uint64_t n) {
        // A range of size 0 strictly inside the window still splits it.
        if (s < end && s + n > start && (!any || s < found->start)) {
            found->start = s;
            found->size = n;
            any = true;
        }
    };

    for (int i = 0; i < AVOID_ENTRIES; i++)
        consider(ps.avoid_list[i].start, ps.avoid_list[i].size);

    // The list is walked afresh on each call, so its nodes take no room in avoid_list.
    setup_data_walk walk = setup_data_walk_from(active_boot_params->hdr.setup_data);
    for (; walk.node; setup_data_walk_next(walk)) {
        const uint64_t node = walk.node;
        require_canonical(node, sizeof(setup_data), "setup_data");
        uint32_t type = phys_read32(node + offsetof(setup_data, type));
        uint32_t len = phys_read32(node + offsetof(setup_data, len));
        consider(node, setup_data_node_size(len));
        // An indirect node describes a second range elsewhere, so both the node and the memory it
        // points to are considered. An inner type that is again SETUP_DATA_INDIRECT is not
        // followed.
        if (type == SETUP_DATA_INDIRECT) {
            uint64_t ind = node + offsetof(setup_data, data);
            require_canonical(ind, sizeof(setup_indirect), "setup_data");
            if (phys_read32(ind + offsetof(setup_indirect, type)) != SETUP_DATA_INDIRECT)
                consider(phys_read64(ind + offsetof(setup_indirect, addr)),
                         phys_read64(ind + offsetof(setup_indirect, len)));
        }
    }
    if (walk.looped)
        boot_fatal(SETUP_DATA_LOOP_MESSAGE);
    return any;
}

// Walks upwards from the bottom of the region, recording each gap between avoided ranges that can
// hold the image, until the rest is too short or the run table is full.
void scan_region_for_slots(placement_state& ps, mem_range region, uint64_t minimum, uint64_t image_size)
{
    uint64_t start = region.start > minimum ? region.start : minimum;
    uint64_t end = region.start + region.size;
    if (end > ps.placement_limit)
        end = ps.placement_limit;

    while (ps.slot_run_count < MAX_SLOT_RUNS) {
        start = align_up(start, PLACEMENT_ALIGN);
        // start may have passed end through rounding or a long avoided range; testing that first
        // keeps the unsigned subtraction from wrapping.
        if (start > end || end - start < image_size)
            return;

        mem_range overlap;
        if (!lowest_overlap(ps, start, end, &overlap)) {
            record_slot_window(ps, {start, end - start}, image_size);
            return;
        }
        // An overlap may begin below start. This test fails then, so overlap.start - start is
        // computed only when it is at least image_size.
        if (overlap.start >= start + image_size)
            record_slot_window(ps, {start, overlap.start - start}, image_size);
        // A range reaching the top of the address space (say "memmap" with a
        // size near 2^64) leaves nothing above it; rounding its end up must
        // not wrap to 0 and restart the walk from the bottom, for ever.
        start = overlap.start + overlap.size;
        if (align_up(start, PLACEMENT_ALIGN) < start)
            return;
    }
}

// A fixed_range_count of 0 means no restriction, not that nothing is allowed. Otherwise only the
// intersections are scanned: a region of 1-4 GiB with a fixed range of 2-3 GiB yields 2-3 GiB.
bool scan_memory_region(placement_state& ps, mem_range region, uint64_t minimum, uint64_t image_size)
{
    if (ps.fixed_range_count == 0) {
        scan_region_for_slots(ps, region, minimum, image_size);
        return ps.slot_run_count == MAX_SLOT_RUNS;
    }

    uint64_t region_end = region.start + region.size;
    for (int i = 0; i < ps.fixed_range_count; i++) {
        uint64_t fixed_start = ps.fixed_ranges[i].start;
        uint64_t fixed_end = fixed_start + ps.fixed_ranges[i].size;
        // Disjoint ranges must be skipped here, because e - s below would wrap for them.
        if (region_end <= fixed_start || region.start >= fixed_end)
            continue;
        uint64_t s = region.start > fixed_start ? region.start : fixed_start;
        uint64_t e = region_end < fixed_end ? region_end : fixed_end;
        scan_region_for_slots(ps, {s, e - s}, minimum, image_size);
        if (ps.slot_run_count == MAX_SLOT_RUNS)
            return true;
    }
    return false;
}

// Usable memory from the firmware's UEFI map: conventional or unaccepted
// memory, without specific-purpose memory while that is kept apart, and only
// mirrored memory when the map has any.
static void walk_efi_memory_map(placement_state& ps, const boot_params* bp, uint64_t minimum,
                                uint64_t image_size)
{
    const efi_info& ei = bp->efi_info;
    uint64_t map = (uint64_t)ei.efi_memmap_hi << 32 | ei.efi_memmap;
    uint32_t desc_size = ei.efi_memdesc_size;
    // A descriptor size of 0 yields a count of 0, which avoids the division and makes both loops
    // do nothing.
    uint32_t count = desc_size ? ei.efi_memmap_size / desc_size : 0;
    if (count)
        require_canonical(map, (uint64_t)count * desc_size, "the EFI memory map");

    // Mirroring needs its own pass: one mirrored descriptor late in the map rules out unmirrored
    // regions that come before it.
    bool have_mirror = false;
    for (uint32_t i = 0; i < count; i++) {
        // The stride is the size the firmware reports, not sizeof(efi_memory_desc), since the
        // firmware's descriptors may be longer than the struct.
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
        if (scan_memory_region(ps, {d->phys_addr, d->num_pages * EFI_PAGE_SIZE}, minimum, image_size))
            return;
    }
}

static void walk_e820_table(placement_state& ps, const boot_params* bp, uint64_t minimum,
                            uint64_t image_size)
{
    uint32_t n = e820_count(bp);
    for (uint32_t i = 0; i < n; i++) {
        const boot_e820_entry& e = bp->e820_table[i];
        if (e.type != E820_TYPE_RAM)
            continue;
        if (scan_memory_region(ps, {e.addr, e.size}, minimum, image_size))
            return;
    }
}

// The two maps are alternatives: an EFI map that yields no candidates does not fall back to e820.
static void walk_usable_memory(placement_state& ps, const boot_params* bp, uint64_t minimum,
                               uint64_t image_size)
{
    if (boot_efi_kind(bp) != EFI_FIRMWARE_NONE)
        walk_efi_memory_map(ps, bp, minimum, image_size);
    else
        walk_e820_table(ps, bp, minimum, image_size);
}

// Each candidate has equal weight, however the runs are divided. With runs of 3 and 5, random 12
// becomes 12 % 8 = 4; taking off the first 3 leaves 1, the second run's base plus 2 MiB.
uint64_t slot_address(const placement_state& ps, uint64_t random)
{
    if (ps.slot_total == 0)
        return 0;
    uint64_t r = random % ps.slot_total;
    for (uint32_t i = 0; i < ps.slot_run_count; i++) {
        if (r < ps.slot_runs[i].count)
            return ps.slot_runs[i].base + r * PLACEMENT_ALIGN;
        r -= ps.slot_runs[i].count;
    }
    return 0;
}

void pick_kernel_location(placement_state& ps, uint64_t input, uint64_t input_len, uint64_t* output,
                          uint64_t output_size, uint64_t* virt)
{
    (void)input_len;
    boot_params* bp = active_boot_params;

    // Only the word itself counts; no command line (-1) is no "nokaslr".
    if (find_option_flag("nokaslr") > 0) {
        boot_warn("KASLR disabled: 'nokaslr' on cmdline.");
        return;
    }
    bp->hdr.loadflags = bp->hdr.loadflags | LOADFLAG_RANDOMIZED;

    // Must precede scan_placement_options: lower_limit only ever reduces this value, so with a
    // limit of 0 it would ignore every size given.
    ps.placement_limit = pgtable_l5_enabled ? PLACEMENT_LIMIT_L5 : PLACEMENT_LIMIT_L4;

    uint64_t cmdline = boot_cmdline_addr(bp);
    // Covers everything from the payload's start to the end of the init_size bytes at the entry
    // code's output address, so it has to be computed before *output is replaced.
    ps.avoid_list[AVOID_DECOMPRESSION] = {input, *output + bp->hdr.init_size - input};
    ps.avoid_list[AVOID_INITRD] = {boot_ramdisk_addr(bp), boot_ramdisk_size(bp)};
    // Without a command line the slot stays zero-filled, and an empty range at address 0 never
    // satisfies lowest_overlap. The extra byte covers the terminating NUL.
    if (cmdline)
        ps.avoid_list[AVOID_CMDLINE] = {cmdline,
                                     strnlen(phys_ptr<const char>(cmdline, 1), CMDLINE_COPY_MAX) + 1};
    ps.avoid_list[AVOID_BOOT_PARAMS] = {(uint64_t)(uintptr_t)bp, BOOT_PARAMS_SIZE};

    if (cmdline)
        scan_placement_options(ps, cmdline);

    ps.fixed_range_count = count_fixed_memory_ranges(ps);

    // The entry code's address is the floor, but at most 512 MiB: an output at 1 GiB still lets
    // candidates start from 512 MiB.
    uint64_t minimum = align_up(*output < PLACEMENT_MIN_CAP ? *output : PLACEMENT_MIN_CAP, PLACEMENT_ALIGN);

    bool physical = false;
    // avoid_overflow means part of the user's list went unrecorded, so a physical choice might
    // land on a range nobody noted; *output is then kept.
    if (minimum + output_size <= ps.placement_limit && !ps.avoid_overflow) {
        walk_usable_memory(ps, bp, minimum, output_size);
        if (ps.slot_total != 0) {
            uint64_t chosen = slot_address(ps, mix_boot_entropy());
            if (chosen < minimum || chosen + output_size > ps.placement_limit) {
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
