// Fuzz target: the whole placement choice over a fuzzer-chosen command line
// (the option words, "memmap"/"efi_fake_mem" lists, quotes, "--") and random
// values, on a fixed memory map. Invariants: the physical placement is either
// unchanged or a 2 MiB-aligned place in usable memory inside [minimum, limit)
// that touches no avoided range; the virtual one lies in the mapping window;
// the command-line copy is released.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "boot/boot_params.h"
#include "boot/efistub/settings.h"
#include "boot/extract/diag.h"
#include "boot/extract/heap.h"
#include "boot/placement/acpi.h"
#include "boot/placement/entropy.h"
#include "boot/placement/kaslr.h"
#include "tests/support/boot_page.h"

extern "C" {
int pgtable_l5_enabled;
void boot_warn(const char*) {}
void boot_fatal(const char*) { abort(); }
}
bool soft_reserve_enabled() { return true; }
int count_fixed_memory_ranges(placement_state&) { return 0; }

static uint64_t random_values[2];
static int random_calls;
uint64_t mix_boot_entropy() { return random_values[random_calls++ & 1]; }

#define CHECK(c)                                                            \
    do {                                                                    \
        if (!(c)) {                                                         \
            fprintf(stderr, "invariant failed: %s (line %d)\n", #c, __LINE__); \
            abort();                                                        \
        }                                                                   \
    } while (0)

alignas(8) static uint8_t heap_area[BOOT_HEAP_SIZE];

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 17)
        return 0;
    memcpy(random_values, data, 16);
    uint8_t knobs = data[16];
    std::string cmdline(reinterpret_cast<const char*>(data + 17), size - 17);

    BootPage page;
    page.set_cmdline(cmdline);
    page.bp->hdr.init_size = 0x4000000;
    const boot_e820_entry rows[] = {
        {0, 0x9fc00, E820_TYPE_RAM},
        {0x100000, 0xbff00000, E820_TYPE_RAM},
        {0x100000000ull, 0x340000000ull, E820_TYPE_RAM},
        {0x500000000ull, 0x40000000, E820_TYPE_RESERVED},
    };
    for (const boot_e820_entry& r : rows)
        page.add_e820(r.addr, r.size, r.type);
    pgtable_l5_enabled = knobs & 1;

    placement_state ps{};
    boot_heap_install(reinterpret_cast<uintptr_t>(heap_area), sizeof(heap_area));
    random_calls = 0;

    const uint64_t image_size = ((knobs >> 1) % 40 + 1) * PLACEMENT_ALIGN;
    const uint64_t entry_output = 0x1000000;
    uint64_t out = entry_output, virt = KERNEL_PHYS_BASE;
    pick_kernel_location(ps, 0x1400000, 0, &out, image_size, &virt);

    CHECK(boot_heap.live_count == 0);
    CHECK(ps.avoid_region_count >= 0 && ps.avoid_region_count <= AVOID_USER_MAX);
    CHECK(ps.slot_run_count <= MAX_SLOT_RUNS);
    CHECK(virt % PLACEMENT_ALIGN == 0 && virt >= KERNEL_PHYS_BASE && virt + image_size <= KERNEL_MAP_LIMIT);
    if (!(page.bp->hdr.loadflags & LOADFLAG_RANDOMIZED)) {
        CHECK(out == entry_output && virt == KERNEL_PHYS_BASE);
        return 0;
    }
    if (out == entry_output)
        return 0;
    CHECK(out % PLACEMENT_ALIGN == 0);
    CHECK(out >= entry_output && out + image_size <= ps.placement_limit);
    bool usable = false;
    for (const boot_e820_entry& r : rows)
        usable |= r.type == E820_TYPE_RAM && r.addr <= out && out + image_size <= r.addr + r.size;
    CHECK(usable);
    for (const mem_range& a : ps.avoid_list) {
        // A range that wraps around the top of memory is not a range.
        if (a.start + a.size < a.start)
            continue;
        CHECK(!(a.start < out + image_size && a.start + a.size > out));
    }
    return 0;
}
