// Stopping PCI DMA before boot services are left ("efi=disable_early_pci_dma").
#pragma once

#include <stdint.h>

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

// Disconnects the firmware's drivers from every PCI device off bus 0 that is
// not a VGA controller, then clears the bus-master enable bit of every
// PCI-to-PCI bridge, all through the PCI I/O protocol. Failures are reported
// and skipped: the boot goes on whatever happens here.
void disable_pci_bus_masters();

// Configuration-space registers and values used.
constexpr uint32_t PCI_COMMAND = 0x04;
constexpr uint32_t PCI_CLASS_DEVICE = 0x0a;
constexpr uint16_t PCI_COMMAND_MASTER = 0x0004;
constexpr uint16_t PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr uint16_t PCI_CLASS_BRIDGE_PCI = 0x0604;

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
