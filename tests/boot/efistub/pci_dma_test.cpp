// The bus-master stop: which devices lose their drivers (off bus 0, not
// VGA), which bridges lose bus mastering (with their other command bits
// kept), all disconnects before any bridge write, handles of the firmware's
// width, and every failure reported and skipped.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/efistub/pci_dma.h"
#include "standins/fakefw/devices.h"
#include "tests/boot/efistub/fixture.h"

namespace {

using fakefw::pci_device;

// PCI class codes with the base class in the high byte and the subclass in the low byte, so 0x0604
// is base class 6 (bridge), subclass 4 (PCI to PCI).
constexpr uint16_t VGA = 0x0300, NIC = 0x0200, BRIDGE = 0x0604;

class efistub_pci_dma : public stub_test {
protected:
    // The default command 0x0007 sets I/O space, memory space and bus mastering (bit 2). The
    // returned handle is the key for looking the device up again after the run.
    uint64_t add(uint64_t bus, uint16_t class_code, uint16_t command = 0x0007)
    {
        pci_device d;
        d.bus = bus;
        d.device = 1 + devices_++;
        d.class_code = class_code;
        d.command = command;
        return fakefw::add_pci_device(fw(), d);
    }
    void stop()
    {
        run([] { disable_pci_bus_masters(); });
    }
    // A set drops the order and any repeats, so the ordering check below walks the call log
    // itself.
    std::set<uint64_t> disconnected()
    {
        std::set<uint64_t> out;
        for (const fakefw::call_record& r : fw().calls("DisconnectController"))
            out.insert(r.args[0]);
        return out;
    }
    int devices_ = 0;
};
STUB_TEST_LAYOUTS(efistub_pci_dma);

TEST_P(efistub_pci_dma, devices_off_bus_0_are_disconnected_and_bridges_stopped)
{
    fw().add_loaded_image({}); // a handle without PCI I/O
    uint64_t vga1 = add(1, VGA);
    uint64_t nic1 = add(1, NIC);
    uint64_t nic0 = add(0, NIC);
    // Bus mastering is bit 2, so 0x0507 must become 0x0503, with the high byte and the two decode
    // bits kept. Being on bus 0 spares this bridge the disconnect but not the write.
    uint64_t bridge0 = add(0, BRIDGE, 0x0507);
    // Bit 2 is already clear in 0x0103, so this bridge loses its driver but must see no command
    // write at all.
    uint64_t idle_bridge2 = add(2, BRIDGE, 0x0103);
    uint64_t bridge3 = add(3, BRIDGE, 0x0006);
    stop();

    EXPECT_EQ(disconnected(), (std::set<uint64_t>{nic1, idle_bridge2, bridge3}));
    EXPECT_EQ(fakefw::pci_command_of(fw(), bridge0), 0x0503);
    EXPECT_EQ(fakefw::pci_command_of(fw(), bridge3), 0x0002);
    EXPECT_TRUE(fakefw::pci_device_of(fw(), idle_bridge2)->command_writes.empty());
    for (uint64_t h : {vga1, nic1, nic0})
        EXPECT_TRUE(fakefw::pci_device_of(fw(), h)->command_writes.empty());
    EXPECT_EQ(fakefw::pci_command_of(fw(), nic1), 0x0007);

    // Every driver is gone before any bridge stops.
    const auto& calls = fw().calls();
    // Starting first_write at the log's length would let the comparison pass if nothing were
    // written; the count of two writes (bridge0 and bridge3) rules that out.
    size_t last_disconnect = 0, first_write = calls.size();
    for (size_t i = 0; i < calls.size(); i++) {
        if (calls[i].service == "DisconnectController")
            last_disconnect = i;
        if (calls[i].service == "PciIo.Pci.Write")
            first_write = std::min(first_write, i);
    }
    EXPECT_LT(last_disconnect, first_write);
    EXPECT_EQ(fw().count("PciIo.Pci.Write"), 2u);
    EXPECT_EQ(fw().console_text(), "");
}

// The first two devices sit on bus 1 and would be disconnected if their location and configuration
// could be read, so the empty set shows that either failure skips the device before its driver is
// touched.
TEST_P(efistub_pci_dma, failing_members_skip_the_device)
{
    pci_device no_location;
    no_location.bus = 1;
    no_location.class_code = NIC;
    no_location.location_status = EFI_DEVICE_ERROR;
    uint64_t h1 = fakefw::add_pci_device(fw(), no_location);
    pci_device unreadable;
    unreadable.bus = 1;
    unreadable.class_code = BRIDGE;
    unreadable.command = 0x0004;
    unreadable.read_status = EFI_DEVICE_ERROR;
    uint64_t h2 = fakefw::add_pci_device(fw(), unreadable);
    pci_device stuck;
    stuck.class_code = BRIDGE;
    stuck.command = 0x0004;
    stuck.write_status = EFI_DEVICE_ERROR;
    uint64_t h3 = fakefw::add_pci_device(fw(), stuck);
    uint64_t after = add(0, BRIDGE, 0x0004);
    stop();

    EXPECT_TRUE(disconnected().empty());
    EXPECT_TRUE(fakefw::pci_device_of(fw(), h2)->command_writes.empty());
    // The fake records the refused write too: 0x0004 without bit 2 is 0.
    EXPECT_EQ(fakefw::pci_device_of(fw(), h3)->command_writes, (std::vector<uint16_t>{0}));
    // The pass goes on after a refused write.
    EXPECT_EQ(fakefw::pci_command_of(fw(), after), 0);
    // Only the refused write prints; the failed location and the failed read pass silently.
    EXPECT_EQ(fw().console_text(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
    (void)h1;
}

// One way for the handle lookup to end early: the nth call of the service answers with status. A
// null service injects nothing and leaves the firmware without a PCI device.
struct locate_case {
    const char* name;
    const char* service;
    int nth;
    uint64_t status;
    std::string console;
};

TEST_P(efistub_pci_dma, handle_buffer_failures)
{
    const std::string locate_error = "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n";
    const locate_case cases[] = {
        {"no handles", nullptr, 0, 0, ""},
        {"probe refused", "LocateHandle", 1, EFI_DEVICE_ERROR, locate_error},
        {"probe finds nothing", "LocateHandle", 1, EFI_NOT_FOUND, ""},
        {"probe answers success", "LocateHandle", 1, EFI_SUCCESS, ""},
        {"no buffer", "AllocatePool", 1, EFI_OUT_OF_RESOURCES,
         "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n"},
        {"second call refused", "LocateHandle", 2, EFI_DEVICE_ERROR, locate_error},
    };
    for (const locate_case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        // The device on bus 1 would be disconnected in a normal run, which gives the zero count
        // below its meaning.
        if (c.service) {
            add(1, NIC);
            fw().fail(c.service, c.status, c.nth);
        }
        stop();
        EXPECT_EQ(fw().console_text(), c.console);
        EXPECT_EQ(fw().count("DisconnectController"), 0u);
        // restart() reports a handle buffer left allocated.
    }
}

} // namespace
