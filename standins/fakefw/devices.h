// Device and memory services of the fake firmware: PCI devices behind the
// PCI I/O protocol, the memory-attribute protocol, the memory-acceptance
// protocol and the DXE services table with a memory-space (GCD) map. Each
// keeps its behaviour and what it was asked in a state record the test reads
// back.
#pragma once

#include <stdint.h>

#include <array>
#include <optional>
#include <vector>

#include "standins/fakefw/fakefw.h"

namespace fakefw {

// ---- PCI I/O ---------------------------------------------------------------------

struct pci_device {
    uint64_t segment = 0, bus = 0, device = 0, function = 0;
    uint16_t vendor_id = 0x1af4, device_id = 0x1000;
    uint16_t class_code = 0; // class in the high byte, subclass in the low one
    uint16_t command = 0;
    // Answers of the protocol's members (any error ends that call).
    uint64_t location_status = EFI_SUCCESS;
    uint64_t read_status = EFI_SUCCESS;
    uint64_t write_status = EFI_SUCCESS;
    // A read at this configuration offset answers read_status; any other
    // offset reads normally. -1: every read answers read_status.
    int failing_read_offset = -1;

    // The option ROM the protocol offers (RomImage null when `rom_null`);
    // RomSize is rom.size() unless `rom_size` is set.
    std::vector<uint8_t> rom;
    bool rom_null = false;
    std::optional<uint64_t> rom_size;

    // Configuration space as the device holds it (IDs, class code and command
    // placed there by add_pci_device), and every write to the command
    // register, whether or not it was refused.
    std::array<uint8_t, 256> config{};
    std::vector<uint16_t> command_writes;
};

// A handle with a PCI I/O protocol for the device.
uint64_t add_pci_device(firmware& fw, const pci_device& device);
// The device's state, by handle.
pci_device* pci_device_of(firmware& fw, uint64_t handle);
uint16_t pci_command_of(firmware& fw, uint64_t handle);

// ---- memory attributes ----------------------------------------------------------------

struct memattr_request {
    enum kind_t { GET, SET, CLEAR } kind;
    uint64_t base, length, attributes;
};

struct memattr_behaviour {
    uint64_t attributes = 0; // what GetMemoryAttributes answers
    std::vector<memattr_request> requests;
};

// A handle with the memory-attribute protocol; answers the interface. The
// members are named "MemoryAttribute.Get", ".Set" and ".Clear" for fail().
uint64_t add_memory_attribute_protocol(firmware& fw, const memattr_behaviour& behaviour = {});
memattr_behaviour* memattr_of(firmware& fw, uint64_t interface);

// ---- memory acceptance ----------------------------------------------------------------

// A handle with the memory-acceptance protocol whose one member,
// "MemoryAcceptance.AllowUnacceptedMemory", answers `status`; answers the
// interface.
uint64_t add_memory_acceptance(firmware& fw, uint64_t status = EFI_SUCCESS);

// ---- DXE services -----------------------------------------------------------------------

struct gcd_descriptor {
    uint64_t base, length, capabilities, attributes;
    uint32_t type;
};

struct gcd_request {
    uint64_t base, length, attributes;
};

struct dxe_behaviour {
    // GetMemorySpaceDescriptor answers the descriptor with the highest base
    // at or below the address asked for (EFI_NOT_FOUND when none), so a
    // test can hand out broken descriptors too.
    std::vector<gcd_descriptor> map;
    std::vector<uint64_t> lookups;
    std::vector<gcd_request> set_requests;
};

// A DXE services table with a GCD map, installed as a configuration table;
// answers the table. A walk that asks more than MAX_GCD_LOOKUPS times is a
// violation (a walk that never ends).
uint64_t add_dxe_services(firmware& fw, const std::vector<gcd_descriptor>& map);
dxe_behaviour* dxe_of(firmware& fw);
constexpr size_t MAX_GCD_LOOKUPS = 10000;

} // namespace fakefw
