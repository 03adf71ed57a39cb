// Randomized placement of the kernel proper: a physical output address chosen
// uniformly among every 2 MiB-aligned place in usable memory where the whole
// kernel fits without touching anything that must survive, and a virtual
// placement in the kernel's 1 GiB mapping window.
//
// All state lives in the bss: the image runs the choice once per boot.
#pragma once

#include <stdint.h>

#include "boot/kernel_layout.h"
#include "boot/efistub/efi_types.h"

struct mem_range {
    uint64_t start;
    uint64_t size;
};

// `count` candidates base, base + 2 MiB, ..., each able to hold the kernel.
struct slot_run {
    uint64_t base;
    uint64_t count;
};

constexpr uint64_t GB_PAGE_SIZE = 0x40000000;         // 1 GiB
constexpr uint64_t PLACEMENT_MIN_CAP = 0x20000000;    // minimum never above 512 MiB
constexpr uint64_t PLACEMENT_LIMIT_L4 = 1ull << 46;
constexpr uint64_t PLACEMENT_LIMIT_L5 = 1ull << 52;
constexpr uint32_t CMDLINE_COPY_MAX = 2047;

// avoid_list slots: fixed ones, then ranges from "memmap"/"efi_fake_mem".
enum avoid_index : int {
    AVOID_DECOMPRESSION = 0,
    AVOID_INITRD = 1,
    AVOID_CMDLINE = 2,
    AVOID_BOOT_PARAMS = 3,
    AVOID_USER_FIRST = 4,
    AVOID_ENTRIES = 8,
};
constexpr int AVOID_USER_MAX = AVOID_ENTRIES - AVOID_USER_FIRST;

constexpr uint32_t MAX_SLOT_RUNS = 100;
constexpr int MAX_FIXED_RANGES = 2048;

// UEFI memory descriptor fields the walk reads.
constexpr uint32_t EFI_CONVENTIONAL_MEMORY = 7;
constexpr uint32_t EFI_UNACCEPTED_MEMORY = 15;
// EFI_MEMORY_MORE_RELIABLE, EFI_MEMORY_SP and EFI_PAGE_SIZE: the UEFI
// stub's definitions.

struct __attribute__((packed)) efi_memory_desc {
    uint32_t type;
    uint32_t pad;
    uint64_t phys_addr;
    uint64_t virt_addr;
    uint64_t num_pages;
    uint64_t attribute;
};
static_assert(sizeof(efi_memory_desc) == 40);

enum avoid_mode : int {
    AVOID_MODE_MEMMAP,        // "memmap": size#start, size$start, size!start; size@start is usable memory
    AVOID_MODE_EFI_FAKE_MEM,  // "efi_fake_mem": size@start:attribute, kept with EFI_MEMORY_SP
};

extern mem_range avoid_list[AVOID_ENTRIES];
extern int avoid_region_count;
extern bool avoid_overflow;
extern uint64_t placement_limit;
extern bool gb_page_flag;
extern uint64_t gb_page_budget;
extern slot_run slot_runs[MAX_SLOT_RUNS];
extern uint32_t slot_run_count;
extern uint64_t slot_total;
extern mem_range fixed_ranges[MAX_FIXED_RANGES];
extern int fixed_range_count;

// Chooses where the kernel proper goes. *output holds the entry code's choice
// and receives the physical placement; *virt holds KERNEL_PHYS_BASE and
// receives the virtual placement. `input` is the payload's run-time address;
// `input_len` is not read. Failure to randomize only warns.
void pick_kernel_location(uint64_t input, uint64_t input_len, uint64_t* output, uint64_t output_size,
                          uint64_t* virt);

// Parses one "memmap" or "efi_fake_mem" value in place (commas become NULs).
void parse_avoid_list(avoid_mode mode, char* value);

// The command-line words placement honours ("memmap", "hugepagesz",
// "hugepages", "mem", "efi_fake_mem") up to "--", read from a heap copy.
void scan_placement_options(uint64_t cmdline_addr);

// One usable memory region (cut to each fixed range when there are any).
// True when slot_runs is full.
bool scan_memory_region(mem_range region, uint64_t minimum, uint64_t image_size);
void scan_region_for_slots(mem_range region, uint64_t minimum, uint64_t image_size);
void record_slot_window(mem_range window, uint64_t image_size);
void store_slot_run(mem_range window, uint64_t image_size);

// The candidate `random` picks (taken modulo slot_total), walking the runs in
// order; 0 when there is no candidate.
uint64_t slot_address(uint64_t random);

// Clears every table above, as the bss starts; for hosts that choose again.
void reset_placement_state();
