// The stub's settings: what the option parser (options.h) made of the kernel
// command line, read by the steps of the stub that each one steers.
//
// All but the log level are bytes in the bss, false on every road until the
// parser sets them; the parser runs only on the UEFI roads.
#pragma once

#include <stdint.h>

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

// "nokaslr": no placement seed, the link-time virtual base, slot 0.
extern bool stub_nokaslr;
// "noinitrd": no initrd is loaded.
extern bool stub_noinitrd;
// "no5lvl": the kernel is entered with 4-level paging.
extern bool stub_no5lvl;
// "efi=nochunk": initrd files are read in one piece.
extern bool stub_nochunk;
// "efi=nosoftreserve": specific-purpose memory is used like any other.
extern bool stub_nosoftreserve;
// "efi=disable_early_pci_dma": bus masters are stopped before boot services
// are left.
extern bool stub_disable_pci_dma;

// Messages of level L print only when L < stub_log_level (console.h).
// Initialised data, so it reads 7 on every road before any option is parsed.
extern int32_t stub_log_level;

constexpr int32_t STUB_LOG_LEVEL_DEFAULT = 7;
constexpr int32_t STUB_LOG_LEVEL_QUIET = 4;
constexpr int32_t STUB_LOG_LEVEL_DEBUG = 10;

// True unless the last "efi" value parsed held "nosoftreserve": firmware
// memory marked EFI_MEMORY_SP then stays apart (placement, the random slot
// allocation and the E820 conversion). On the boot-protocol roads, where the
// parser never runs, always true.
bool soft_reserve_enabled();

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
