// The stub's options: the words of the kernel command line the stub honours,
// turned into the settings of settings.h. The command line itself is left
// untouched (the kernel proper reads it again); the parser works on a private
// copy of at most 2047 bytes.
#pragma once

#include "boot/efistub/efi_types.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

// Words, exact and case-sensitive: "nokaslr", "quiet", "noinitrd", "no5lvl",
// "efi=" with a comma list of "nochunk", "nosoftreserve",
// "disable_early_pci_dma", "no_disable_early_pci_dma" and "debug", and
// "video=efifb:..." (handed to the graphics set-up). "--" ends the options.
// A null command line is an empty one. EFI_SUCCESS, or the status of the
// failed scratch allocation, in which case no setting changed.
efi_status_t parse_stub_options(const char* cmdline);

constexpr unsigned STUB_OPTIONS_MAX = 2047;

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
