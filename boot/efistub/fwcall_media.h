// Typed wrappers (see fwcall.h) of the members the initrd loader and the TPM
// code call: LoadFile2, device paths from text, the simple file system and
// its files, and the TCG2 protocol. Each takes the protocol it calls, read in
// the layout firmware_native_64 selects.
#pragma once

#include <stdint.h>

#include "boot/efistub/efi_protocols.h"
#include "boot/efistub/efi_types.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

// LoadFile of an EFI_LOAD_FILE2_PROTOCOL; boot_policy is always FALSE for it.
efi_status_t load_file2_load_file(void* protocol, const void* file_path, uint64_t* buffer_size,
                                  void* buffer);

// ConvertTextToDevicePath: a pool copy of the path, or null.
void* dp_from_text_convert_path(void* protocol, const char16_t* text);

efi_status_t sfs_open_volume(void* protocol, void** root);
efi_status_t file_open(void* file, void** new_handle, const char16_t* name, uint64_t open_mode,
                       uint64_t attributes);
efi_status_t file_close(void* file);
efi_status_t file_read(void* file, uint64_t* buffer_size, void* buffer);
efi_status_t file_get_info(void* file, const efi_guid_t* type, uint64_t* buffer_size,
                           void* buffer);

// location and last entry are physical addresses, 64 bits in both layouts.
efi_status_t tcg2_get_event_log(void* tcg2, uint32_t format, uint64_t* location,
                                uint64_t* last_entry, uint8_t* truncated);
efi_status_t tcg2_hash_log_extend_event(void* tcg2, uint64_t flags, uint64_t data,
                                        uint64_t length, const void* event);

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
