// Media and measurement protocols of the fake firmware (see media.h).
#include "standins/fakefw/media.h"

#include <string.h>

#include <memory>

#include "boot/efistub/efi_protocols.h"
#include "boot/efistub/tables.h"
#include "standins/fakefw/service.h"

namespace fakefw {

namespace {

// Finds the data behind a self pointer. A call with a pointer that has no such state is recorded
// under the name in what, and the handler then has to return an error.
template <class S>
S* state_or_violation(firmware& fw, uint64_t self, const char* what)
{
    S* s = fw.state<S>(self);
    if (!s)
        fw.violation(std::string(what) + " called on something else");
    return s;
}

// ---- LoadFile2 -----------------------------------------------------------------

uint64_t load_file(call& c)
{
    // Answers a size probe or a real load, and each reply can be overridden by the behaviour. The
    // arguments are taken in the order of the signature, the unused file path included.
    firmware& fw = active();
    uint64_t self = c.ptr();
    c.ptr(); // file path
    uint8_t boot_policy = (uint8_t)c.u8();
    uint64_t size_addr = c.ptr();
    uint64_t buffer = c.ptr();
    auto* b = state_or_violation<load_file2_behaviour>(fw, self, "LoadFile");
    if (!b || !size_addr)
        return EFI_INVALID_PARAMETER;
    if (boot_policy)
        fw.violation("LoadFile2 asked with BootPolicy TRUE");
    uint64_t size = fw.load_word(size_addr);
    // Recorded before any decision, so a test sees probes and loads alike with the size and buffer
    // the stub passed.
    b->calls.push_back({size, buffer});
    uint64_t have = b->data.size();
    // A missing or too small buffer makes this a probe: with 5000 bytes of data and a size of
    // 4096, 5000 is stored and probe_status returned. probe_size lets a test announce a different
    // length.
    if (!buffer || size < have) {
        fw.store_word(size_addr, b->probe_size.value_or(have));
        return b->probe_status;
    }
    if (b->load_status != EFI_SUCCESS)
        return b->load_status;
    fw.put_bytes(buffer, b->data.data(), have);
    // reported_size changes only what the caller is told; the full data has been copied by then.
    fw.store_word(size_addr, b->reported_size.value_or(have));
    return EFI_SUCCESS;
}

FAKEFW_SERVICE(svc_load_file, "LoadFile2.LoadFile", efi_load_file_t, load_file);

// ---- device paths from text ------------------------------------------------------

uint64_t convert_text_to_device_path(call& c)
{
    firmware& fw = active();
    uint64_t text = c.ptr();
    // This member has no self argument, so the behaviour is looked up through the handles. If
    // several carry the protocol, the last one counts.
    text_to_path_behaviour* b = nullptr;
    for (auto& h : fw.handles())
        if (uint64_t i = fw.protocol_of(h.handle, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID))
            b = fw.state<text_to_path_behaviour>(i);
    // The result is a pointer and not a status, so failure is 0.
    if (!b || !text)
        return 0;
    std::u16string name = fw.read_string16(text);
    b->asked.push_back(name);
    // A text listed in paths gets the nodes given there, any other a single file path node. The
    // end node is added to both, so entries in paths must come without one.
    auto it = b->paths.find(name);
    std::vector<uint8_t> path = it != b->paths.end() ? it->second : file_path_node(name);
    std::vector<uint8_t> end = end_node();
    path.insert(path.end(), end.begin(), end.end());
    // Allocated as the firmware's own, so the leak check does not hold the stub responsible for
    // this block.
    uint64_t addr = fw.alloc_firmware(path.size());
    fw.put_bytes(addr, path.data(), path.size());
    return addr;
}

FAKEFW_SERVICE(svc_convert_text_to_device_path, "DevicePathFromText.ConvertTextToDevicePath",
               efi_convert_text_to_device_path_t, convert_text_to_device_path);

// ---- simple file system ----------------------------------------------------------

struct open_file {
    // Shared by all files opened from one volume, so counters and recordings land in a single
    // place.
    std::shared_ptr<file_system> fs;
    std::u16string name; // empty: the root
    uint64_t position = 0;
    // The state outlives Close on purpose: a later call through the same pointer still finds it
    // and can be reported as use after Close.
    bool open = true;
};

// Declared early because the open handlers call it, while its body needs the services that are
// defined from those handlers.
uint64_t make_file(firmware& fw, std::shared_ptr<file_system> fs, const std::u16string& name);

// Gate for every file member: returns nullptr, with a violation recorded, for a foreign pointer or
// a closed file.
open_file* file_of(firmware& fw, uint64_t self)
{
    open_file* f = state_or_violation<open_file>(fw, self, "a file member");
    if (f && !f->open) {
        fw.violation("a file used after Close");
        return nullptr;
    }
    return f;
}

uint64_t open_volume(call& c)
{
    firmware& fw = active();
    uint64_t self = c.ptr();
    uint64_t root = c.ptr();
    auto* holder = state_or_violation<std::shared_ptr<file_system>>(fw, self, "OpenVolume");
    if (!holder || !root)
        return EFI_INVALID_PARAMETER;
    std::shared_ptr<file_system> fs = *holder;
    if (fs->open_volume_status != EFI_SUCCESS)
        return fs->open_volume_status;
    fw.store_word(root, make_file(fw, fs, u""));
    // Counts the root as well as files. Close takes one off, so zero means that everything opened
    // was closed again.
    fs->open_now++;
    return EFI_SUCCESS;
}

uint64_t file_open(call& c)
{
    firmware& fw = active();
    uint64_t self = c.ptr();
    uint64_t new_handle = c.ptr();
    uint64_t name_addr = c.ptr();
    // Mode and attributes are 64 bits wide in both layouts. In mixed32 they take two slots each,
    // which makes seven with the three pointers before them.
    uint64_t mode = c.u64();
    uint64_t attributes = c.u64();
    open_file* dir = file_of(fw, self);
    if (!dir || !new_handle || !name_addr)
        return EFI_INVALID_PARAMETER;
    if (!dir->name.empty())
        fw.violation("Open on a file that is no directory");
    if (mode != EFI_FILE_MODE_READ || attributes != 0)
        fw.violation("Open with another mode than read");
    std::u16string name = fw.read_string16(name_addr);
    // Noted before the lookup, so names that were not found are recorded too.
    dir->fs->opened.push_back(name);
    // The name must equal a key of files exactly, backslashes and case included; nothing is
    // normalized or resolved against a directory.
    if (!dir->fs->files.count(name))
        return EFI_NOT_FOUND;
    fw.store_word(new_handle, make_file(fw, dir->fs, name));
    dir->fs->open_now++;
    return EFI_SUCCESS;
}

uint64_t file_close(call& c)
{
    firmware& fw = active();
    open_file* f = file_of(fw, c.ptr());
    if (!f)
        return EFI_INVALID_PARAMETER;
    f->open = false;
    f->fs->open_now--;
    return EFI_SUCCESS;
}

uint64_t file_read(call& c)
{
    firmware& fw = active();
    open_file* f = file_of(fw, c.ptr());
    uint64_t size_addr = c.ptr();
    uint64_t buffer = c.ptr();
    // An empty name is the root directory, which cannot be read here.
    if (!f || !size_addr || f->name.empty())
        return EFI_INVALID_PARAMETER;
    fake_file& file = f->fs->files[f->name];
    uint64_t size = fw.load_word(size_addr);
    f->fs->reads.push_back(size);
    if (file.read_status != EFI_SUCCESS)
        return file.read_status;
    // With 10 bytes of data and position 8, a request for 4 copies 2 and moves to 10. The next
    // read copies none and succeeds with a size of 0, which is how the end of the file shows.
    uint64_t left = file.data.size() - f->position;
    uint64_t n = size < left ? size : left;
    // The buffer matters only if there is something to copy.
    if (n) {
        if (!buffer)
            return EFI_INVALID_PARAMETER;
        fw.put_bytes(buffer, file.data.data() + f->position, n);
    }
    f->position += n;
    // reported_read may misstate the count, but the position has moved by the bytes really copied.
    fw.store_word(size_addr, file.reported_read.value_or(n));
    return EFI_SUCCESS;
}

uint64_t file_get_info(call& c)
{
    firmware& fw = active();
    open_file* f = file_of(fw, c.ptr());
    uint64_t type = c.ptr();
    uint64_t size_addr = c.ptr();
    uint64_t buffer = c.ptr();
    if (!f || !type || !size_addr || f->name.empty())
        return EFI_INVALID_PARAMETER;
    const efi_guid_t* guid = fw.at<efi_guid_t>(type);
    if (!guid || memcmp(guid, &EFI_FILE_INFO_ID, sizeof *guid))
        return EFI_UNSUPPORTED;
    fake_file& file = f->fs->files[f->name];
    if (file.info_status != EFI_SUCCESS)
        return file.info_status;
    // The name is the last path element.
    std::u16string base = f->name.substr(f->name.find_last_of(u'\\') + 1);
    // The name follows the fixed part, terminator included: a six-letter name adds 14 bytes.
    uint64_t need = sizeof(EFI_FILE_INFO) + 2 * (base.size() + 1);
    uint64_t size = fw.load_word(size_addr);
    // Stored on success and on failure alike, so a caller can probe with a small size and then
    // allocate what is reported.
    fw.store_word(size_addr, need);
    if (size < need)
        return EFI_BUFFER_TOO_SMALL;
    EFI_FILE_INFO info = {};
    info.Size = need;
    // Only FileSize can be overridden; PhysicalSize stays true to the data.
    info.FileSize = file.reported_file_size.value_or(file.data.size());
    info.PhysicalSize = file.data.size();
    fw.put_bytes(buffer, &info, sizeof info);
    fw.put_bytes(buffer + sizeof info, base.c_str(), 2 * (base.size() + 1));
    return EFI_SUCCESS;
}

FAKEFW_SERVICE(svc_open_volume, "SimpleFileSystem.OpenVolume", efi_open_volume_t, open_volume);
FAKEFW_SERVICE(svc_file_open, "File.Open", efi_file_open_t, file_open);
FAKEFW_SERVICE(svc_file_close, "File.Close", efi_file_close_t, file_close);
FAKEFW_SERVICE(svc_file_read, "File.Read", efi_file_read_t, file_read);
FAKEFW_SERVICE(svc_file_get_info, "File.GetInfo", efi_file_get_info_t, file_get_info);

uint64_t make_file(firmware& fw, std::shared_ptr<file_system> fs, const std::u16string& name)
{
    // Builds a new interface with its own state on every open, so two opens of one file have
    // separate positions and are closed separately.
    uint64_t interface = fw.make_protocol<EFI_FILE_PROTOCOL>([&](auto& f, auto entry) {
        using W = decltype(f.Open);
        W unimplemented = entry(svc_unimplemented);
        // Walks the members from Open to Flush as an array, which works because they are adjacent
        // and all of type W. The implemented ones are set afterwards and would be overwritten if
        // the order were reversed.
        for (W* member = &f.Open; member != &f.Flush + 1; member++)
            *member = unimplemented;
        f.Revision = 0x10000;
        f.Open = entry(svc_file_open);
        f.Close = entry(svc_file_close);
        f.Read = entry(svc_file_read);
        f.GetInfo = entry(svc_file_get_info);
    });
    auto state = std::make_shared<open_file>();
    state->fs = std::move(fs);
    state->name = name;
    fw.set_state(interface, state);
    return interface;
}

// ---- TCG2 -------------------------------------------------------------------------

uint64_t get_event_log(call& c)
{
    firmware& fw = active();
    uint64_t self = c.ptr();
    uint32_t format = c.u32();
    uint64_t location = c.ptr();
    uint64_t last = c.ptr();
    uint64_t truncated = c.ptr();
    auto* b = state_or_violation<tcg2_behaviour>(fw, self, "GetEventLog");
    if (!b || !location || !last || !truncated)
        return EFI_INVALID_PARAMETER;
    // Noted even for a format that is then refused, so a test can see in which order the stub
    // tried them.
    b->formats_asked.push_back(format);
    tcg2_log* log = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 ? &b->tcg_1_2
                    : format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 ? &b->tcg_2
                                                                : nullptr;
    if (!log)
        return EFI_INVALID_PARAMETER;
    if (log->status != EFI_SUCCESS)
        return log->status;
    // An empty log keeps address 0. Otherwise each call copies the log into a fresh block.
    uint64_t base = 0;
    if (!log->bytes.empty()) {
        base = fw.alloc_firmware(log->bytes.size());
        fw.put_bytes(base, log->bytes.data(), log->bytes.size());
    }
    uint64_t loc = log->location_raw.value_or(base);
    // last_raw wins if set. Otherwise last_offset counts from the start of the copy, so base
    // 0x7f0000 and offset 0x40 give 0x7f0040; with neither the last entry is 0.
    uint64_t end = log->last_raw.value_or(log->last_offset ? base + *log->last_offset : 0);
    // EFI_PHYSICAL_ADDRESS: 64 bits in both layouts.
    fw.put_bytes(location, &loc, 8);
    fw.put_bytes(last, &end, 8);
    uint8_t no = 0;
    fw.put_bytes(truncated, &no, 1);
    return EFI_SUCCESS;
}

uint64_t hash_log_extend_event(call& c)
{
    firmware& fw = active();
    uint64_t self = c.ptr();
    tcg2_measurement m;
    // Three 64-bit values in both layouts. In mixed32 they fill six slots, and with self and event
    // all eight are used.
    m.flags = c.u64();
    m.data = c.u64();
    m.length = c.u64();
    uint64_t event = c.ptr();
    auto* b = state_or_violation<tcg2_behaviour>(fw, self, "HashLogExtendEvent");
    if (!b || !event)
        return EFI_INVALID_PARAMETER;
    uint32_t size = 0;
    memcpy(&size, fw.host(event, 4), 4);
    // The size field lies at the start of the event and is part of what is copied.
    m.event = fw.bytes(event, size);
    // Above 64 MiB only the length is recorded and bytes stays empty, so an absurd length does not
    // lead to a giant copy.
    if (m.length <= (64ull << 20))
        m.bytes = fw.bytes(m.data, m.length);
    // The measurement is kept even if hash_status reports an error.
    b->measurements.push_back(m);
    return b->hash_status;
}

FAKEFW_SERVICE(svc_get_event_log, "TCG2.GetEventLog", efi_tcg2_get_event_log_t, get_event_log);
FAKEFW_SERVICE(svc_hash_log_extend_event, "TCG2.HashLogExtendEvent",
               efi_tcg2_hash_log_extend_event_t, hash_log_extend_event);

template <class S>
S* state_on(firmware& fw, uint64_t handle, const efi_guid_t& guid)
{
    // For tests that want to inspect or change a behaviour: a handle without the protocol gives
    // nullptr and records no violation.
    uint64_t interface = fw.protocol_of(handle, guid);
    return interface ? fw.state<S>(interface) : nullptr;
}

} // namespace

std::vector<uint8_t> end_node()
{
    return {EFI_DEV_END_PATH, EFI_DEV_END_ENTIRE, 4, 0};
}

// The length covers the 4-byte header, the text and its terminator, low byte first: "ab" gives 10.
// It has 16 bits, so a name may have at most 32764 units.
std::vector<uint8_t> file_path_node(const std::u16string& name)
{
    uint16_t length = (uint16_t)(4 + 2 * (name.size() + 1));
    std::vector<uint8_t> node = {EFI_DEV_MEDIA, EFI_DEV_MEDIA_FILE, (uint8_t)length,
                                 (uint8_t)(length >> 8)};
    for (char16_t u : name) {
        node.push_back((uint8_t)u);
        node.push_back((uint8_t)(u >> 8));
    }
    node.push_back(0);
    node.push_back(0);
    return node;
}

// A 4-byte header and 16 bytes counting up from tag make 20. Different tags give different nodes,
// which lets a test tell devices apart.
std::vector<uint8_t> vendor_hw_node(uint8_t tag)
{
    std::vector<uint8_t> node = {1, 4, 20, 0}; // hardware, vendor
    for (int i = 0; i < 16; i++)
        node.push_back((uint8_t)(tag + i));
    return node;
}

// The GUID is copied as it lies in memory, the form in which device paths carry it.
std::vector<uint8_t> initrd_media_path()
{
    std::vector<uint8_t> path = {EFI_DEV_MEDIA, EFI_DEV_MEDIA_VENDOR, 20, 0};
    const uint8_t* guid = reinterpret_cast<const uint8_t*>(&KAVRO_EFI_INITRD_MEDIA_GUID);
    path.insert(path.end(), guid, guid + 16);
    std::vector<uint8_t> end = end_node();
    path.insert(path.end(), end.begin(), end.end());
    return path;
}

// behaviour is copied, so later changes must go through load_file2_of(), which returns the copy in
// use. Without a path the handle gets the initrd media path, whereas an empty path that is passed
// explicitly stays empty.
uint64_t add_load_file2(firmware& fw, const load_file2_behaviour& behaviour,
                        std::optional<std::vector<uint8_t>> path)
{
    uint64_t handle = fw.new_handle();
    uint64_t interface = fw.make_protocol<EFI_LOAD_FILE2_PROTOCOL>(
        [&](auto& lf, auto entry) { lf.LoadFile = entry(svc_load_file); });
    fw.set_state(interface, std::make_shared<load_file2_behaviour>(behaviour));
    fw.install_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, interface);
    fw.set_device_path(handle, path.value_or(initrd_media_path()));
    return handle;
}

load_file2_behaviour* load_file2_of(firmware& fw, uint64_t handle)
{
    return state_on<load_file2_behaviour>(fw, handle, EFI_LOAD_FILE2_PROTOCOL_GUID);
}

uint64_t add_text_to_path(firmware& fw, const text_to_path_behaviour& behaviour)
{
    uint64_t handle = fw.new_handle();
    uint64_t interface =
        fw.make_protocol<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL>([&](auto& p, auto entry) {
            p.ConvertTextToDeviceNode = entry(svc_unimplemented);
            p.ConvertTextToDevicePath = entry(svc_convert_text_to_device_path);
        });
    fw.set_state(interface, std::make_shared<text_to_path_behaviour>(behaviour));
    fw.install_protocol(handle, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, interface);
    return handle;
}

text_to_path_behaviour* text_to_path_of(firmware& fw, uint64_t handle)
{
    return state_on<text_to_path_behaviour>(fw, handle, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID);
}

uint64_t add_file_system(firmware& fw, const file_system& fs, const std::vector<uint8_t>& path)
{
    uint64_t handle = fw.new_handle();
    uint64_t interface =
        fw.make_protocol<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>([&](auto& sfs, auto entry) {
            sfs.Revision = 0x10000;
            sfs.OpenVolume = entry(svc_open_volume);
        });
    // The state is a shared pointer to a copy of fs, so each file opened can hold the same object
    // and file_system_of() shows what the stub did to it.
    fw.set_state(interface, std::make_shared<std::shared_ptr<file_system>>(
                                std::make_shared<file_system>(fs)));
    fw.install_protocol(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, interface);
    if (!path.empty())
        fw.set_device_path(handle, path);
    return handle;
}

file_system* file_system_of(firmware& fw, uint64_t handle)
{
    auto* holder =
        state_on<std::shared_ptr<file_system>>(fw, handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
    return holder ? holder->get() : nullptr;
}

void set_image_device(firmware& fw, uint64_t image_handle, uint64_t device)
{
    uint64_t li = fw.protocol_of(image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID);
    // The offset of DeviceHandle, which follows Revision, ParentHandle and SystemTable: with
    // padding 8 + 8 + 8 bytes in the 64-bit layout, 4 + 4 + 4 in the 32-bit one.
    fw.store_word(li + (fw.native() ? 0x18 : 0xc), device);
}

uint64_t add_tcg2(firmware& fw, const tcg2_behaviour& behaviour)
{
    uint64_t handle = fw.new_handle();
    uint64_t interface = fw.make_protocol<EFI_TCG2_PROTOCOL>([&](auto& t, auto entry) {
        using W = decltype(t.GetEventLog);
        W unimplemented = entry(svc_unimplemented);
        // Every member first reports itself as unimplemented; the two supported ones replace that
        // below.
        for (W* member = &t.GetCapability; member != &t.GetResultOfSetActivePcrBanks + 1; member++)
            *member = unimplemented;
        t.GetEventLog = entry(svc_get_event_log);
        t.HashLogExtendEvent = entry(svc_hash_log_extend_event);
    });
    fw.set_state(interface, std::make_shared<tcg2_behaviour>(behaviour));
    fw.install_protocol(handle, EFI_TCG2_PROTOCOL_GUID, interface);
    return handle;
}

tcg2_behaviour* tcg2_of(firmware& fw, uint64_t handle)
{
    return state_on<tcg2_behaviour>(fw, handle, EFI_TCG2_PROTOCOL_GUID);
}

} // namespace fakefw
