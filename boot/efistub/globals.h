// The stub's state shared by its entries, the firmware-call layer and the
// main sequence.
//
// firmware_native_64 and firmware32_context live in the image's initialised
// data: the handover entries clear the bss, and the 32-bit entries write both
// before the image's 32-bit entry runs (it reads firmware_native_64 to choose
// where long mode continues).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/boot_params.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

// What the 32-bit entries save from the 32-bit firmware. Each table register
// is stored as a 32-bit store writes it (u16 limit, u32 base) and followed by
// 4 zero bytes, so the 64-bit side can load the same 10 bytes as a 64-bit
// table register with a zero-extended base.
struct __attribute__((packed)) firmware32_context_record {
    uint8_t gdtr[10];
    uint8_t idtr[10];
    uint16_t cs;
    uint16_t ds;
    uint32_t image_handle;
    uint32_t system_table;
    uint32_t boot_params; // 0 on the IA32 PE road
};
static_assert(offsetof(firmware32_context_record, idtr) == 10);
static_assert(offsetof(firmware32_context_record, cs) == 20);
static_assert(offsetof(firmware32_context_record, ds) == 22);
static_assert(offsetof(firmware32_context_record, image_handle) == 24);
static_assert(offsetof(firmware32_context_record, system_table) == 28);
static_assert(offsetof(firmware32_context_record, boot_params) == 32);
static_assert(sizeof(firmware32_context_record) == 36);

// C names: the entries' assembly refers to them.
extern "C" {
// 1: 64-bit firmware, called directly with the 64-bit layouts. 0: 32-bit
// firmware (mixed mode), called through thunk_to_firmware32 with the 32-bit
// layouts. 1 at load; only the 32-bit entries clear it, once.
extern uint8_t firmware_native_64;
extern firmware32_context_record firmware32_context;
// The 32-bit firmware's stack pointer as the 32-bit entries received it: the
// stub runs on that stack in mixed mode (below 4 GiB, and as deep as the
// firmware gives its applications). Written with firmware32_context.
extern uint32_t firmware32_stack;

// The firmware's records, each read in the layout firmware_native_64 selects:
// EFI_SYSTEM_TABLE; the running image's EFI_LOADED_IMAGE_PROTOCOL (set only on
// the PE road, NULL on the handover roads); EFI_MEMORY_ATTRIBUTE_PROTOCOL and
// EFI_DXE_SERVICES (NULL when the firmware has none).
extern void* firmware_systab;
extern void* firmware_loaded_image;
extern void* firmware_memattr;
extern void* firmware_dxe_services;

// The boot-parameter page of the PE road (page aligned, in the bss).
extern boot_params stub_boot_params;
}

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
