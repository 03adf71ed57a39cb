// Paging depth of the boot tables and of the kernel proper (4 or 5 levels),
// the switch between the two, and the low-memory trampoline blob that
// performs it (also copied by the UEFI stub for its own switch).
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

constexpr uint64_t CR4_LA57 = 1ull << 12;
constexpr uint32_t CPUID_7_ECX_LA57 = 1u << 16;

constexpr uint64_t TRAMPOLINE_AREA_SIZE = 0x2000;    // table page + code page
constexpr uint64_t TRAMPOLINE_COPY_SIZE = 160;       // bytes copied from the blob
constexpr uint32_t TRAMPOLINE_CODE_SIZE = 0x66;      // code bytes of the blob
constexpr uint32_t TRAMPOLINE_CONTINUE_OFFSET = 0x1d; // 64-bit continuation
constexpr uint32_t TRAMPOLINE_JUMP_OPERAND = 0x60;   // far-jump operand to relocate
constexpr uint64_t NEW_TOP_FLAGS = 0x67;             // present, writable, user, accessed, dirty

constexpr uint64_t LOW_AREA_CEILING = 0x9f000;
constexpr uint64_t LOW_AREA_FLOOR = 0x20000;
constexpr uint64_t BDA_EBDA_SEGMENT = 0x40e;
constexpr uint64_t BDA_BASE_MEMORY_KB = 0x413;

extern "C" {

// These are read after the self-copy but written before it, and the copy does
// not carry the bss: they live in initialised data.
extern int pgtable_l5_enabled;
extern int pgdir_shift;
extern int ptrs_per_p4d;
extern uint64_t trampoline_area;
extern uint8_t trampoline_save[TRAMPOLINE_AREA_SIZE];

// The position-independent blob: TRAMPOLINE_CODE_SIZE code bytes followed by
// a u16 giving the offset of the u32 far-jump operand a copier must add its
// copy's address to.
extern const uint8_t paging_mode_trampoline[];

void set_paging_depth(boot_params* bp, void* new_top_page);
uint64_t find_low_area(const boot_params* bp);

}

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
