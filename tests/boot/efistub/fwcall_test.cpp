// The firmware-call layer against the fake firmware in both layouts: statuses
// widened, outputs read back whole, arguments in their 32-bit slots, every
// wrapper reaching its own member; and the fake's own invariant checks.
#include <string.h>

#include <gtest/gtest.h>

#include "boot/efistub/config_table.h"
#include "boot/efistub/fwcall.h"
#include "tests/boot/efistub/fixture.h"
#include "tests/support/fatal_stop.h"

namespace {

using fakefw::call;

class fwcall : public stub_test {
protected:
    uint64_t ptr_value(const void* p) { return (uint64_t)(uintptr_t)p; }
    // An in/out UINTN variable: in mixed mode only its low half is the value
    // the firmware reads, so the high half may hold anything.
    uint64_t in_out(uint64_t value) { return mixed() ? (0xa5a5a5a5ull << 32) | value : value; }
};
STUB_TEST_LAYOUTS(fwcall);

TEST(fwcall_status, widening_and_narrowing)
{
    struct {
        uint32_t status32;
        efi_status_t status64;
    } const cases[] = {
        {0, EFI_SUCCESS},
        {0x80000002u, EFI_INVALID_PARAMETER},
        {0x80000005u, 0x8000000000000005ull},
        {0x8000000eu, EFI_NOT_FOUND},
        {0x7fffffffu, 0x7fffffffull},
        {0x00000001u, 0x1ull}, // a warning keeps bit 31 clear
    };
    // Each pair is checked in both directions. Widening moves bit 31 to bit 63, so 0x8000000e
    // becomes 0x800000000000000e, while 0x7fffffff has bit 31 clear and passes through unchanged.
    for (const auto& c : cases) {
        EXPECT_EQ(efi_widen_status(c.status32), c.status64) << std::hex << c.status32;
        EXPECT_EQ(efi_narrow_status(c.status64), c.status32) << std::hex << c.status64;
    }
}

TEST_P(fwcall, statuses_come_back_as_64_bit_values)
{
    const efi_status_t statuses[] = {EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_BUFFER_TOO_SMALL,
                                     EFI_NOT_FOUND, EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES};
    // The script captures this variable by reference, so a single registration answers every
    // status of the loop.
    efi_status_t answer = EFI_SUCCESS;
    fw().script("Stall", [&answer](call&) { return std::optional<uint64_t>(answer); });
    for (efi_status_t status : statuses) {
        answer = status;
        // No status in the list is all ones, so a result that never arrived cannot pass for the
        // expected one.
        efi_status_t got = ~0ull;
        run([&] { got = bs_stall(10); });
        EXPECT_EQ(got, status) << std::hex << status;
    }
}

// Each case lets the firmware write a pointer- or UINTN-sized output into a
// variable that held a 64-bit value; the variable must read back as exactly
// what the firmware gave. 32-bit firmware writes only the low half.
TEST_P(fwcall, outputs_of_the_firmware_read_back_whole)
{
    // With this pattern in every byte, a wrapper that kept only the low half the 32-bit firmware
    // wrote would read back 0xa5a5a5a5 in the upper half and fail the comparison.
    constexpr uint64_t junk = 0xa5a5a5a5a5a5a5a5ull;
    uint64_t image = fw().add_loaded_image(utf16_bytes(u"x"));
    uint64_t loaded = fw().protocol_of(image, EFI_LOADED_IMAGE_PROTOCOL_GUID);
    fw().set_variable(u"Seven", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                      std::vector<uint8_t>(7, 1));
    // Whatever the stub hands the firmware must lie below 4 GiB in mixed mode:
    // its buffers live on the stack run() provides, not on the host heap.
    static const uint8_t path[] = {EFI_DEV_MEDIA, EFI_DEV_MEDIA_VENDOR, 20, 0, 1, 2, 3, 4, 5, 6,
                                   7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                   EFI_DEV_END_PATH, EFI_DEV_END_ENTIRE, 4, 0};
    // The first node is 20 bytes long: type, subtype, the little-endian length 20, 0, and 16 bytes
    // of payload. The 4-byte end node follows it, which is why the remaining path is later
    // expected at path + 20.
    fw().set_device_path(image, std::vector<uint8_t>(path, path + sizeof(path)));

    run([&] {
        void* interface = reinterpret_cast<void*>(junk);
        EXPECT_EQ(bs_handle_protocol(reinterpret_cast<void*>(image), &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                     &interface),
                  EFI_SUCCESS);
        EXPECT_EQ(ptr_value(interface), loaded) << "HandleProtocol";

        interface = reinterpret_cast<void*>(junk);
        EXPECT_EQ(bs_locate_protocol(&EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr, &interface),
                  EFI_SUCCESS);
        EXPECT_EQ(ptr_value(interface), loaded) << "LocateProtocol";

        void* pool = reinterpret_cast<void*>(junk);
        EXPECT_EQ(bs_allocate_pool(EfiLoaderData, 64, &pool), EFI_SUCCESS);
        // The comparison takes the newest entry of the fake's allocation list, so it has to come
        // before anything else is allocated.
        EXPECT_EQ(ptr_value(pool), fw().allocations().back().addr) << "AllocatePool";
        bs_free_pool(pool);

        // A size of 0 with no buffer is the usual first query: the call fails with
        // EFI_BUFFER_TOO_SMALL but reports the size needed.
        uint64_t map_size = 0, map_key = junk, desc_size = junk;
        uint32_t desc_version = 0;
        EXPECT_EQ(bs_get_memory_map(&map_size, nullptr, &map_key, &desc_size, &desc_version),
                  EFI_BUFFER_TOO_SMALL);
        // The failing call must still fill desc_size. The expected stride is 48 in both layouts,
        // and the map_size check below multiplies the descriptor count by the same number.
        EXPECT_EQ(desc_size, 48u) << "GetMemoryMap desc_size";
        uint8_t map[4096];
        // An ASSERT inside the lambda returns from the lambda only, which is enough here to skip
        // the second call when the map would not fit the buffer.
        ASSERT_LE(map_size, sizeof(map));
        // In mixed mode this passes 0xa5a5a5a500001000: the firmware reads 4096 from the low half,
        // and the wrapper must not let the high half survive into the size it gives back.
        map_size = in_out(sizeof(map));
        EXPECT_EQ(bs_get_memory_map(&map_size, map, &map_key, &desc_size, &desc_version),
                  EFI_SUCCESS);
        EXPECT_EQ(map_key, fw().map_key()) << "GetMemoryMap map_key";
        EXPECT_EQ(map_size, fw().memory_map().size() * 48) << "GetMemoryMap map_size";

        uint64_t size = in_out(64);
        uint8_t data[64];
        EXPECT_EQ(rt_get_variable(u"Seven", &EFI_GLOBAL_VARIABLE, nullptr, &size, data), EFI_SUCCESS);
        EXPECT_EQ(size, 7u) << "GetVariable";

        // One image carries the protocol, so the size needed is a single handle of the layout's
        // word size.
        size = in_out(0);
        EXPECT_EQ(bs_locate_handle(ByProtocol, &EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr, &size,
                                   nullptr),
                  EFI_BUFFER_TOO_SMALL);
        EXPECT_EQ(size, fw().word()) << "LocateHandle";

        efi_event_t event = reinterpret_cast<void*>(junk);
        EXPECT_EQ(bs_create_event(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &event), EFI_SUCCESS);
        EXPECT_EQ(ptr_value(event), fw().allocations().back().addr) << "CreateEvent";
        uint64_t index = junk;
        // With one event in the list, 0 is the only index that can be reported, so the junk must
        // be gone from both halves.
        EXPECT_EQ(bs_wait_for_event(1, &event, &index), EFI_SUCCESS);
        EXPECT_EQ(index, 0u) << "WaitForEvent";
        EXPECT_EQ(bs_close_event(event), EFI_SUCCESS);

        // The cursor is both input and output: it goes in at the start of the path and comes back
        // moved past the node that the device's own path matched.
        const void* cursor = path;
        efi_handle_t device = reinterpret_cast<void*>(junk);
        EXPECT_EQ(bs_locate_device_path(&EFI_LOADED_IMAGE_PROTOCOL_GUID, &cursor, &device),
                  EFI_SUCCESS);
        EXPECT_EQ(ptr_value(device), image) << "LocateDevicePath device";
        EXPECT_EQ(cursor, path + 20) << "LocateDevicePath remaining path";
    });
}

TEST_P(fwcall, exit_hands_the_status_over_narrowed_in_mixed_mode)
{
    uint64_t image = fw().new_handle();
    // The failing status goes first because the check after the loop looks at the first recorded
    // Exit call.
    for (efi_status_t status : {EFI_INVALID_PARAMETER, EFI_SUCCESS}) {
        bool halted = false;
        run([&] {
            // The fake's Exit returns to its caller, so exit_to_firmware runs on into its halt,
            // which fatal_stop_of turns into a value instead of ending the test program.
            halted = fatal_stop_of([&] { exit_to_firmware(reinterpret_cast<void*>(image), status); })
                         .has_value();
        });
        EXPECT_TRUE(halted) << "Exit returned, so the stub must halt";
        auto exits = fw().calls("Exit");
        ASSERT_FALSE(exits.empty());
        const std::vector<uint64_t>& a = exits.back().args;
        EXPECT_EQ(a[0], image);
        EXPECT_EQ(a[1], mixed() ? (uint64_t)efi_narrow_status(status) : status);
        EXPECT_EQ(a[2], 0u);
        EXPECT_EQ(a[3], 0u);
    }
    if (mixed()) {
        // The loop computes its expected value with efi_narrow_status itself; this literal pins
        // the result independently: 0x8000000000000002 must arrive as 0x80000002.
        EXPECT_EQ(fw().calls("Exit")[0].args[1], 0x80000002u);
    }
}

// UINT64 by value takes two slots, low half first; everything else one.
TEST_P(fwcall, arguments_take_their_slots)
{
    run([&] {
        uint64_t pages = 0;
        ASSERT_EQ(bs_allocate_pages(AllocateAnyPages, EfiLoaderData, 3, &pages), EFI_SUCCESS);
        EXPECT_EQ(bs_free_pages(pages, 3), EFI_SUCCESS);
        auto free = fw().calls("FreePages").back().args;
        if (mixed()) {
            // The address fills slots 0 and 1, with a high half of 0 because the pages lie below 4
            // GiB, and the page count moves to slot 2. Only these three slots are compared here,
            // whereas the native branch compares the whole list.
            EXPECT_EQ(std::vector<uint64_t>(free.begin(), free.begin() + 3),
                      (std::vector<uint64_t>{(uint32_t)pages, 0, 3}));
        } else {
            EXPECT_EQ(free, (std::vector<uint64_t>{pages, 3}));
        }

        efi_event_t event = nullptr;
        ASSERT_EQ(bs_create_event(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &event), EFI_SUCCESS);
        // The two halves differ, so swapped slots would show: low half 0x55667788 first, then
        // 0x11223344.
        EXPECT_EQ(bs_set_timer(event, TimerRelative, 0x1122334455667788ull), EFI_SUCCESS);
        auto timer = fw().calls("SetTimer").back().args;
        if (mixed()) {
            EXPECT_EQ(std::vector<uint64_t>(timer.begin(), timer.begin() + 4),
                      (std::vector<uint64_t>{(uint32_t)ptr_value(event), TimerRelative,
                                             0x55667788u, 0x11223344u}));
        } else {
            EXPECT_EQ(timer, (std::vector<uint64_t>{ptr_value(event), TimerRelative,
                                                    0x1122334455667788ull}));
        }
        bs_close_event(event);

        void* pool = nullptr;
        // A memory type other than the EfiLoaderData used elsewhere shows that the wrapper passes
        // its argument on rather than a fixed type.
        ASSERT_EQ(bs_allocate_pool(EfiACPIReclaimMemory, 0x1234, &pool), EFI_SUCCESS);
        auto alloc = fw().calls("AllocatePool").back().args;
        EXPECT_EQ(alloc[0], (uint64_t)EfiACPIReclaimMemory);
        EXPECT_EQ(alloc[1], 0x1234u);
        bs_free_pool(pool);
    });
}

// A wrapper that reached the wrong member would show up here by name.
TEST_P(fwcall, every_wrapper_reaches_its_own_member)
{
    uint64_t image = fw().new_handle();
    uint64_t rng = fw().protocol_of(fw().add_rng(), EFI_RNG_PROTOCOL_GUID);
    run([&] {
        efi_handle_t h = reinterpret_cast<void*>(image);
        uint64_t addr = 0, size = 0, key = 0, desc = 0, index = 0;
        uint32_t version = 0;
        void* p = nullptr;
        efi_event_t event = nullptr;
        static const uint8_t end_node[] = {EFI_DEV_END_PATH, EFI_DEV_END_ENTIRE, 4, 0};
        const void* path = end_node;
        uint8_t bytes[4];
        // The results are ignored from here on, since only the order of the recorded service names
        // is checked. Outputs still feed later calls where one releases what another made, such as
        // addr, p and event.
        bs_allocate_pages(AllocateAnyPages, EfiLoaderData, 1, &addr);
        bs_free_pages(addr, 1);
        bs_get_memory_map(&size, nullptr, &key, &desc, &version);
        bs_allocate_pool(EfiLoaderData, 8, &p);
        bs_free_pool(p);
        bs_create_event(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &event);
        bs_set_timer(event, TimerCancel, 0);
        bs_wait_for_event(1, &event, &index);
        bs_close_event(event);
        bs_handle_protocol(h, &EFI_RNG_PROTOCOL_GUID, &p);
        // The size is in and out, so it returns to 0 before each query that passes no buffer; a
        // leftover value would claim room that does not exist.
        size = 0;
        bs_locate_handle(AllHandles, nullptr, nullptr, &size, nullptr);
        bs_locate_device_path(&EFI_RNG_PROTOCOL_GUID, &path, &h);
        bs_install_configuration_table(&EFI_RNG_PROTOCOL_GUID, nullptr);
        bs_stall(1);
        bs_disconnect_controller(h, nullptr, nullptr);
        bs_locate_protocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &p);
        size = 0;
        rt_get_variable(u"X", &EFI_GLOBAL_VARIABLE, nullptr, &size, nullptr);
        rt_set_variable(u"X", &EFI_GLOBAL_VARIABLE, 0, 0, nullptr);
        con_out_output_string(u"hi");
        rng_get_rng(reinterpret_cast<void*>(rng), nullptr, sizeof(bytes), bytes);
        // This is the bare wrapper, which does not halt when the fake's Exit returns, so the calls
        // below still run.
        bs_exit(h, EFI_SUCCESS, 0, nullptr);
        size = 0;
        bs_get_memory_map(&size, nullptr, &key, &desc, &version);
        // This must stay last, because the fake reports a boot service called after a successful
        // ExitBootServices as a violation.
        bs_exit_boot_services(h, fw().map_key());
    });
    // The comparison covers the complete call log, so an additional firmware call made inside a
    // wrapper would fail the test as surely as a wrong one.
    std::vector<std::string> names;
    for (const auto& c : fw().calls())
        names.push_back(c.service);
    const std::vector<std::string> expected = {
        "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool", "FreePool",
        "CreateEvent", "SetTimer", "WaitForEvent", "CloseEvent", "HandleProtocol",
        "LocateHandle", "LocateDevicePath", "InstallConfigurationTable", "Stall",
        "DisconnectController", "LocateProtocol", "GetVariable", "SetVariable",
        "OutputString", "GetRNG", "Exit", "GetMemoryMap", "ExitBootServices"};
    EXPECT_EQ(names, expected);
    EXPECT_TRUE(fw().boot_services_exited());
}

TEST_P(fwcall, find_config_table_walks_the_rows_of_the_layout)
{
    // The GUIDs serve only as distinct keys. Finding the third table means stepping over two rows,
    // so a row stride taken from the wrong layout would miss it.
    const efi_guid_t guids[3] = {EFI_GLOBAL_VARIABLE, EFI_RNG_PROTOCOL_GUID, EFI_TCG2_PROTOCOL_GUID};
    uint64_t tables[3];
    for (int i = 0; i < 3; i++) {
        tables[i] = fw().alloc_firmware(16);
        fw().install_table(guids[i], tables[i]);
    }
    run([&] {
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(ptr_value(find_config_table(guids[i])), tables[i]) << i;
        // This GUID was never installed, so the walk has to reach the end of the table and return
        // null.
        EXPECT_EQ(find_config_table(EFI_PCI_IO_PROTOCOL_GUID), nullptr);
    });
}

// ---- the fake's own checks can fail ------------------------------------------

bool mentions(const std::vector<std::string>& lines, const std::string& what)
{
    for (const std::string& l : lines)
        if (l.find(what) != std::string::npos)
            return true;
    return false;
}

TEST_P(fwcall, fake_flags_a_call_after_exit_boot_services)
{
    uint64_t image = fw().new_handle();
    run([&] {
        uint64_t size = 0, key = 0, desc = 0;
        uint32_t version = 0;
        // The map is fetched before the first attempt, as a real exit does, although the key
        // handed over comes from the fake so that adding 1 makes it wrong for certain.
        bs_get_memory_map(&size, nullptr, &key, &desc, &version);
        // A stale key is refused, and only memory-map calls may follow.
        EXPECT_EQ(bs_exit_boot_services(reinterpret_cast<void*>(image), fw().map_key() + 1),
                  EFI_INVALID_PARAMETER);
        // The two Stall calls are the two offences: this one falls between the refused and the
        // successful exit, the other after the success, and each has its own message.
        bs_stall(1);
        EXPECT_EQ(bs_exit_boot_services(reinterpret_cast<void*>(image), fw().map_key()),
                  EFI_SUCCESS);
        bs_stall(1);
    });
    auto v = fw().take_violations();
    EXPECT_TRUE(mentions(v, "Stall called between a refused and a successful ExitBootServices"));
    EXPECT_TRUE(mentions(v, "Stall called after ExitBootServices succeeded"));
}

TEST_P(fwcall, fake_flags_an_allocation_never_freed)
{
    void* kept = nullptr;
    run([&] {
        void* pool = nullptr;
        ASSERT_EQ(bs_allocate_pool(EfiLoaderData, 10, &pool), EFI_SUCCESS);
        // The output goes through a local because that lies on the stack run() provides, where
        // 32-bit firmware can write. The variable kept belongs to the test's own stack and only
        // carries the pointer to the second run().
        kept = pool;
    });
    EXPECT_TRUE(mentions(fw().check(), "never freed"));
    // Freeing the pool is needed beyond the check below: TearDown adds a failure for every line
    // check() returns, so a leak left here would fail this test.
    run([&] { bs_free_pool(kept); });
    EXPECT_TRUE(fw().check().empty());
}

// 64-bit firmware reaches every address; 32-bit firmware only those below
// 4 GiB.
class fwcall_mixed : public stub_test {};
INSTANTIATE_TEST_SUITE_P(, fwcall_mixed, ::testing::Values(fakefw::layout::mixed32),
                         [](const auto& info) { return fakefw::layout_name(info.param); });

TEST_P(fwcall_mixed, fake_flags_what_32_bit_firmware_cannot_reach)
{
    // With the protocol present, a failed lookup below cannot be explained by there being nothing
    // to find.
    fw().add_rng();
    // Called outside run(): on the test program's own stack, above 4 GiB. The
    // output pointer, cut to 32 bits, lands anywhere, the arena included: the
    // fake must write nothing through it.
    void* interface = nullptr;
    EXPECT_EQ(bs_locate_protocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &interface), EFI_UNSUPPORTED);
    EXPECT_EQ(interface, nullptr);
    EXPECT_TRUE(mentions(fw().take_violations(), "stack above 4 GiB"));

    // Cut to 32 bits this is 0xfffff000, past the arena, the fake's stack and
    // the executable, which all lie in the low 2 GiB. Only the firmware reads it.
    auto* above = reinterpret_cast<const efi_guid_t*>(uintptr_t{0x1fffff000});
    // This call does go through run(), so its stack and output pointer are reachable and the GUID
    // pointer is the only argument out of range. The status is not checked; the recorded violation
    // is the evidence.
    run([&] {
        void* found = nullptr;
        bs_locate_protocol(above, nullptr, &found);
    });
    EXPECT_TRUE(mentions(fw().take_violations(), "cannot reach: 0xfffff000"));
}

} // namespace
