// Randomized placement of the kernel proper: a physical output address chosen
// uniformly among every 2 MiB-aligned place in usable memory where the whole
// kernel fits without touching anything that must survive, and a virtual
// placement in the kernel's 1 GiB mapping window.
//
// Everything the choice gathers lives in one placement_state record that the
// caller owns and passes in: the image keeps one in its bss and chooses once
// per boot; tests build a fresh record for each case.
#pragma once

#include <stdint.h>

#include "boot/kernel_layout.h"
#include "boot/efistub/efi_types.h"
#include "boot/phys_mem.h"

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
constexpr uint64_t PLACEMENT_LIMIT_L5 = PHYS_ADDR_LIMIT;  // all of physical memory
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

// What one choice gathers: the ranges to keep clear, the limit, the 1 GiB
// pages held back, the candidate runs and the SRAT's fixed memory. A
// zero-filled record is the starting state.
struct placement_state {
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
};

// Chooses where the kernel proper goes. *output holds the entry code's choice
// and receives the physical placement; *virt holds KERNEL_PHYS_BASE and
// receives the virtual placement. `input` is the payload's run-time address;
// `input_len` is not read. Failure to randomize only warns.
void pick_kernel_location(placement_state& ps, uint64_t input, uint64_t input_len, uint64_t* output,
                          uint64_t output_size, uint64_t* virt);

// Parses one "memmap" or "efi_fake_mem" value in place (commas become NULs).
void parse_avoid_list(placement_state& ps, avoid_mode mode, char* value);

// The command-line words placement honours ("memmap", "hugepagesz",
// "hugepages", "mem", "efi_fake_mem") up to "--", read from a heap copy.
void scan_placement_options(placement_state& ps, uint64_t cmdline_addr);

// One usable memory region (cut to each fixed range when there are any).
// True when ps.slot_runs is full.
bool scan_memory_region(placement_state& ps, mem_range region, uint64_t minimum, uint64_t image_size);
void scan_region_for_slots(placement_state& ps, mem_range region, uint64_t minimum, uint64_t image_size);
void record_slot_window(placement_state& ps, mem_range window, uint64_t image_size);
void store_slot_run(placement_state& ps, mem_range window, uint64_t image_size);

// The candidate `random` picks (taken modulo ps.slot_total), walking the runs in
// order; 0 when there is no candidate.
uint64_t slot_address(const placement_state& ps, uint64_t random);
