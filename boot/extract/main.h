// The main extraction sequence and the pieces of it host tests reach.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"

extern "C" {
// Called once by the relocated entry code with the page and the output address
// it computed; returns the physical address to enter the kernel proper at.
// Never returns on failure.
uint64_t decompressor_main(boot_params* bp, uint64_t output);

// Start of the 64 KiB heap the sequence installs (the image's heap area).
uint8_t* extraction_heap_area();

// The scratch page of the sentinel scrub (image bss).
extern uint8_t boot_params_scratch[BOOT_PARAMS_SIZE];
}

// max(payload_unpacked_size, kernel_mem_size) rounded up to 2 MiB.
uint64_t extraction_needed_size();
