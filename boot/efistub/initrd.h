// The initial RAM disk: pulled through a LoadFile2 protocol that a boot
// loader installed on the initrd media device path, or read from the files
// that "initrd=" options name, and described for the kernel proper by a
// configuration table.
#pragma once

#include <stdint.h>

#include "boot/efistub/efi_types.h"
#include "boot/efistub/tables.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

// The vendor media node of KAVRO_EFI_INITRD_MEDIA_GUID and the end node.
extern const uint8_t initrd_media_device_path[24];

// The firmware's device-path-from-text protocol once found (null at start);
// kept for every later file of the run.
extern void* initrd_text_to_path;

// Bytes per Read call of an initrd file (unless "nochunk").
constexpr uint64_t INITRD_READ_PIECE = 0x100000;
// UTF-16 units of a file name, its 0 included.
constexpr uint32_t INITRD_NAME_UNITS = 256;

// Loads the initrd (nothing with "noinitrd"); `loaded_image` is null on the
// handover roads, which have no "initrd=" files. EFI_SUCCESS also when there
// is none; with one, *table (when given) receives the installed
// kavro_efi_initrd. Any other status has been reported.
efi_status_t load_initrd_image(const void* loaded_image, uint64_t soft_limit,
                               uint64_t hard_limit, kavro_efi_initrd** table);

// Reads every file that an option `prefix` (prefix_size bytes of UTF-16)
// in the loaded image's load options names, concatenated into one area of
// pages. EFI_NOT_READY (size 0) when no file is named or all are empty.
efi_status_t load_initrd_files(const void* loaded_image, const char16_t* prefix,
                               uint32_t prefix_size, uint64_t soft_limit, uint64_t hard_limit,
                               uint64_t* load_addr, uint64_t* load_size);

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
