// Definitions of the stub's shared state (see globals.h).
#include "boot/efistub/globals.h"

BOOT_DATA uint8_t firmware_native_64 = 1;
BOOT_DATA firmware32_context_record firmware32_context = {};
BOOT_DATA uint32_t firmware32_stack = 0;

void* firmware_systab;
void* firmware_loaded_image;
void* firmware_memattr;
void* firmware_dxe_services;

alignas(4096) boot_params stub_boot_params;
