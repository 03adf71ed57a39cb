// What the firmware thunk carries in mixed mode, member by member: for every
// firmware member the stub calls, the eight 32-bit slots handed to
// thunk_to_firmware32 (pointers as their low half, a UINT64 by value as two
// slots, low half first, a status narrowed, unused slots 0) and the 32-bit
// answer widened on the way back (bit 31 to bit 63; a pointer answer
// zero-extended). The fake firmware records the slots as the thunk received
// them; a script answers each call before any handler runs, so the argument
// values need to mean nothing to the fake.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/efistub/fwcall.h"
#include "boot/efistub/fwcall_devices.h"
#include "boot/efistub/fwcall_media.h"
#include "standins/fakefw/media.h"
#include "standins/fakefw/service.h"
#include "tests/boot/efistub/fixture.h"

namespace fakefw {
// A const object at namespace scope has internal linkage by default, so extern is what lets these
// names refer to the fake's own service objects. The protocol rows below pass them to entry() to
// fill the one function member under test.
extern const service svc_get_rng, svc_pci_read, svc_pci_write, svc_pci_get_location, svc_gop_query_mode,
    svc_gop_set_mode, svc_uga_get_mode, svc_read_key_stroke, svc_properties_read_all, svc_memattr_get,
    svc_memattr_set, svc_memattr_clear, svc_get_memory_space_descriptor, svc_set_memory_space_attributes;
}  // namespace fakefw

namespace {

using slots = std::vector<uint64_t>;

// Values a wrapper is called with: UINT64s by value whose halves differ, and
// variables on the stack run() provides (below 4 GiB).
constexpr uint64_t K1 = 0x1122334455667788ull, K2 = 0x99aabbccddeeff00ull, K3 = 0x0102030405060708ull;
// Gives the low slot of a UINT64 passed by value: K1, 0x1122334455667788, gives 0x55667788. The
// result is widened again with zeros because the recorded slots are held as uint64_t.
constexpr uint64_t lo(uint64_t v)
{
    return (uint32_t)v;
}
// Gives the slot that follows lo() for the same value: K1 gives 0x11223344. The two halves of K1,
// K2 and K3 differ, so a wrapper that swaps or repeats a half fails the comparison.
constexpr uint64_t hi(uint64_t v)
{
    return v >> 32;
}
// Overload for pointers, which take a single slot. The cut to 32 bits loses nothing for members of
// vars, since they live on the stack below 4 GiB, and arrays such as v.buf decay to this overload.
uint64_t lo(const void* p)
{
    return (uint32_t)(uintptr_t)p;
}
// A slot whose value the test cannot know (an array the wrapper builds).
constexpr uint64_t ANY = ~0ull;

// Storage for the arguments of a single call. The same object must go to both call and expect,
// because the expected slots are the addresses of its members.
struct vars {
    uint64_t a, b, c, d;
    void* ptr;
    const void* cptr;
    efi_handle_t handle;
    efi_event_t event;
    uint32_t w, x, y, z;
    uint8_t byte;
    EFI_INPUT_KEY key;
    // Two buffers give a call with two buffer arguments two different addresses, so CreateEvent
    // and LoadFile2 would show an exchange of the two.
    uint8_t buf[32], buf2[32];
    char16_t text[4];
    efi_guid_t guid;
};

// One firmware member: its service name in the fake, the interface the call
// goes to (0: a member of a system table's record), the call, and the slots.
struct member {
    // Serves as the key both for scripting the answer and for finding the recorded calls, so it
    // must match the fake's name for the service exactly. A mismatch ends in the "not reached"
    // assertion.
    const char* service;
    // Runs on the restarted firmware just before the row's script is installed. The address it
    // returns is what call and expect receive as self.
    std::function<uint64_t(fakefw::firmware&)> make;
    std::function<uint64_t(void* self, vars& v)> call;
    // Lists only the slots the member uses, in order; the test pads the list with zeros to eight.
    // It needs the same vars object that call received.
    std::function<slots(uint64_t self, vars& v)> expect;
    // Selects which answers are tried and so which widening rule applies: statuses move bit 31 to
    // bit 63, pointers are zero-extended. Only the text-to-device-path row sets it.
    bool answers_pointer = false;
};

// Turns a plain number such as 0x777 into a handle or pointer argument. Such values point at
// nothing; they only have to come out again in the right slot.
void* as_ptr(uint64_t v)
{
    return reinterpret_cast<void*>((uintptr_t)v);
}

// Builds a make function for a protocol record with the chosen member filled in by set. P is
// itself a template, so make_protocol picks the concrete record type and the callers' lambdas take
// it as auto&.
template <template <class> class P, class Set> std::function<uint64_t(fakefw::firmware&)> protocol(Set set)
{
    // Captures set by value because the returned function is stored in the table and runs long
    // after the lambda passed in has been destroyed. The inner lambda may capture by reference, as
    // set is still alive during that call.
    return [set](fakefw::firmware& fw) {
        return fw.make_protocol<P>([&](auto& record, auto entry) { set(record, entry); });
    };
}

// The fake's own instance of a protocol whose services it keeps private.
template <class Add> std::function<uint64_t(fakefw::firmware&)> installed(const efi_guid_t& guid, Add add)
{
    // The protocol is added only when the row is tested, on the firmware passed in then. The GUID
    // and add are copied into the closure for the same lifetime reason, and the handle add returns
    // is resolved to the interface address.
    return [guid, add](fakefw::firmware& fw) { return fw.protocol_of(add(fw), guid); };
}

// The root directory of a fake file system, opened as the stub opens it.
uint64_t root_directory(fakefw::firmware& fw)
{
    // An empty file system is enough: the File rows need a directory object to call through, and
    // their scripts answer before file contents could matter.
    const uint64_t sfs =
        fw.protocol_of(fakefw::add_file_system(fw, {}), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
    uint64_t root = 0;
    // The open is itself a firmware call through the thunk, so it must happen inside run(), where
    // the address of file fits in a slot. The File rows script other service names, which leaves
    // this open to the fake's real handler.
    fw.run([&] {
        void* file = nullptr;  // on the stack below 4 GiB
        sfs_open_volume(reinterpret_cast<void*>((uintptr_t)sfs), &file);
        // Copied out as a number because file disappears with the stack frame when run() returns.
        root = (uint64_t)(uintptr_t)file;
    });
    return root;
}

// Stands in the make column for members whose wrappers take no interface argument. Their call
// lambdas ignore the zero, and so do their expect lambdas.
const std::function<uint64_t(fakefw::firmware&)> system_table = [](fakefw::firmware&) { return uint64_t(0); };

std::vector<member> members()
{
    using namespace fakefw;
    return {
        // ---- boot services ----
        {"AllocatePages", system_table,
         [](void*, vars& v) { return bs_allocate_pages(AllocateMaxAddress, EfiLoaderData, 5, &v.a); },
         [](uint64_t, vars& v) {
             // The address is in and out, so it travels as a pointer and takes one slot, although
             // the variable behind it is 64 bits wide.
             return slots{AllocateMaxAddress, EfiLoaderData, 5, lo(&v.a)};
         }},
        {"FreePages", system_table, [](void*, vars&) { return bs_free_pages(K1, 3); },
         [](uint64_t, vars&) {
             // Here the address goes by value and takes two slots: 0x55667788, 0x11223344, then
             // the page count 3.
             return slots{lo(K1), hi(K1), 3};
         }},
        {"GetMemoryMap", system_table,
         [](void*, vars& v) { return bs_get_memory_map(&v.a, v.buf, &v.b, &v.c, &v.w); },
         [](uint64_t, vars& v) {
             return slots{lo(&v.a), lo(v.buf), lo(&v.b), lo(&v.c), lo(&v.w)};
         }},
        {"AllocatePool", system_table,
         [](void*, vars& v) { return bs_allocate_pool(EfiLoaderData, 0x123, &v.ptr); },
         [](uint64_t, vars& v) {
             return slots{EfiLoaderData, 0x123, lo(&v.ptr)};
         }},
        {"FreePool", system_table, [](void*, vars& v) { return bs_free_pool(v.buf); },
         [](uint64_t, vars& v) { return slots{lo(v.buf)}; }},
        {"CreateEvent", system_table,
         [](void*, vars& v) { return bs_create_event(EVT_TIMER, TPL_CALLBACK, v.buf, v.buf2, &v.event); },
         [](uint64_t, vars& v) {
             return slots{EVT_TIMER, TPL_CALLBACK, lo(v.buf), lo(v.buf2), lo(&v.event)};
         }},
        {"SetTimer", system_table,
         [](void*, vars&) { return bs_set_timer(as_ptr(0x4321), TimerRelative, K1); },
         [](uint64_t, vars&) {
             return slots{0x4321, TimerRelative, lo(K1), hi(K1)};
         }},
        {"WaitForEvent", system_table,
         [](void*, vars& v) {
             // The member takes an array of events, so the handle has to sit in a variable whose
             // address can be passed.
             v.event = as_ptr(0x4321);
             return bs_wait_for_event(1, &v.event, &v.a);
         },
         [](uint64_t, vars& v) {
             // The wrapper passes an array of its own rather than &v.event, so the address in slot
             // 1 cannot be predicted. The count and the index pointer around it are still
             // compared.
             return slots{1, ANY, lo(&v.a)};
         }},
        {"CloseEvent", system_table, [](void*, vars&) { return bs_close_event(as_ptr(0x4321)); },
         [](uint64_t, vars&) { return slots{0x4321}; }},
        {"HandleProtocol", system_table,
         [](void*, vars& v) { return bs_handle_protocol(as_ptr(0x777), &v.guid, &v.ptr); },
         [](uint64_t, vars& v) {
             return slots{0x777, lo(&v.guid), lo(&v.ptr)};
         }},
        {"LocateHandle", system_table,
         [](void*, vars& v) { return bs_locate_handle(ByProtocol, &v.guid, as_ptr(0x55), &v.a, v.buf); },
         [](uint64_t, vars& v) {
             return slots{ByProtocol, lo(&v.guid), 0x55, lo(&v.a), lo(v.buf)};
         }},
        {"LocateDevicePath", system_table,
         [](void*, vars& v) { return bs_locate_device_path(&v.guid, &v.cptr, &v.handle); },
         [](uint64_t, vars& v) {
             return slots{lo(&v.guid), lo(&v.cptr), lo(&v.handle)};
         }},
        {"InstallConfigurationTable", system_table,
         [](void*, vars& v) { return bs_install_configuration_table(&v.guid, v.buf); },
         [](uint64_t, vars& v) {
             return slots{lo(&v.guid), lo(v.buf)};
         }},
        {"Exit", system_table,
         [](void*, vars& v) { return bs_exit(as_ptr(0x777), EFI_INVALID_PARAMETER, 0x10, v.text); },
         [](uint64_t, vars& v) {
             // The one row with a status among its arguments. EFI_INVALID_PARAMETER is
             // 0x8000000000000002 and must arrive as 0x80000002: the error bit moves from 63 to
             // 31, where plain truncation would leave 2, a warning.
             return slots{0x777, 0x80000002u, 0x10, lo(v.text)};
         }},
        {"ExitBootServices", system_table,
         [](void*, vars&) { return bs_exit_boot_services(as_ptr(0x777), 0x99); },
         [](uint64_t, vars&) {
             return slots{0x777, 0x99};
         }},
        {"Stall", system_table, [](void*, vars&) { return bs_stall(250); },
         [](uint64_t, vars&) { return slots{250}; }},
        {"DisconnectController", system_table,
         [](void*, vars&) { return bs_disconnect_controller(as_ptr(1), as_ptr(2), as_ptr(3)); },
         [](uint64_t, vars&) {
             // Three different small numbers, so that any exchange of the handles changes a slot.
             return slots{1, 2, 3};
         }},
        {"LocateProtocol", system_table,
         [](void*, vars& v) { return bs_locate_protocol(&v.guid, as_ptr(0x66), &v.ptr); },
         [](uint64_t, vars& v) {
             return slots{lo(&v.guid), 0x66, lo(&v.ptr)};
         }},
        // ---- runtime services and the console ----
        {"GetVariable", system_table,
         [](void*, vars& v) { return rt_get_variable(v.text, &v.guid, &v.w, &v.a, v.buf); },
         [](uint64_t, vars& v) {
             return slots{lo(v.text), lo(&v.guid), lo(&v.w), lo(&v.a), lo(v.buf)};
         }},
        {"SetVariable", system_table,
         [](void*, vars& v) { return rt_set_variable(v.text, &v.guid, 7, 0x20, v.buf); },
         [](uint64_t, vars& v) {
             return slots{lo(v.text), lo(&v.guid), 7, 0x20, lo(v.buf)};
         }},
        {"OutputString", system_table, [](void*, vars& v) { return con_out_output_string(v.text); },
         [](uint64_t, vars& v) {
             // The wrapper takes only the text and supplies the console interface as the first
             // argument itself, so the expected slot comes from efi_con_out() and not from self.
             return slots{lo(efi_con_out()), lo(v.text)};
         }},
        // ---- protocols ----
        {"GetRNG", protocol<EFI_RNG_PROTOCOL>([](auto& p, auto entry) { p.GetRNG = entry(svc_get_rng); }),
         [](void* self, vars& v) { return rng_get_rng(self, &v.guid, 0x20, v.buf); },
         [](uint64_t self, vars& v) {
             // self is compared without lo(), which relies on the fake placing the record below 4
             // GiB in the mixed layout.
             return slots{self, lo(&v.guid), 0x20, lo(v.buf)};
         }},
        {"(unimplemented)", protocol<EFI_MEMORY_ACCEPTANCE_PROTOCOL>([](auto& p, auto entry) {
             // The member is wired to the fake's generic unimplemented service, which is why the
             // row's name is "(unimplemented)". The script answers under that name, and the slots
             // are recorded as for any other service.
             p.AllowUnacceptedMemory = entry(svc_unimplemented);
         }),
         [](void* self, vars&) { return memory_acceptance_allow(self); },
         [](uint64_t self, vars&) { return slots{self}; }},
        {"PciIo.Pci.Read",
         protocol<EFI_PCI_IO_PROTOCOL>([](auto& p, auto entry) { p.Pci.Read = entry(svc_pci_read); }),
         [](void* self, vars& v) { return pci_io_config_read(self, EfiPciIoWidthUint32, 0x40, 1, v.buf); },
         [](uint64_t self, vars& v) {
             return slots{self, EfiPciIoWidthUint32, 0x40, 1, lo(v.buf)};
         }},
        {"PciIo.Pci.Write",
         protocol<EFI_PCI_IO_PROTOCOL>([](auto& p, auto entry) { p.Pci.Write = entry(svc_pci_write); }),
         [](void* self, vars& v) { return pci_io_config_write(self, EfiPciIoWidthUint16, 4, 2, v.buf); },
         [](uint64_t self, vars& v) {
             return slots{self, EfiPciIoWidthUint16, 4, 2, lo(v.buf)};
         }},
        {"PciIo.GetLocation", protocol<EFI_PCI_IO_PROTOCOL>([](auto& p, auto entry) {
             p.GetLocation = entry(svc_pci_get_location);
         }),
         [](void* self, vars& v) { return pci_io_get_location(self, &v.a, &v.b, &v.c, &v.d); },
         [](uint64_t self, vars& v) {
             return slots{self, lo(&v.a), lo(&v.b), lo(&v.c), lo(&v.d)};
         }},
        {"Gop.QueryMode", protocol<EFI_GRAPHICS_OUTPUT_PROTOCOL>([](auto& p, auto entry) {
             p.QueryMode = entry(svc_gop_query_mode);
         }),
         [](void* self, vars& v) { return gop_query_mode(self, 3, &v.a, &v.ptr); },
         [](uint64_t self, vars& v) {
             return slots{self, 3, lo(&v.a), lo(&v.ptr)};
         }},
        {"Gop.SetMode", protocol<EFI_GRAPHICS_OUTPUT_PROTOCOL>([](auto& p, auto entry) {
             p.SetMode = entry(svc_gop_set_mode);
         }),
         [](void* self, vars&) { return gop_set_mode(self, 3); },
         [](uint64_t self, vars&) {
             return slots{self, 3};
         }},
        {"Uga.GetMode",
         protocol<EFI_UGA_DRAW_PROTOCOL>([](auto& p, auto entry) { p.GetMode = entry(svc_uga_get_mode); }),
         [](void* self, vars& v) { return uga_get_mode(self, &v.w, &v.x, &v.y, &v.z); },
         [](uint64_t self, vars& v) {
             return slots{self, lo(&v.w), lo(&v.x), lo(&v.y), lo(&v.z)};
         }},
        {"ReadKeyStroke", protocol<EFI_SIMPLE_TEXT_INPUT_PROTOCOL>([](auto& p, auto entry) {
             p.ReadKeyStroke = entry(svc_read_key_stroke);
         }),
         [](void* self, vars& v) { return con_in_read_key_stroke(self, &v.key); },
         [](uint64_t self, vars& v) {
             return slots{self, lo(&v.key)};
         }},
        {"Properties.ReadAll", protocol<apple_properties_protocol>([](auto& p, auto entry) {
             p.read_all = entry(svc_properties_read_all);
         }),
         [](void* self, vars& v) { return apple_properties_read_all(self, v.buf, &v.w); },
         [](uint64_t self, vars& v) {
             return slots{self, lo(v.buf), lo(&v.w)};
         }},
        {"MemoryAttribute.Get", protocol<EFI_MEMORY_ATTRIBUTE_PROTOCOL>([](auto& p, auto entry) {
             p.GetMemoryAttributes = entry(svc_memattr_get);
         }),
         [](void* self, vars& v) { return memattr_get_attributes(self, K1, K2, &v.a); },
         [](uint64_t self, vars& v) { return slots{self, lo(K1), hi(K1), lo(K2), hi(K2), lo(&v.a)}; }},
        {"MemoryAttribute.Set", protocol<EFI_MEMORY_ATTRIBUTE_PROTOCOL>([](auto& p, auto entry) {
             p.SetMemoryAttributes = entry(svc_memattr_set);
         }),
         [](void* self, vars&) { return memattr_set_attributes(self, K1, K2, K3); },
         [](uint64_t self, vars&) { return slots{self, lo(K1), hi(K1), lo(K2), hi(K2), lo(K3), hi(K3)}; }},
        {"MemoryAttribute.Clear", protocol<EFI_MEMORY_ATTRIBUTE_PROTOCOL>([](auto& p, auto entry) {
             p.ClearMemoryAttributes = entry(svc_memattr_clear);
         }),
         [](void* self, vars&) { return memattr_clear_attributes(self, K1, K2, K3); },
         [](uint64_t self, vars&) { return slots{self, lo(K1), hi(K1), lo(K2), hi(K2), lo(K3), hi(K3)}; }},
        {"GetMemorySpaceDescriptor", protocol<EFI_DXE_SERVICES>([](auto& p, auto entry) {
             p.GetMemorySpaceDescriptor = entry(svc_get_memory_space_descriptor);
         }),
         [](void* self, vars& v) { return dxe_get_memory_space_descriptor(self, K1, v.buf); },
         [](uint64_t, vars& v) {
             // The DXE services take no interface argument: self only tells the wrapper which
             // table to call through, so the slots start directly with the address.
             return slots{lo(K1), hi(K1), lo(v.buf)};
         }},
        {"SetMemorySpaceAttributes", protocol<EFI_DXE_SERVICES>([](auto& p, auto entry) {
             p.SetMemorySpaceAttributes = entry(svc_set_memory_space_attributes);
         }),
         [](void* self, vars&) { return dxe_set_memory_space_attributes(self, K1, K2, K3); },
         [](uint64_t, vars&) { return slots{lo(K1), hi(K1), lo(K2), hi(K2), lo(K3), hi(K3)}; }},
        {"LoadFile2.LoadFile",
         installed(EFI_LOAD_FILE2_PROTOCOL_GUID, [](firmware& fw) { return add_load_file2(fw, {}); }),
         [](void* self, vars& v) { return load_file2_load_file(self, v.buf, &v.a, v.buf2); },
         [](uint64_t self, vars& v) {
             // The 0 in slot 2 is the BootPolicy argument, FALSE, which the wrapper adds by
             // itself; the call above passes only the path, the size and the buffer.
             return slots{self, lo(v.buf), 0, lo(&v.a), lo(v.buf2)};
         }},
        {"DevicePathFromText.ConvertTextToDevicePath",
         installed(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID,
                   [](firmware& fw) { return add_text_to_path(fw); }),
         [](void* self, vars& v) { return (uint64_t)(uintptr_t)dp_from_text_convert_path(self, v.text); },
         [](uint64_t, vars& v) { return slots{lo(v.text)}; }, true},
        {"SimpleFileSystem.OpenVolume",
         installed(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                   [](firmware& fw) { return add_file_system(fw, {}); }),
         [](void* self, vars& v) { return sfs_open_volume(self, &v.ptr); },
         [](uint64_t self, vars& v) {
             return slots{self, lo(&v.ptr)};
         }},
        {"File.Open", root_directory,
         [](void* self, vars& v) { return file_open(self, &v.ptr, v.text, K1, K2); },
         [](uint64_t self, vars& v) {
             // K1 starts at slot 3, an odd position, and its halves still follow at once: a UINT64
             // gets no padding slot for alignment. The row fills seven slots.
             return slots{self, lo(&v.ptr), lo(v.text), lo(K1), hi(K1), lo(K2), hi(K2)};
         }},
        {"File.Close", root_directory, [](void* self, vars&) { return file_close(self); },
         [](uint64_t self, vars&) { return slots{self}; }},
        {"File.Read", root_directory, [](void* self, vars& v) { return file_read(self, &v.a, v.buf); },
         [](uint64_t self, vars& v) {
             return slots{self, lo(&v.a), lo(v.buf)};
         }},
        {"File.GetInfo", root_directory,
         [](void* self, vars& v) { return file_get_info(self, &v.guid, &v.a, v.buf); },
         [](uint64_t self, vars& v) {
             return slots{self, lo(&v.guid), lo(&v.a), lo(v.buf)};
         }},
        {"TCG2.GetEventLog", installed(EFI_TCG2_PROTOCOL_GUID, [](firmware& fw) { return add_tcg2(fw); }),
         [](void* self, vars& v) { return tcg2_get_event_log(self, 2, &v.a, &v.b, &v.byte); },
         [](uint64_t self, vars& v) {
             return slots{self, 2, lo(&v.a), lo(&v.b), lo(&v.byte)};
         }},
        {"TCG2.HashLogExtendEvent",
         installed(EFI_TCG2_PROTOCOL_GUID, [](firmware& fw) { return add_tcg2(fw); }),
         [](void* self, vars& v) { return tcg2_hash_log_extend_event(self, K1, K2, K3, v.buf); },
         [](uint64_t self, vars& v) {
             // The fullest row: one slot for self, three UINT64s at two slots each and one pointer
             // make exactly eight, so no slot is left to be zero.
             return slots{self, lo(K1), hi(K1), lo(K2), hi(K2), lo(K3), hi(K3), lo(v.buf)};
         }},
    };
}

class thunk_slots : public stub_test {};
// Only the mixed layout is instantiated, because narrowing to 32-bit slots happens only on the way
// to 32-bit firmware.
INSTANTIATE_TEST_SUITE_P(, thunk_slots, ::testing::Values(fakefw::layout::mixed32),
                         [](const auto& info) { return fakefw::layout_name(info.param); });

TEST_P(thunk_slots, every_member_gets_its_slots_and_a_widened_answer)
{
    // 64-bit statuses the firmware gives; the fake hands each back narrowed
    // to 32 bits, as 32-bit firmware does.
    const uint64_t statuses[] = {EFI_SUCCESS, EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL, EFI_INVALID_PARAMETER,
                                 0x7 /* a warning */};
    // Pointer answers must come back zero-extended, never sign-extended.
    const uint64_t pointers[] = {0, 0x12345678, 0xfffff000};

    for (const member& m : members()) {
        SCOPED_TRACE(m.service);
        // The call count checked below starts at one for each row, so a row must not see calls
        // recorded for an earlier one. It also keeps an earlier row's script from answering.
        restart();
        const uint64_t self = m.make(fw());
        uint64_t answer = 0;
        // The script captures answer by reference, so it is installed once and the loop changes
        // what the firmware returns just by assigning the variable.
        fw().script(m.service, [&answer](fakefw::call&) { return std::optional<uint64_t>(answer); });

        const uint64_t* answers = m.answers_pointer ? pointers : statuses;
        const size_t count = m.answers_pointer ? std::size(pointers) : std::size(statuses);
        for (size_t i = 0; i < count; i++) {
            answer = answers[i];
            // All ones is not among the answers tried, so a call that leaves got unset cannot pass
            // the comparison by chance.
            uint64_t got = ~0ull;
            // Declared outside the lambda because the expected slots must outlive v, whose
            // addresses they hold only as numbers.
            slots want;
            run([&] {
                vars v = {};
                // The remaining elements are zero from the initialization, which makes text the
                // terminated string "x" for wrappers that take a string.
                v.text[0] = u'x';
                got = m.call(as_ptr(self), v);
                // Evaluated inside the same run() as the call, while v still exists at the
                // addresses the thunk was given.
                want = m.expect(self, v);
            });
            // EFI_NOT_FOUND, 0x800000000000000e, comes back from the firmware as 0x8000000e and
            // must regain bit 63, while the warning 7 stays 7. The pointer 0xfffff000 also has bit
            // 31 set but must stay as it is.
            EXPECT_EQ(got, answer) << std::hex << "answer 0x" << answer;

            auto calls = fw().calls(m.service);
            // Exactly one more call per answer. This has to be an ASSERT, since back() on an empty
            // list is undefined.
            ASSERT_EQ(calls.size(), i + 1) << "the member was not reached";
            const slots& got_slots = calls.back().args;
            ASSERT_EQ(got_slots.size(), 8u);
            // Makes the unused tail part of the check: FreePages lists three slots, so slots 3 to
            // 7 must be 0 and leftover values there fail.
            want.resize(8, 0);
            for (unsigned s = 0; s < 8; s++) {
                // ANY has all 64 bits set, which no value made by lo() or hi() can equal, so
                // skipping it cannot hide a slot with a known value.
                if (want[s] != ANY) {
                    EXPECT_EQ(got_slots[s], want[s]) << "slot " << s;
                }
            }
        }
    }
}

}  // namespace
