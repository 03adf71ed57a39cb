// PCI bus-master stop (see pci_dma.h).
#include "boot/efistub/pci_dma.h"

#include "boot/efistub/console.h"
#include "boot/efistub/fwcall.h"
#include "boot/efistub/fwcall_devices.h"

namespace {

// Stops PCI DMA in two passes over one list of PCI I/O handles. disable_pci_bus_masters sizes,
// allocates and fetches the list, then gives it to disconnect_devices and after that to
// stop_bridges. Both passes get a handle's protocol pointer from pci_io_of, null when the firmware
// refuses, and pick their targets by the class word from read16. A handle that cannot be queried
// is skipped, while failing to get the list ends the work before any device is touched.
void* pci_io_of(efi_handle_t handle)
{
    void* pci_io = nullptr;
    if (bs_handle_protocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &pci_io) != EFI_SUCCESS)
        return nullptr;
    return pci_io;
}

bool read16(void* pci_io, uint32_t offset, uint16_t* value)
{
    return pci_io_config_read(pci_io, EfiPciIoWidthUint16, offset, 1, value) == EFI_SUCCESS;
}

// Drivers off bus 0 let go of their devices; the display keeps its driver so
// the console stays usable.
void disconnect_devices(const void* handles, uint64_t count)
{
    for (uint64_t i = 0; i < count; i++) {
        efi_handle_t handle = efi_handle_at(handles, i);
        void* pci_io = pci_io_of(handle);
        if (!pci_io)
            continue;
        uint64_t segment = 0, bus = 0, device = 0, function = 0;
        // A device whose location cannot be read is treated like one on bus 0 and keeps its
        // driver.
        if (pci_io_get_location(pci_io, &segment, &bus, &device, &function) != EFI_SUCCESS ||
            bus == 0)
            continue;
        uint16_t class_code = 0;
        // The word holds the base class in its high byte and the subclass in its low one, so only
        // 0x0300 is spared; a display controller reading 0x0380 is disconnected.
        if (!read16(pci_io, PCI_CLASS_DEVICE, &class_code) || class_code == PCI_CLASS_DISPLAY_VGA)
            continue;
        // Null for the driver and the child means all drivers managing this handle and all their
        // children.
        bs_disconnect_controller(handle, nullptr, nullptr);
    }
}

// With the bridges' bus mastering off, nothing behind them reaches memory.
void stop_bridges(const void* handles, uint64_t count)
{
    for (uint64_t i = 0; i < count; i++) {
        void* pci_io = pci_io_of(efi_handle_at(handles, i));
        if (!pci_io)
            continue;
        uint16_t class_code = 0, command = 0;
        if (!read16(pci_io, PCI_CLASS_DEVICE, &class_code) || class_code != PCI_CLASS_BRIDGE_PCI)
            continue;
        if (!read16(pci_io, PCI_COMMAND, &command) || !(command & PCI_COMMAND_MASTER))
            continue;
        // Only the bus-master bit goes: 0x0007 becomes 0x0003, so the bridge still decodes I/O and
        // memory accesses.
        command &= (uint16_t)~PCI_COMMAND_MASTER;
        if (pci_io_config_write(pci_io, EfiPciIoWidthUint16, PCI_COMMAND, 1, &command) !=
            EFI_SUCCESS)
            stub_print(STUB_ERR "ERROR: Failed to disable PCI busmastering\n");
    }
}

} // namespace

void disable_pci_bus_masters()
{
    uint64_t size = 0;
    efi_status_t status =
        bs_locate_handle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
    // With a zero-sized buffer, either answer means there are no handles to work on, which is not
    // an error.
    if (status == EFI_SUCCESS || status == EFI_NOT_FOUND)
        return;
    if (status != EFI_BUFFER_TOO_SMALL) {
        stub_print(STUB_ERR "ERROR: Failed to locate PCI I/O handles'\n");
        return;
    }

    // The second locate call overwrites size, so the allocated length is kept here to bound the
    // count.
    uint64_t capacity = size;
    void* handles = nullptr;
    if (bs_allocate_pool(EfiLoaderData, size, &handles) != EFI_SUCCESS) {
        stub_print(STUB_ERR "ERROR: Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    status = bs_locate_handle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, handles);
    if (status != EFI_SUCCESS) {
        stub_print(STUB_ERR "ERROR: Failed to locate PCI I/O handles'\n");
        bs_free_pool(handles);
        return;
    }

    // Never more handles than the buffer holds, whatever size comes back.
    uint64_t count = (size < capacity ? size : capacity) / efi_handle_width();
    // Every driver is gone before any bridge stops forwarding DMA.
    disconnect_devices(handles, count);
    stop_bridges(handles, count);
    bs_free_pool(handles);
}
