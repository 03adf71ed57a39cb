// Device and memory-protection services of the fake firmware (see devices.h).
#include "standins/fakefw/devices.h"

#include <string.h>

#include <memory>

#include "boot/efistub/efi_protocols.h"
#include "standins/fakefw/service.h"

namespace fakefw {

namespace {

// ---- PCI I/O ---------------------------------------------------------------------

pci_device* device_of_interface(firmware& fw, uint64_t self)
{
    // The interface address is the key under which add_pci_device stored the device. A null result
    // is already recorded as a violation, so callers only have to return an error.
    pci_device* device = fw.state<pci_device>(self);
    if (!device)
        fw.violation("a PCI I/O member called on something that is no PCI I/O protocol");
    return device;
}

// Bytes of `count` units of `width` at `offset`, or 0 when they do not lie
// in configuration space.
uint64_t config_span(uint32_t width, uint32_t offset, uint64_t count)
{
    // Accepts width codes up to one past 32-bit, that is 1, 2, 4 and 8 byte units. The limit on
    // count also keeps the multiplication below from overflowing.
    if (width > EfiPciIoWidthUint32 + 1 || count == 0 || count > 256)
        return 0;
    uint64_t bytes = (1ull << width) * count;
    // The sum is done in 64 bits, so a large offset cannot wrap. Four 4-byte units at 0xf0 end
    // exactly at 256 and pass; at 0xf4 they would end at 260 and yield 0.
    return offset + bytes <= 256 ? bytes : 0;
}

uint64_t pci_read(call& c)
{
    firmware& fw = active();
    uint64_t self = c.ptr();
    uint32_t width = c.u32();
    uint32_t offset = c.u32();
    uint64_t count = c.uintn();
    uint64_t buffer = c.ptr();
    pci_device* device = device_of_interface(fw, self);
    if (!device)
        return EFI_INVALID_PARAMETER;
    // A negative failing offset makes every read fail, otherwise only reads that start exactly
    // there. The scripted status takes precedence over the argument checks below.
    if (device->read_status != EFI_SUCCESS &&
        (device->failing_read_offset < 0 || (uint32_t)device->failing_read_offset == offset))
        return device->read_status;
    uint64_t bytes = config_span(width, offset, count);
    if (!bytes || !buffer)
        return EFI_INVALID_PARAMETER;
    fw.put_bytes(buffer, device->config.data() + offset, bytes);
    return EFI_SUCCESS;
}

uint64_t pci_write(call& c)
{
    firmware& fw = active();
    uint64_t self = c.ptr();
    uint32_t width = c.u32();
    uint32_t offset = c.u32();
    uint64_t count = c.uintn();
    uint64_t buffer = c.ptr();
    pci_device* device = device_of_interface(fw, self);
    if (!device)
        return EFI_INVALID_PARAMETER;
    uint64_t bytes = config_span(width, offset, count);
    if (!bytes || !buffer)
        return EFI_INVALID_PARAMETER;
    std::vector<uint8_t> data = fw.bytes(buffer, bytes);
    // A short result means the buffer could not be read in full. This must be settled before data
    // is indexed or copied by the requested byte count.
    if (data.size() != bytes)
        return EFI_INVALID_PARAMETER;
    // Offset 4 is the PCI command register. The attempt is logged before the scripted failure, so
    // refused writes are visible too; bytes 0x06, 0x00 log 0x0006. Wider writes log their low 16
    // bits, and single-byte writes are not logged.
    if (offset == 4 && bytes >= 2)
        device->command_writes.push_back((uint16_t)(data[0] | data[1] << 8));
    // A scripted failure leaves configuration space unchanged.
    if (device->write_status != EFI_SUCCESS)
        return device->write_status;
    memcpy(device->config.data() + offset, data.data(), bytes);
    return EFI_SUCCESS;
}

uint64_t pci_get_location(call& c)
{
    firmware& fw = active();
    uint64_t self = c.ptr();
    uint64_t out[4];
    // All four output pointers are taken up front, in the same order as the values below: segment,
    // bus, device, function.
    for (uint64_t& o : out)
        o = c.ptr();
    pci_device* device = device_of_interface(fw, self);
    if (!device)
        return EFI_INVALID_PARAMETER;
    if (device->location_status != EFI_SUCCESS)
        return device->location_status;
    const uint64_t values[4] = {device->segment, device->bus, device->device, device->function};
    for (int i = 0; i < 4; i++) {
        // Checked one by one, so a null pointer stops the call after the earlier outputs have been
        // stored.
        if (!out[i])
            return EFI_INVALID_PARAMETER;
        fw.store_word(out[i], values[i]);
    }
    return EFI_SUCCESS;
}

// ---- memory attributes ----------------------------------------------------------------

memattr_behaviour* memattr_of_interface(firmware& fw, uint64_t self)
{
    // Serves get, set and clear: null means that the caller passed some other address as the
    // protocol, which is recorded here.
    memattr_behaviour* b = fw.state<memattr_behaviour>(self);
    if (!b)
        fw.violation("a memory-attribute member called on something else");
    return b;
}

uint64_t memattr_get(call& c)
{
    firmware& fw = active();
    uint64_t self = c.ptr();
    uint64_t base = c.u64();
    uint64_t length = c.u64();
    uint64_t attributes = c.ptr();
    memattr_behaviour* b = memattr_of_interface(fw, self);
    if (!b || !attributes)
        return EFI_INVALID_PARAMETER;
    // The range is logged but does not affect the answer: every query gets the same configured
    // attributes. A call with a null output pointer is rejected above and leaves no log entry.
    b->requests.push_back({memattr_request::GET, base, length, 0});
    // A UINT64 in both layouts.
    fw.put_bytes(attributes, &b->attributes, 8);
    return EFI_SUCCESS;
}

uint64_t memattr_update(call& c, memattr_request::kind_t kind)
{
    firmware& fw = active();
    uint64_t self = c.ptr();
    uint64_t base = c.u64();
    uint64_t length = c.u64();
    uint64_t attributes = c.u64();
    memattr_behaviour* b = memattr_of_interface(fw, self);
    if (!b)
        return EFI_INVALID_PARAMETER;
    // Logged before validation, so a malformed request can still be inspected. The attributes
    // reported by memattr_get are not changed by it.
    b->requests.push_back({kind, base, length, attributes});
    // One mask tests both values, since a stray low bit in either survives the OR. Base 0x1000
    // with length 0x1800 leaves 0x800 and is refused.
    if (length == 0 || (base | length) & (EFI_PAGE_SIZE - 1))
        return EFI_INVALID_PARAMETER;
    return EFI_SUCCESS;
}

uint64_t memattr_set(call& c)
{
    return memattr_update(c, memattr_request::SET);
}

uint64_t memattr_clear(call& c)
{
    return memattr_update(c, memattr_request::CLEAR);
}

// ---- memory acceptance ----------------------------------------------------------------

struct memory_acceptance_behaviour {
    // The answer to each call, fixed when the protocol is added.
    uint64_t status;
};

uint64_t allow_unaccepted_memory(call& c)
{
    firmware& fw = active();
    auto* b = fw.state<memory_acceptance_behaviour>(c.ptr());
    if (!b) {
        fw.violation("the memory-acceptance member called on something else");
        return EFI_INVALID_PARAMETER;
    }
    return b->status;
}

// ---- DXE services -----------------------------------------------------------------------

dxe_behaviour* dxe_state(firmware& fw)
{
    // These services take no interface argument, so their state is found through the configuration
    // table. It is null until add_dxe_services has installed one.
    uint64_t table = fw.table(DXE_SERVICES_TABLE_GUID);
    return table ? fw.state<dxe_behaviour>(table) : nullptr;
}

template <class W>
void write_gcd(firmware& fw, uint64_t addr, const gcd_descriptor& d)
{
    // Zeroed first, so descriptor fields that are not set below reach the caller as 0.
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR<W> out = {};
    out.BaseAddress = d.base;
    out.Length = d.length;
    out.Capabilities = d.capabilities;
    out.Attributes = d.attributes;
    out.GcdMemoryType = d.type;
    fw.put_bytes(addr, &out, sizeof(out));
}

uint64_t get_memory_space_descriptor(call& c)
{
    firmware& fw = active();
    uint64_t base = c.u64();
    uint64_t descriptor = c.ptr();
    dxe_behaviour* dxe = dxe_state(fw);
    if (!dxe || !descriptor)
        return EFI_INVALID_PARAMETER;
    dxe->lookups.push_back(base);
    // Bounds a caller that keeps walking. The violation is recorded only on the first lookup over
    // the limit; later ones just fail, so the log is not flooded.
    if (dxe->lookups.size() > MAX_GCD_LOOKUPS) {
        if (dxe->lookups.size() == MAX_GCD_LOOKUPS + 1)
            fw.violation("the memory-space walk does not end");
        return EFI_NOT_FOUND;
    }
    const gcd_descriptor* found = nullptr;
    // Picks the region with the highest base not above the address, so the map need not be sorted.
    // With bases 0, 0x1000 and 0x3000, address 0x2000 selects 0x1000. Lengths play no part in the
    // choice.
    for (const gcd_descriptor& d : dxe->map)
        if (d.base <= base && (!found || d.base >= found->base))
            found = &d;
    if (!found)
        return EFI_NOT_FOUND;
    // The descriptor's layout differs with the word size, so the caller's mode selects the
    // structure that is written.
    if (fw.native())
        write_gcd<uint64_t>(fw, descriptor, *found);
    else
        write_gcd<uint32_t>(fw, descriptor, *found);
    return EFI_SUCCESS;
}

uint64_t set_memory_space_attributes(call& c)
{
    firmware& fw = active();
    uint64_t base = c.u64();
    uint64_t length = c.u64();
    uint64_t attributes = c.u64();
    dxe_behaviour* dxe = dxe_state(fw);
    if (!dxe)
        return EFI_INVALID_PARAMETER;
    dxe->set_requests.push_back({base, length, attributes});
    // The second test catches wraparound: base 0xfffffffffffff000 plus 0x2000 gives 0x1000, which
    // is below the base. The request is in the log by then.
    if (length == 0 || base + length < base)
        return EFI_INVALID_PARAMETER;
    return EFI_SUCCESS;
}

} // namespace

FAKEFW_SERVICE(svc_pci_read, "PciIo.Pci.Read", efi_pci_io_config_t, pci_read);
FAKEFW_SERVICE(svc_pci_write, "PciIo.Pci.Write", efi_pci_io_config_t, pci_write);
FAKEFW_SERVICE(svc_pci_get_location, "PciIo.GetLocation", efi_pci_io_get_location_t,
               pci_get_location);
FAKEFW_SERVICE(svc_memattr_get, "MemoryAttribute.Get", efi_get_memory_attributes_t, memattr_get);
FAKEFW_SERVICE(svc_memattr_set, "MemoryAttribute.Set", efi_update_memory_attributes_t,
               memattr_set);
FAKEFW_SERVICE(svc_memattr_clear, "MemoryAttribute.Clear", efi_update_memory_attributes_t,
               memattr_clear);
FAKEFW_SERVICE(svc_allow_unaccepted_memory, "MemoryAcceptance.AllowUnacceptedMemory",
               efi_allow_unaccepted_memory_t, allow_unaccepted_memory);
FAKEFW_SERVICE(svc_get_memory_space_descriptor, "GetMemorySpaceDescriptor",
               efi_get_memory_space_descriptor_t, get_memory_space_descriptor);
FAKEFW_SERVICE(svc_set_memory_space_attributes, "SetMemorySpaceAttributes",
               efi_set_memory_space_attributes_t, set_memory_space_attributes);

// Returns the handle, not the interface; pci_device_of and pci_command_of take that handle.
uint64_t add_pci_device(firmware& fw, const pci_device& device)
{
    uint64_t handle = fw.new_handle();
    uint64_t interface = fw.make_protocol<EFI_PCI_IO_PROTOCOL>([&](auto& pci, auto entry) {
        using W = decltype(pci.PollMem);
        W unimplemented = entry(svc_unimplemented);
        // Fills the slots from PollMem through SetBarAttributes, which must be contiguous and of
        // one type. The implemented members are assigned afterwards so that they survive.
        for (W* member = &pci.PollMem; member != &pci.SetBarAttributes + 1; member++)
            *member = unimplemented;
        pci.Pci.Read = entry(svc_pci_read);
        pci.Pci.Write = entry(svc_pci_write);
        pci.GetLocation = entry(svc_pci_get_location);
        pci.RomImage = 0;
        // With rom_null set, the image pointer stays 0 while the size below can still be nonzero,
        // which lets a test present that combination.
        if (!device.rom.empty() && !device.rom_null) {
            uint64_t image = fw.alloc_firmware(device.rom.size());
            fw.put_bytes(image, device.rom.data(), device.rom.size());
            pci.RomImage = (W)image;
        }
        // An explicit size overrides the real one, so the reported size can disagree with the
        // data.
        pci.RomSize = device.rom_size ? *device.rom_size : device.rom.size();
    });
    // The device is copied, so later changes to the caller's object have no effect; the live state
    // is reached through pci_device_of.
    auto state = std::make_shared<pci_device>(device);
    // The separate fields overwrite whatever the config array holds at these offsets. Values are
    // stored low byte first: a vendor ID of 0x1234 becomes 0x34, 0x12.
    state->config[0x00] = (uint8_t)device.vendor_id;
    state->config[0x01] = (uint8_t)(device.vendor_id >> 8);
    state->config[0x02] = (uint8_t)device.device_id;
    state->config[0x03] = (uint8_t)(device.device_id >> 8);
    state->config[0x04] = (uint8_t)device.command;
    state->config[0x05] = (uint8_t)(device.command >> 8);
    state->config[0x0a] = (uint8_t)device.class_code;
    state->config[0x0b] = (uint8_t)(device.class_code >> 8);
    // Without this the members could not find their device and would record a violation for a
    // valid interface.
    fw.set_state(interface, state);
    fw.install_protocol(handle, EFI_PCI_IO_PROTOCOL_GUID, interface);
    return handle;
}

pci_device* pci_device_of(firmware& fw, uint64_t handle)
{
    uint64_t interface = fw.protocol_of(handle, EFI_PCI_IO_PROTOCOL_GUID);
    return interface ? fw.state<pci_device>(interface) : nullptr;
}

uint16_t pci_command_of(firmware& fw, uint64_t handle)
{
    const pci_device* device = pci_device_of(fw, handle);
    // Reads the configuration bytes, not the command field, so it reflects what pci_write has
    // stored. A handle without a device gives 0, the same as a cleared register.
    return device ? (uint16_t)(device->config[4] | device->config[5] << 8) : 0;
}

uint64_t add_memory_attribute_protocol(firmware& fw, const memattr_behaviour& behaviour)
{
    uint64_t handle = fw.new_handle();
    uint64_t interface = fw.make_protocol<EFI_MEMORY_ATTRIBUTE_PROTOCOL>([&](auto& m, auto entry) {
        m.GetMemoryAttributes = entry(svc_memattr_get);
        m.SetMemoryAttributes = entry(svc_memattr_set);
        m.ClearMemoryAttributes = entry(svc_memattr_clear);
    });
    fw.set_state(interface, std::make_shared<memattr_behaviour>(behaviour));
    fw.install_protocol(handle, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, interface);
    // Returns the interface, which is the key memattr_of expects, and not the handle.
    return interface;
}

memattr_behaviour* memattr_of(firmware& fw, uint64_t interface)
{
    return fw.state<memattr_behaviour>(interface);
}

uint64_t add_memory_acceptance(firmware& fw, uint64_t status)
{
    uint64_t interface = fw.make_protocol<EFI_MEMORY_ACCEPTANCE_PROTOCOL>(
        [&](auto& p, auto entry) { p.AllowUnacceptedMemory = entry(svc_allow_unaccepted_memory); });
    fw.set_state(interface, std::make_shared<memory_acceptance_behaviour>(
                                memory_acceptance_behaviour{status}));
    // The handle is not passed back; callers find the protocol by its GUID or use the returned
    // interface.
    fw.install_protocol(fw.new_handle(), MEMORY_ACCEPTANCE_PROTOCOL_GUID, interface);
    return interface;
}

uint64_t add_dxe_services(firmware& fw, const std::vector<gcd_descriptor>& map)
{
    uint64_t table = fw.make_protocol<EFI_DXE_SERVICES>([&](auto& dxe, auto entry) {
        using W = decltype(dxe.AddMemorySpace);
        W unimplemented = entry(svc_unimplemented);
        // The fill runs through SetMemorySpaceCapabilities and must come before the two real
        // entries are set.
        for (W* member = &dxe.AddMemorySpace; member != &dxe.SetMemorySpaceCapabilities + 1;
             member++)
            *member = unimplemented;
        dxe.Hdr.Signature = DXE_SERVICES_SIGNATURE;
        dxe.Hdr.HeaderSize = sizeof(dxe);
        dxe.GetMemorySpaceDescriptor = entry(svc_get_memory_space_descriptor);
        dxe.SetMemorySpaceAttributes = entry(svc_set_memory_space_attributes);
    });
    auto state = std::make_shared<dxe_behaviour>();
    state->map = map;
    fw.set_state(table, state);
    // Installing the table is what makes it usable: dxe_state looks it up by this GUID, and both
    // services refuse calls when it finds nothing.
    fw.install_table(DXE_SERVICES_TABLE_GUID, table);
    return table;
}

dxe_behaviour* dxe_of(firmware& fw)
{
    return dxe_state(fw);
}

} // namespace fakefw
