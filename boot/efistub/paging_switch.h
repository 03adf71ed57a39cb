// The paging-depth switch on the UEFI roads: the kernel proper is entered
// with 5-level paging when the processor has it and "no5lvl" was not given,
// else 4-level, whatever depth the firmware's tables use. The switch runs
// through a low copy of the placement code's paging trampoline, prepared
// while boot services can still allocate.
#pragma once

#include <stdint.h>

#include "boot/efistub/efi_types.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

// Two pages below 4 GiB: the trampoline copy, then a spare top-level table.
// Null when no switch was prepared.
extern uint8_t* paging_switch_page;

// Prepares paging_switch_page on a 64-bit firmware whose processor has
// 5-level paging; EFI_SUCCESS also when nothing needs preparing. Fails only
// when the two pages cannot be had.
efi_status_t efi_setup_5level_paging();

// With boot services gone, right before the jump: disables interrupts (the
// trampoline runs a stretch with paging off while the firmware's interrupt
// table is still loaded, and the kernel proper expects them off), then
// changes the paging depth when the one in force is not the one wanted.
void efi_switch_paging_depth();

// The switch's descriptor table: null, flat 32-bit code (0x08), flat 64-bit
// code (0x10), as the trampoline expects.
constexpr uint64_t SWITCH_GDT_CODE32 = 0x00cf9b000000ffffull;
constexpr uint64_t SWITCH_GDT_CODE64 = 0x00af9b000000ffffull;
constexpr uint16_t SWITCH_GDT_LIMIT = 3 * 8 - 1;

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
