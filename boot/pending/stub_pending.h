// Calls of the UEFI stub into stub routines that have not landed yet. Remove a
// declaration when its owner's header provides it (and include that header
// where it is called); remove the weak stand-in in stub_pending.cpp with it.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/efistub/efi_types.h"
#include "boot/efistub/tables.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

// Graphics set-up: the text after "efifb:" of a "video" option. The text
// belongs to the caller; what is needed is taken during the call.
void parse_efifb_options(const char* option);

// Confidential-guest side: the SEV status register (0 outside an SEV
// guest) and the bits of it this kernel cannot run with.
extern "C" uint64_t read_sev_status();
extern "C" uint64_t snp_unsupported_features(uint64_t status);

// Graphics: fills `si` from a GOP; size is the byte size of the GOP handle
// list LocateHandle asked for.
efi_status_t select_graphics_mode(screen_info* si, const efi_guid_t* proto, uint64_t size);
void uga_fallback(screen_info* si);
void attach_pci_option_roms(boot_params* bp);
void attach_apple_properties(boot_params* bp);

// Unaccepted memory: before boot services are left, takes over or builds the
// bitmap table for the unaccepted descriptors among the `nr_desc` of `map`;
// during the E820 conversion, records [start, end) of one unaccepted
// descriptor in that bitmap.
efi_status_t build_unaccepted_table(uint32_t nr_desc, boot_memory_map* map);
void mark_unaccepted_range(uint64_t start, uint64_t end);

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
