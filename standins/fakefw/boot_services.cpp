// Boot services of the fake firmware: memory, events, handles and protocols,
// configuration tables, leaving.
#include <string.h>

#include <algorithm>

#include "standins/fakefw/service.h"

namespace fakefw {

namespace {

bool same_guid(const efi_guid_t& a, const efi_guid_t& b)
{
    return !memcmp(&a, &b, sizeof(a));
}

// ---- memory ------------------------------------------------------------------

uint64_t allocate_pages(call& c)
{
    // Arguments come out of the call one at a time in parameter order, so the reads below must
    // keep the order and width of the service's signature.
    firmware& fw = active();
    uint32_t type = c.u32();
    uint32_t memory_type = c.u32();
    uint64_t pages = c.uintn();
    uint64_t memory = c.ptr();
    if (type > AllocateAddress || memory_type > EfiUnacceptedMemoryType || !memory)
        return EFI_INVALID_PARAMETER;
    // An EFI_PHYSICAL_ADDRESS: 64 bits in both layouts.
    uint8_t* slot = fw.host(memory, 8);
    // A null slot means the caller's pointer does not cover eight accessible bytes.
    if (!slot)
        return EFI_INVALID_PARAMETER;
    uint64_t address;
    memcpy(&address, slot, 8);
    // The slot is input as well as output: its old value is passed on as the requested address. A
    // base of 0 stands for failure, so page 0 can't be reported as a successful allocation.
    uint64_t base = fw.allocate_pages(type, memory_type, pages, address, true);
    // Only a request for a fixed address answers not-found; the other types report exhaustion. The
    // caller's slot keeps its old value either way.
    if (!base)
        return type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
    memcpy(slot, &base, 8);
    return EFI_SUCCESS;
}

uint64_t free_pages(call& c)
{
    firmware& fw = active();
    // The address is 64 bits wide in both layouts, while the page count follows the layout's word
    // size. Reading either with the other's accessor would misread the arguments in the 32-bit
    // layout.
    uint64_t memory = c.u64();
    uint64_t pages = c.uintn();
    // A bad free is recorded as a violation as well as refused, so it shows up even when the
    // caller ignores the status.
    if (!fw.free_pages(memory, pages)) {
        fw.violation("FreePages of memory not allocated as such");
        return EFI_NOT_FOUND;
    }
    return EFI_SUCCESS;
}

// Serves both halves of the usual two-call pattern: a call with too small a buffer learns the
// size, the next one gets the rows and the key that exit_boot_services takes.
uint64_t get_memory_map(call& c)
{
    firmware& fw = active();
    uint64_t map_size = c.ptr();
    uint64_t map = c.ptr();
    uint64_t map_key = c.ptr();
    uint64_t desc_size = c.ptr();
    uint64_t desc_version = c.ptr();
    if (!map_size)
        return EFI_INVALID_PARAMETER;
    // The capacity must be read before the same word is overwritten with the needed size.
    uint64_t have = fw.load_word(map_size);
    map_answer answer;
    // An installed reporter replaces the real map entirely and is told the caller's capacity. If
    // it supplies a status, that is returned before any output is written.
    if (fw.memory_map_reporter()) {
        answer = fw.memory_map_reporter()(have);
        if (answer.status)
            return *answer.status;
    } else {
        std::vector<EFI_MEMORY_DESCRIPTOR> rows = fw.memory_map();
        // Rows are spaced by the stride, not by the structure size, and the gap stays zero. With
        // 40-byte descriptors and a stride of 48, row 2 starts at byte 96 and bytes 136 to 143 are
        // padding.
        answer.desc_size = fw.map_stride();
        answer.descriptors.assign(rows.size() * answer.desc_size, 0);
        for (size_t i = 0; i < rows.size(); i++)
            memcpy(answer.descriptors.data() + i * answer.desc_size, &rows[i], sizeof(rows[i]));
    }
    uint64_t needed = answer.descriptors.size();
    // Descriptor size and version are reported also when the buffer is too
    // small, so a caller can size its buffer from the first answer.
    if (desc_size)
        fw.store_word(desc_size, answer.desc_size);
    if (desc_version)
        fw.put_bytes(desc_version, &answer.version, 4);
    // Stored on success and on a short buffer alike. With room for 96 bytes and 144 needed, the
    // caller reads back 144 along with the too-small status; an exact fit passes.
    fw.store_word(map_size, needed);
    if (have < needed)
        return EFI_BUFFER_TOO_SMALL;
    // Tested only after the size, so a null map with size 0 works as a size query instead of being
    // an invalid argument.
    if (!map)
        return EFI_INVALID_PARAMETER;
    fw.put_bytes(map, answer.descriptors.data(), needed);
    // A reporter may claim a size that differs from the bytes just written; without one, the true
    // size is stored again.
    fw.store_word(map_size, answer.reported_size.value_or(needed));
    // The key is written only on this success path, so a too-small answer leaves the caller's key
    // untouched. A reporter can substitute its own key for the current one.
    if (map_key)
        fw.store_word(map_key, answer.key.value_or(fw.map_key()));
    return EFI_SUCCESS;
}

uint64_t allocate_pool(call& c)
{
    firmware& fw = active();
    uint32_t type = c.u32();
    uint64_t size = c.uintn();
    uint64_t buffer = c.ptr();
    if (type > EfiUnacceptedMemoryType || !buffer)
        return EFI_INVALID_PARAMETER;
    // As with pages, address 0 means that the allocation failed.
    uint64_t addr = fw.allocate_pool(type, size, true);
    if (!addr)
        return EFI_OUT_OF_RESOURCES;
    fw.store_word(buffer, addr);
    return EFI_SUCCESS;
}

uint64_t free_pool(call& c)
{
    firmware& fw = active();
    uint64_t buffer = c.ptr();
    if (!fw.free_pool(buffer)) {
        fw.violation("FreePool of a block that is no pool allocation");
        return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
}

// ---- events ------------------------------------------------------------------------

uint64_t create_event(call& c)
{
    // The address of a new 16-byte firmware block serves as the event handle. The type, priority
    // and callback are read but not kept, so nothing here would ever run the callback.
    firmware& fw = active();
    c.u32();   // type
    c.uintn(); // notify TPL
    c.ptr();   // notify function
    c.ptr();   // notify context
    uint64_t event = c.ptr();
    if (!event)
        return EFI_INVALID_PARAMETER;
    fw.store_word(event, fw.alloc_firmware(16));
    return EFI_SUCCESS;
}

// Succeeds without arming anything; wait_for_event does not depend on a timer having been set.
uint64_t set_timer(call&)
{
    return EFI_SUCCESS;
}

// Answers the first event as signalled; a script can answer otherwise.
uint64_t wait_for_event(call& c)
{
    // Returns at once with index 0 whatever the events are, so a caller waiting on several always
    // sees the first one fire. An empty list is refused because it has no first event.
    firmware& fw = active();
    uint64_t count = c.uintn();
    c.ptr(); // events
    uint64_t index = c.ptr();
    if (!count || !index)
        return EFI_INVALID_PARAMETER;
    fw.store_word(index, 0);
    return EFI_SUCCESS;
}

// create_event records nothing about an event apart from its block, so there is no state to look
// up and any handle is accepted.
uint64_t close_event(call&)
{
    return EFI_SUCCESS;
}

// ---- handles and protocols --------------------------------------------------------

const firmware::handle_record* find_handle(firmware& fw, uint64_t handle)
{
    // Null lets handle_protocol tell an unknown handle from a known one that merely lacks the
    // protocol; the two get different statuses.
    for (const firmware::handle_record& h : fw.handles())
        if (h.handle == handle)
            return &h;
    return nullptr;
}

uint64_t handle_protocol(call& c)
{
    firmware& fw = active();
    uint64_t handle = c.ptr();
    uint64_t protocol = c.ptr();
    uint64_t interface = c.ptr();
    const efi_guid_t* guid = protocol ? fw.at<efi_guid_t>(protocol) : nullptr;
    if (!guid || !interface)
        return EFI_INVALID_PARAMETER;
    // Cleared before the lookup, so both failure paths below leave a null interface and not a
    // stale pointer.
    fw.store_word(interface, 0);
    if (!find_handle(fw, handle))
        return EFI_INVALID_PARAMETER;
    uint64_t found = fw.protocol_of(handle, *guid);
    if (!found)
        return EFI_UNSUPPORTED;
    fw.store_word(interface, found);
    return EFI_SUCCESS;
}

uint64_t locate_protocol(call& c)
{
    firmware& fw = active();
    uint64_t protocol = c.ptr();
    c.ptr(); // registration
    uint64_t interface = c.ptr();
    const efi_guid_t* guid = protocol ? fw.at<efi_guid_t>(protocol) : nullptr;
    if (!guid || !interface)
        return EFI_INVALID_PARAMETER;
    fw.store_word(interface, 0);
    // The first match in handle order wins, so with several providers of a protocol the order of
    // the handle list decides which interface is returned.
    for (const firmware::handle_record& h : fw.handles()) {
        for (const auto& p : h.protocols) {
            if (same_guid(p.first, *guid)) {
                fw.store_word(interface, p.second);
                return EFI_SUCCESS;
            }
        }
    }
    return EFI_NOT_FOUND;
}

uint64_t locate_handle(call& c)
{
    firmware& fw = active();
    uint32_t search_type = c.u32();
    uint64_t protocol = c.ptr();
    c.ptr(); // search key
    uint64_t buffer_size = c.ptr();
    uint64_t buffer = c.ptr();
    // Searches by registration are not offered and count as invalid, which is why the search key
    // can be ignored.
    if (!buffer_size || (search_type != AllHandles && search_type != ByProtocol))
        return EFI_INVALID_PARAMETER;
    // A null GUID doubles as the match-everything marker in the loop below, so a ByProtocol search
    // must not get past this block without one.
    const efi_guid_t* guid = nullptr;
    if (search_type == ByProtocol) {
        guid = protocol ? fw.at<efi_guid_t>(protocol) : nullptr;
        if (!guid)
            return EFI_INVALID_PARAMETER;
    }
    std::vector<uint64_t> found;
    for (const firmware::handle_record& h : fw.handles())
        if (!guid || fw.protocol_of(h.handle, *guid))
            found.push_back(h.handle);
    // Returns before the size word is touched, so an empty result leaves the caller's size as it
    // was.
    if (found.empty())
        return EFI_NOT_FOUND;
    // Sizes are in bytes of the caller's layout: three handles need 12 bytes with 4-byte words and
    // 24 with 8-byte words.
    uint64_t needed = found.size() * fw.word();
    uint64_t have = fw.load_word(buffer_size);
    fw.store_word(buffer_size, needed);
    if (have < needed)
        return EFI_BUFFER_TOO_SMALL;
    if (!buffer)
        return EFI_INVALID_PARAMETER;
    for (size_t i = 0; i < found.size(); i++)
        fw.store_word(buffer + i * fw.word(), found[i]);
    return EFI_SUCCESS;
}

// Device-path nodes from addr up to (not including) the end node.
std::vector<uint8_t> read_device_path(firmware& fw, uint64_t addr)
{
    std::vector<uint8_t> path;
    // The node limit bounds the walk when a path has no end node.
    for (int nodes = 0; nodes < 256; nodes++) {
        const uint8_t* head = fw.host(addr, sizeof(efi_generic_dev_path));
        if (!head)
            break;
        // The node length is little-endian and includes the header: bytes 0x0c, 0x01 give 0x010c,
        // or 268.
        uint16_t length = (uint16_t)(head[2] | head[3] << 8);
        // A length below the header size also ends the walk; a length of 0 would otherwise keep
        // the address on the same node.
        if (efi_dev_path_is_end(head[0], head[1]) || length < sizeof(efi_generic_dev_path))
            break;
        std::vector<uint8_t> node = fw.bytes(addr, length);
        path.insert(path.end(), node.begin(), node.end());
        addr += length;
    }
    return path;
}

// The handle with the protocol whose device path (less its end node) is the
// longest prefix of the given path.
uint64_t locate_device_path(call& c)
{
    firmware& fw = active();
    uint64_t protocol = c.ptr();
    uint64_t device_path = c.ptr();
    uint64_t device = c.ptr();
    const efi_guid_t* guid = protocol ? fw.at<efi_guid_t>(protocol) : nullptr;
    if (!guid || !device_path || !device)
        return EFI_INVALID_PARAMETER;
    // The argument points to a path pointer, which is input here and is moved past the matched
    // part at the end.
    uint64_t path_addr = fw.load_word(device_path);
    std::vector<uint8_t> path = read_device_path(fw, path_addr);
    // Kept apart from the length because a stored path made up of an end node alone has length 0
    // and still matches any path.
    const firmware::handle_record* best = nullptr;
    size_t best_length = 0;
    for (const firmware::handle_record& h : fw.handles()) {
        if (!fw.protocol_of(h.handle, *guid) || h.device_path.empty())
            continue;
        const std::vector<uint8_t>& prefix = h.device_path;
        size_t length = prefix.size();
        // The stored path ends in its end node; match the nodes before it.
        if (length >= sizeof(efi_generic_dev_path))
            length -= sizeof(efi_generic_dev_path);
        // A 30-byte stored path with a 4-byte end node compares 26 bytes; if they match and no
        // longer prefix exists, the caller's pointer advances by 26. The strict comparison keeps
        // the earlier handle when two prefixes are equally long.
        if (length <= path.size() &&
            std::equal(prefix.begin(), prefix.begin() + length, path.begin()) &&
            (!best || length > best_length)) {
            best = &h;
            best_length = length;
        }
    }
    if (!best)
        return EFI_NOT_FOUND;
    fw.store_word(device, best->handle);
    // Leaves the caller pointing at the first node the chosen handle does not cover, or at the end
    // node after a full match.
    fw.store_word(device_path, path_addr + best_length);
    return EFI_SUCCESS;
}

uint64_t install_configuration_table(call& c)
{
    firmware& fw = active();
    uint64_t guid_addr = c.ptr();
    uint64_t table = c.ptr();
    const efi_guid_t* guid = guid_addr ? fw.at<efi_guid_t>(guid_addr) : nullptr;
    if (!guid)
        return EFI_INVALID_PARAMETER;
    // A null table is the removal form of the call, which needs an existing entry under that GUID.
    if (!table && !fw.table(*guid))
        return EFI_NOT_FOUND;
    fw.install_table(*guid, table);
    return EFI_SUCCESS;
}

// ---- leaving ------------------------------------------------------------------------

// Real firmware does not return from a successful Exit; the fake does, so a
// test sees what the stub does next.
uint64_t exit_image(call& c)
{
    c.ptr();   // image handle
    c.uintn(); // status: in mixed32 the narrowed 32-bit status
    c.uintn(); // exit data size
    c.ptr();   // exit data
    return EFI_SUCCESS;
}

uint64_t exit_boot_services(call& c)
{
    firmware& fw = active();
    c.ptr(); // image handle
    uint64_t key = c.uintn();
    // The key should be the one from the latest memory map; a refusal by the firmware object is
    // reported as an invalid parameter, the caller's cue to fetch the map again.
    return fw.exit_boot_services(key) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// Returns at once, so delays in the code under test cost no time.
uint64_t stall(call&)
{
    return EFI_SUCCESS;
}

uint64_t disconnect_controller(call&)
{
    return EFI_SUCCESS;
}

} // namespace

// Each line ties an implementation to its reported name and its signature type. The resulting svc_
// objects are what make_boot_services turns into table entries.
FAKEFW_SERVICE(svc_allocate_pages, "AllocatePages", efi_allocate_pages_t, allocate_pages);
FAKEFW_SERVICE(svc_free_pages, "FreePages", efi_free_pages_t, free_pages);
FAKEFW_SERVICE(svc_get_memory_map, "GetMemoryMap", efi_get_memory_map_t, get_memory_map);
FAKEFW_SERVICE(svc_allocate_pool, "AllocatePool", efi_allocate_pool_t, allocate_pool);
FAKEFW_SERVICE(svc_free_pool, "FreePool", efi_free_pool_t, free_pool);
FAKEFW_SERVICE(svc_create_event, "CreateEvent", efi_create_event_t, create_event);
FAKEFW_SERVICE(svc_set_timer, "SetTimer", efi_set_timer_t, set_timer);
FAKEFW_SERVICE(svc_wait_for_event, "WaitForEvent", efi_wait_for_event_t, wait_for_event);
FAKEFW_SERVICE(svc_close_event, "CloseEvent", efi_close_event_t, close_event);
FAKEFW_SERVICE(svc_handle_protocol, "HandleProtocol", efi_handle_protocol_t, handle_protocol);
FAKEFW_SERVICE(svc_locate_handle, "LocateHandle", efi_locate_handle_t, locate_handle);
FAKEFW_SERVICE(svc_locate_device_path, "LocateDevicePath", efi_locate_device_path_t,
               locate_device_path);
FAKEFW_SERVICE(svc_install_configuration_table, "InstallConfigurationTable",
               efi_install_configuration_table_t, install_configuration_table);
FAKEFW_SERVICE(svc_exit, "Exit", efi_exit_t, exit_image);
FAKEFW_SERVICE(svc_exit_boot_services, "ExitBootServices", efi_exit_boot_services_t,
               exit_boot_services);
FAKEFW_SERVICE(svc_stall, "Stall", efi_stall_t, stall);
FAKEFW_SERVICE(svc_disconnect_controller, "DisconnectController", efi_disconnect_controller_t,
               disconnect_controller);
FAKEFW_SERVICE(svc_locate_protocol, "LocateProtocol", efi_locate_protocol_t, locate_protocol);

uint64_t make_boot_services(firmware& fw)
{
    // The lambda is generic so that one body can fill the table in either layout; W is the type of
    // a function slot in the layout at hand.
    return fw.make_protocol<EFI_BOOT_SERVICES>([&](auto& bs, auto entry) {
        using W = decltype(bs.AllocatePages);
        W unimplemented = entry(svc_unimplemented);
        // Walks the table as an array of equal slots from RaiseTPL through CreateEventEx. This
        // needs every member in that range to have the size of W with no gaps.
        W* member = &bs.RaiseTPL;
        W* end = &bs.CreateEventEx + 1;
        for (; member != end; member++)
            *member = unimplemented;
        bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
        // The size depends on the layout, so it is taken from the instantiated table and not from
        // a constant.
        bs.Hdr.HeaderSize = sizeof(bs);
        // The real entries must follow the fill loop, which would overwrite them. A service that
        // is not assigned here stays on the unimplemented handler.
        bs.AllocatePages = entry(svc_allocate_pages);
        bs.FreePages = entry(svc_free_pages);
        bs.GetMemoryMap = entry(svc_get_memory_map);
        bs.AllocatePool = entry(svc_allocate_pool);
        bs.FreePool = entry(svc_free_pool);
        bs.CreateEvent = entry(svc_create_event);
        bs.SetTimer = entry(svc_set_timer);
        bs.WaitForEvent = entry(svc_wait_for_event);
        bs.CloseEvent = entry(svc_close_event);
        bs.HandleProtocol = entry(svc_handle_protocol);
        bs.LocateHandle = entry(svc_locate_handle);
        bs.LocateDevicePath = entry(svc_locate_device_path);
        bs.InstallConfigurationTable = entry(svc_install_configuration_table);
        bs.Exit = entry(svc_exit);
        bs.ExitBootServices = entry(svc_exit_boot_services);
        bs.Stall = entry(svc_stall);
        bs.DisconnectController = entry(svc_disconnect_controller);
        bs.LocateProtocol = entry(svc_locate_protocol);
    });
}

} // namespace fakefw
