// Leaving boot services and handing the final memory map to the kernel
// proper: efi_info in the boot-parameter page, and the E820 table (with an
// extension node for rows beyond the page's 128).
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/efistub/efi_types.h"
#include "boot/efistub/tables.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

// Appends a node after the last node of bp's setup_data chain.
void append_setup_data(boot_params* bp, setup_data* node);

// What the callback of exit_boot_with_retry writes to.
struct exit_boot_context {
    boot_params* bp;
    efi_info* efi;
};

// Called with the final map between fetching it and ExitBootServices: it may
// call no firmware service.
using exit_boot_callback = efi_status_t (*)(boot_memory_map* map, exit_boot_context* context);

// The E820 extension node exit_boot sized for the conversion: null with size
// 0 when the map had no more than E820_EXTENSION_THRESHOLD descriptors.
struct e820_extension {
    setup_data* node;
    uint32_t size; // bytes, header included
};

// Rows the page's table holds before the extension is needed, less the eight
// descriptors of slack every map fetch adds.
constexpr uint64_t E820_EXTENSION_THRESHOLD = 120;

// Sizes the E820 extension on a scratch map, lets the unaccepted-memory
// bitmap be built from it, then leaves boot services with the final map
// (installed as a configuration table) described in bp->efi_info. On success
// boot services are gone: no firmware call may follow.
efi_status_t exit_boot(boot_params* bp, efi_handle_t image_handle, e820_extension* extension);

// Stops bus masters when asked, fetches and installs the final map, runs the
// callback and calls ExitBootServices; a refusal for a stale map key is
// retried once, with the map refreshed in place.
efi_status_t exit_boot_with_retry(efi_handle_t image_handle, exit_boot_context* context,
                                  exit_boot_callback callback);

// The callback: describes the map in context->efi. Always EFI_SUCCESS.
efi_status_t fill_efi_info(boot_memory_map* map, exit_boot_context* context);

// Converts the final map (found through bp->efi_info) into bp->e820_table,
// merging adjacent descriptors of the same kind, and links the extension at
// the end of the setup_data chain when more than 128 rows were needed. Runs
// with boot services gone. When the rows still do not fit (a final map that
// grew past the extension's room) the rows that fit are kept and the table
// stays consistent, losing only the memory described last: the result is
// then EFI_BUFFER_TOO_SMALL, and the boot can go on. An unaccepted descriptor
// whose end wraps past 2^64 stops the boot (boot_fatal_fmt, silent on this
// road) before any row for it is written.
efi_status_t convert_memory_map_to_e820(boot_params* bp, setup_data* extension,
                                        uint32_t extension_size);

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
