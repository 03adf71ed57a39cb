// The stub's main sequence: where every UEFI road meets, and everything
// between the firmware and the kernel proper.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/efistub/efi_types.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

// Statuses are 64-bit UEFI values (error bit 63) on every road; the entries
// reach this with the image handle, the firmware's system table and the
// boot-parameter page the kernel proper will receive. Never returns: it ends
// in the kernel or in exit_to_firmware.
extern "C" [[noreturn]] void efi_stub_entry(efi_handle_t image_handle, void* system_table,
                                            boot_params* bp);

// The PE entry point (AddressOfEntryPoint) that 64-bit firmware calls:
// fills stub_boot_params and its command line, then efi_stub_entry. Returns
// only through exit_to_firmware.
extern "C" EFIAPI efi_status_t pe_entry64(efi_handle_t image_handle, void* system_table);

// The decoder's reporter: prints the decoder's message as a warning and
// returns, so the sequence can free the kernel pages and leave.
void report_decompress_error(const char* message);

// The kernel placement, from the build values: bytes reserved for the kernel
// (max of the unpacked payload and the in-memory size, rounded up to 2 MiB)
// and the width of the window the virtual offset is chosen in.
uint64_t kernel_alloc_size();
uint64_t kernel_virt_window();
// kernel_phys_base plus the share of the window that the high half of the
// seed selects, rounded down to 2 MiB.
uint64_t kernel_virt_offset(uint64_t seed, uint64_t window);

// True when the system table's FirmwareVendor string is exactly `expected`
// (terminating zero included). Compared one unit at a time and stopping at
// the first difference, so a shorter string is never read past its end; a
// null vendor matches nothing.
bool firmware_vendor_is(const char16_t* expected);

// Enters the kernel proper at `entry` with the page's address in RSI, as the
// 64-bit boot protocol requires. Interrupts are already off. (Assembly in the
// image; host tests supply their own.)
extern "C" [[noreturn]] void jump_to_kernel(uint64_t entry, boot_params* bp);

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
