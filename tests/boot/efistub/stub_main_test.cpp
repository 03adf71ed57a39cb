// The main sequence and the PE entry on the fake firmware, both layouts: the
// whole road from the entry to the jump, and each way out to the firmware.
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/efistub/efi_protocols.h"
#include "boot/efistub/globals.h"
#include "boot/efistub/stub_main.h"
#include "boot/extract/diag.h"
#include "boot/extract/unpack.h"
#include "boot/efistub/initrd.h"
#include "boot/placement/paging.h"
#include "standins/cpu_fake/cpu_fake.h"
#include "standins/fakefw/devices.h"
#include "tests/boot/efistub/fixture.h"
#include "tests/support/boot_page.h"
#include "tests/support/fatal_stop.h"
#include "tests/support/setup_data_chain.h"

namespace {

// What the sequence hands to the routines outside the stub, and what they
// answer.
struct outside_world {
    unpack_result unpack = {0, false, nullptr, 0x80};
    uint64_t entropy = 0;
    uint64_t sev_status = 0;
    efi_status_t initrd_status = EFI_SUCCESS;
    kavro_efi_initrd initrd = {0, 0};
    bool initrd_table = false;
    efi_status_t gop_status = EFI_SUCCESS;

    int unpack_calls = 0;
    uint64_t unpack_output = 0;
    uint64_t unpack_virt = 0;
    int detect_sev_calls = 0;
    int gop_calls = 0;
    int uga_calls = 0;
    int apple_calls = 0;
    bool jumped = false;
    uint64_t jump_entry = 0;
    boot_params* jump_bp = nullptr;
    bool interrupts_at_jump = true;
};
outside_world world;

} // namespace

// The confidential-guest globals the paging switch reads: no encryption.
extern "C" {
uint64_t sme_me_mask = 0;
uint64_t phys_addr_mask = 0x000fffffffffffffull;
}

// Build values of a realistic payload.
extern "C" const uint64_t kernel_mem_size = 0x3030000;
extern "C" const uint32_t payload_unpacked_size = 0x3b3a490;

unpack_result unpack_kernel_image(uint8_t* output, uint64_t virt_addr)
{
    world.unpack_calls++;
    world.unpack_output = (uint64_t)(uintptr_t)output;
    world.unpack_virt = virt_addr;
    return world.unpack;
}

uint64_t mix_boot_entropy() { return world.entropy; }

extern "C" uint64_t read_sev_status() { return world.sev_status; }
extern "C" uint64_t snp_unsupported_features(uint64_t status)
{
    return (status & 4) ? status & 0xFFFFFFFFFFFDBC78ull : 0;
}
extern "C" void detect_sev(boot_params*) { world.detect_sev_calls++; }

efi_status_t load_initrd_image(const void*, uint64_t, uint64_t, kavro_efi_initrd** table)
{
    if (world.initrd_table)
        *table = &world.initrd;
    return world.initrd_status;
}

efi_status_t select_graphics_mode(screen_info*, const efi_guid_t*, uint64_t)
{
    world.gop_calls++;
    return world.gop_status;
}
void uga_fallback(screen_info*) { world.uga_calls++; }
void attach_apple_properties(boot_params*) { world.apple_calls++; }

extern "C" void jump_to_kernel(uint64_t entry, boot_params* bp)
{
    world.jumped = true;
    world.jump_entry = entry;
    world.jump_bp = bp;
    world.interrupts_at_jump = !cpu_fake.interrupts_disabled;
    boot_halt("jump"); // back to the test
}

namespace {

class efistub_main : public stub_test {
protected:
    void SetUp() override
    {
        stub_test::SetUp();
        cfg.arena_size = 160ull << 20; // room for the 60 MiB kernel allocation
        world = {};
        cpu_fake_reset();
        memset(&stub_boot_params, 0, sizeof stub_boot_params);
        active_boot_params = nullptr;
    }

    void TearDown() override
    {
        // What reached the kernel is the kernel's now, and a failing exit
        // rolls nothing back (the decode failure's freeing is checked where
        // it is tested).
        for (const fakefw::allocation& a : fw().allocations())
            if (a.by_stub)
                fw().hand_over(a.addr);
        stub_test::TearDown();
    }

    // A loader's page below 4 GiB; the stub, not the loader, makes it the
    // active one.
    boot_params* page(const char* cmdline)
    {
        loader_page = std::make_unique<BootPage>(BootPage::below_4g);
        loader_page->set_cmdline(cmdline);
        active_boot_params = nullptr;
        return loader_page->bp;
    }

    // Runs efi_stub_entry to its end: the jump or the firmware's Exit.
    void run_entry(boot_params* bp, void* systab = nullptr)
    {
        if (!systab)
            systab = (void*)(uintptr_t)fw().system_table();
        efi_handle_t handle = (efi_handle_t)(uintptr_t)fw().new_handle();
        run([&] {
            EXPECT_TRUE(fatal_stop_of([&] { efi_stub_entry(handle, systab, bp); }));
        });
    }

    // The status the stub gave Exit, widened; 0 when it never called Exit.
    uint64_t exit_status()
    {
        auto calls = fw().calls("Exit");
        if (calls.empty())
            return 0;
        uint64_t s = calls[0].args[1];
        return mixed() ? ((s & 0x7fffffffull) | ((s & 0x80000000ull) << 32)) : s;
    }

    // The stub's EfiLoaderCode allocation (the kernel pages), 0 when none.
    uint64_t kernel_pages()
    {
        for (const fakefw::allocation& a : fw().allocations())
            if (a.by_stub && a.type == EfiLoaderCode)
                return a.addr;
        return 0;
    }

    std::string console() { return fw().console_text(); }

    std::unique_ptr<BootPage> loader_page;
};

TEST_P(efistub_main, nokaslr_runs_to_the_jump_at_the_fixed_offset)
{
    fw().add_rng();
    boot_params* bp = page("nokaslr");
    run_entry(bp);

    ASSERT_TRUE(world.jumped) << console();
    for (const fakefw::rng_request& r : fw().rng_requests())
        EXPECT_NE(r.length, 8u) << "no placement seed with nokaslr";
    EXPECT_EQ(world.unpack_virt, 0x1000000u);
    EXPECT_EQ(bp->hdr.loadflags & LOADFLAG_RANDOMIZED, 0);
    const uint64_t pages = kernel_pages();
    ASSERT_NE(pages, 0u);
    EXPECT_EQ(pages % 0x200000, 0u);
    EXPECT_GE(pages, 0x1000000u);
    if (mixed())
        EXPECT_LT(pages + kernel_alloc_size(), 1ull << 32);
    EXPECT_EQ(world.unpack_output, pages);
    EXPECT_EQ(world.jump_entry, pages + 0x80);
    EXPECT_EQ(world.jump_bp, bp);
    EXPECT_EQ(active_boot_params, bp);
    EXPECT_FALSE(world.interrupts_at_jump);
    EXPECT_EQ(world.detect_sev_calls, 1);
    EXPECT_TRUE(fw().boot_services_exited());
    EXPECT_EQ(bp->alt_mem_k, 0x8000u);
    EXPECT_EQ(bp->efi_info.efi_loader_signature,
              mixed() ? EFI32_LOADER_SIGNATURE : EFI64_LOADER_SIGNATURE);
    EXPECT_EQ(exit_status(), 0u);
}

TEST_P(efistub_main, randomized_offset_comes_from_the_seed_high_half)
{
    fw().add_rng();
    world.entropy = 0x123456789abcdef0ull;
    boot_params* bp = page("");
    run_entry(bp);

    ASSERT_TRUE(world.jumped) << console();
    // The placement seed comes first; the seed table asks later.
    ASSERT_GE(fw().rng_requests().size(), 1u);
    EXPECT_EQ(fw().rng_requests()[0].length, 8u);
    uint64_t rng = 0;
    memcpy(&rng, fw().rng_output().data(), 8);
    const uint64_t seed = rng ^ world.entropy;
    EXPECT_EQ(world.unpack_virt, kernel_virt_offset(seed, kernel_virt_window()));
    EXPECT_NE(bp->hdr.loadflags & LOADFLAG_RANDOMIZED, 0);
}

TEST_P(efistub_main, no_rng_protocol_leaves_the_mix_alone)
{
    world.entropy = 0xffffffff00000000ull;
    run_entry(page(""));
    ASSERT_TRUE(world.jumped);
    EXPECT_EQ(world.unpack_virt, 0x3ce00000u);
}

TEST(efistub_placement, virtual_offset_table)
{
    EXPECT_EQ(kernel_alloc_size(), 0x3c00000u);
    EXPECT_EQ(kernel_virt_window(), 0x3bfd0000u);
    const struct {
        uint64_t high;
        uint64_t offset;
    } cases[] = {{0, 0x1000000}, {1, 0x1000000}, {0x80000000, 0x1ee00000}, {0xffffffff, 0x3ce00000}};
    for (const auto& c : cases) {
        const uint64_t offset = kernel_virt_offset(c.high << 32 | 0xdeadbeef, kernel_virt_window());
        EXPECT_EQ(offset, c.offset) << std::hex << c.high;
        EXPECT_LT(offset + kernel_mem_size, 0x40000000u);
    }
}

// The vendor and revision rule of old AMI firmware: only the physical slot
// loses its randomness.
TEST_P(efistub_main, old_ami_firmware_keeps_a_random_virtual_offset)
{
    const struct {
        uint32_t revision;
        const char16_t* vendor;
        bool fixed_slot;
    } cases[] = {
        {0x20000, u"American Megatrends", true},
        {0x10000, u"American Megatrends", true},
        {0x20001, u"American Megatrends", false},
        {0x20000, u"American Megatrends Inc.", false},
        {0x20000, u"American Megatrend", false},
    };
    for (const auto& c : cases) {
        cfg.revision = c.revision;
        cfg.vendor = c.vendor;
        // A seed whose low half picks the last slot, whose high half the
        // middle of the virtual window.
        world.entropy = 0x80000000ffffffffull;
        run_entry(page("efi=debug"));
        ASSERT_TRUE(world.jumped) << console();
        EXPECT_EQ(console().find("DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR")
                      != std::string::npos,
                  c.fixed_slot)
            << std::hex << c.revision;
        // Slot 0 lies in the arena's low half, the last slot (the seed's low
        // half is all-ones) in its high half.
        const bool low = kernel_pages() < fw().arena_base() + fw().arena_size() / 2;
        EXPECT_EQ(low, c.fixed_slot) << std::hex << c.revision;
        EXPECT_EQ(world.unpack_virt, 0x1ee00000u);
        EXPECT_NE(loader_page->bp->hdr.loadflags & LOADFLAG_RANDOMIZED, 0);
        TearDown();
        SetUp();
    }
}

TEST_P(efistub_main, vendor_compare_stops_at_the_first_difference)
{
    cfg.vendor = u"Apple";
    fw();
    EXPECT_TRUE(firmware_vendor_is(u"Apple"));
    EXPECT_FALSE(firmware_vendor_is(u"Appl"));
    EXPECT_FALSE(firmware_vendor_is(u"Apple Inc."));
    EXPECT_FALSE(firmware_vendor_is(u""));
    // A one-unit vendor poisoned right after its end: the compare of a longer
    // name must stop at the first difference, its terminating zero.
    const uint64_t tiny = fw().alloc_firmware(2);
    fw().put_bytes(tiny, u"", 2);
    uint8_t* systab = fw().host(fw().system_table(), 0x20);
    const unsigned width = fw().word();
    memcpy(systab + 0x18, &tiny, width);
    EXPECT_FALSE(firmware_vendor_is(u"American Megatrends"));
    EXPECT_TRUE(firmware_vendor_is(u""));
    const uint64_t null = 0;
    memcpy(systab + 0x18, &null, width);
    EXPECT_FALSE(firmware_vendor_is(u""));
    EXPECT_FALSE(firmware_vendor_is(u"Apple"));
}

TEST_P(efistub_main, apple_properties_only_for_exactly_apple)
{
    for (const char16_t* vendor : {u"Apple", u"Apple Inc.", u"Appl"}) {
        cfg.vendor = vendor;
        run_entry(page("nokaslr"));
        ASSERT_TRUE(world.jumped);
        EXPECT_EQ(world.apple_calls, std::u16string(vendor) == u"Apple" ? 1 : 0);
        TearDown();
        SetUp();
    }
}

TEST_P(efistub_main, decode_failure_frees_the_pages_and_exits)
{
    world.unpack = {-22, true, "Input is not in the XZ format (wrong magic bytes)", 0};
    run_entry(page("nokaslr"));

    EXPECT_FALSE(world.jumped);
    EXPECT_EQ(exit_status(), EFI_LOAD_ERROR);
    EXPECT_EQ(world.unpack_calls, 1);
    EXPECT_EQ(kernel_pages(), 0u) << "the kernel pages must be freed";
    const std::string text = console();
    const size_t warn = text.find("WARNING: Decompression failed: Input is not in the XZ format");
    const size_t failed = text.find("ERROR: Failed to decompress kernel");
    const size_t entry = text.find("ERROR: efi_stub_entry() failed!");
    ASSERT_NE(warn, std::string::npos) << text;
    ASSERT_NE(failed, std::string::npos) << text;
    ASSERT_NE(entry, std::string::npos) << text;
    EXPECT_LT(warn, failed);
    EXPECT_LT(failed, entry);
    EXPECT_FALSE(fw().boot_services_exited());
}

TEST_P(efistub_main, a_bad_system_table_signature_exits_silently)
{
    fw();
    EFI_TABLE_HEADER* hdr = fw().at<EFI_TABLE_HEADER>(fw().system_table());
    hdr->Signature ^= 1;
    run_entry(page(""));
    EXPECT_FALSE(world.jumped);
    EXPECT_EQ(exit_status(), EFI_INVALID_PARAMETER);
    EXPECT_EQ(console(), "");
    EXPECT_EQ(world.unpack_calls, 0);
}

TEST_P(efistub_main, unsupported_snp_features_refuse_the_boot)
{
    world.sev_status = 0x7 | 0x8;
    run_entry(page(""));
    EXPECT_FALSE(world.jumped);
    EXPECT_EQ(exit_status(), EFI_UNSUPPORTED);
    EXPECT_NE(console().find("ERROR: Unsupported SEV-SNP features detected: 0x8\r\n"), std::string::npos)
        << console();
    EXPECT_EQ(console().find("efi_stub_entry() failed"), std::string::npos);
}

TEST_P(efistub_main, bad_dxe_services_table_is_ignored)
{
    const uint64_t table = fw().alloc_firmware(sizeof(EFI_TABLE_HEADER));
    fw().at<EFI_TABLE_HEADER>(table)->Signature = 0x1122334455667788ull;
    fw().install_table(DXE_SERVICES_TABLE_GUID, table);
    run_entry(page("nokaslr"));
    ASSERT_TRUE(world.jumped);
    EXPECT_EQ(firmware_dxe_services, nullptr);
    EXPECT_NE(console().find("WARNING: Ignoring DXE services table: invalid signature"),
              std::string::npos);
}

TEST_P(efistub_main, initrd_fields)
{
    // Loader-set fields stay for an empty initrd; a loaded one above 4 GiB
    // fills the high halves.
    world.initrd_table = true;
    world.initrd = {0, 0};
    boot_params* bp = page("nokaslr");
    bp->hdr.ramdisk_image = 0x1234000;
    bp->hdr.ramdisk_size = 0x5000;
    run_entry(bp);
    ASSERT_TRUE(world.jumped);
    EXPECT_EQ(boot_ramdisk_addr(bp), 0x1234000u);
    EXPECT_EQ(boot_ramdisk_size(bp), 0x5000u);
    TearDown();
    SetUp();

    world.initrd_table = true;
    world.initrd = {0x123456000ull, 0x100000001ull};
    bp = page("nokaslr");
    run_entry(bp);
    ASSERT_TRUE(world.jumped);
    EXPECT_EQ(boot_ramdisk_addr(bp), 0x123456000ull);
    EXPECT_EQ(boot_ramdisk_size(bp), 0x100000001ull);
}

TEST_P(efistub_main, initrd_failure_exits_with_its_status)
{
    world.initrd_status = EFI_OUT_OF_RESOURCES;
    run_entry(page("nokaslr"));
    EXPECT_FALSE(world.jumped);
    EXPECT_EQ(exit_status(), EFI_OUT_OF_RESOURCES);
    EXPECT_NE(console().find("ERROR: efi_stub_entry() failed!"), std::string::npos);
}

// A loader's chain that comes back on itself is refused before the stub
// places the kernel or appends a node, while the firmware can still be told.
TEST_P(efistub_main, setup_data_chain_that_loops_is_refused)
{
    for (const setup_data_loop& l : SETUP_DATA_LOOPS) {
        SCOPED_TRACE(l.name);
        boot_params* bp = page("nokaslr");
        std::vector<uint64_t> words(2 * SETUP_DATA_LOOP_NODES);
        std::vector<uint64_t> at;
        for (int i = 0; i < SETUP_DATA_LOOP_NODES; i++)
            at.push_back((uint64_t)(uintptr_t)&words[2 * i]);
        link_setup_data(&bp->hdr.setup_data, at, l.back_to,
                        [](uint64_t pa) { return (setup_data*)(uintptr_t)pa; });
        run_entry(bp);

        EXPECT_FALSE(world.jumped);
        EXPECT_EQ(exit_status(), EFI_INVALID_PARAMETER);
        EXPECT_EQ(world.unpack_calls, 0);
        EXPECT_EQ(kernel_pages(), 0u);
        const std::string text = console();
        const size_t loops = text.find("ERROR: setup_data chain loops\r\n");
        ASSERT_NE(loops, std::string::npos) << text;
        EXPECT_LT(loops, text.find("ERROR: efi_stub_entry() failed!"));
        EXPECT_FALSE(fw().boot_services_exited());
        TearDown();
        SetUp();
    }
}

TEST_P(efistub_main, loader_secure_boot_value_stays)
{
    boot_params* bp = page("nokaslr");
    bp->secure_boot = 3;
    run_entry(bp);
    ASSERT_TRUE(world.jumped);
    EXPECT_EQ(bp->secure_boot, 3);
    for (const fakefw::call_record& c : fw().calls("GetVariable"))
        EXPECT_NE(fw().read_string16(c.args[0]), u"SecureBoot");
}

TEST_P(efistub_main, graphics_falls_back_to_uga_only_without_a_working_gop)
{
    // No GOP handle at all: UGA.
    run_entry(page("nokaslr"));
    ASSERT_TRUE(world.jumped);
    EXPECT_EQ(world.gop_calls, 0);
    EXPECT_EQ(world.uga_calls, 1);
    TearDown();
    SetUp();

    // A GOP handle: set up through it, UGA only when that fails.
    for (efi_status_t gop : {EFI_SUCCESS, EFI_NOT_FOUND}) {
        world.gop_status = gop;
        const uint64_t gop_interface = fw().alloc_firmware(64);
        fw().install_protocol(fw().new_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, gop_interface);
        run_entry(page("nokaslr"));
        ASSERT_TRUE(world.jumped);
        EXPECT_EQ(world.gop_calls, 1);
        EXPECT_EQ(world.uga_calls, gop == EFI_SUCCESS ? 0 : 1);
        TearDown();
        SetUp();
    }
}

TEST_P(efistub_main, exit_boot_failure_exits_with_its_status)
{
    fw().script("ExitBootServices", [](fakefw::call&) { return std::optional<uint64_t>(EFI_INVALID_PARAMETER); });
    run_entry(page("nokaslr"));
    EXPECT_FALSE(world.jumped);
    EXPECT_EQ(exit_status(), EFI_INVALID_PARAMETER);
    const std::string text = console();
    EXPECT_NE(text.find("ERROR: exit_boot() failed!"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR: efi_stub_entry() failed!"), std::string::npos) << text;
    EXPECT_EQ(world.detect_sev_calls, 0);
    fw().take_violations(); // a refused exit, then console and Exit, is this road
}

// Steps that leave no trace but a firmware call or a message. Each row runs
// the sequence on firmware with the memory-attribute and memory-acceptance
// protocols and records, in order, the calls that mark its steps: clearing
// no-execute on the kernel, letting memory stay unaccepted, leaving boot
// services, or the way back to the firmware; then the error lines.
TEST_P(efistub_main, steps_against_their_calls_and_messages)
{
    const std::string clear_xp = "MemoryAttribute.Clear";
    const std::string accept = "MemoryAcceptance.AllowUnacceptedMemory";
    const std::string exit_boot = "ExitBootServices";
    const std::string entry_failed = "ERROR: efi_stub_entry() failed!";
    const std::string decompress = "ERROR: Failed to decompress kernel";
    enum fault_t { NONE, PAGING, OPTIONS, NO_SLOT, EXECUTABLE };
    struct step_case {
        const char* name;
        fault_t fault;
        efi_status_t acceptance; // what the acceptance protocol answers
        std::vector<std::string> calls;
        std::vector<std::string> messages;
        efi_status_t exit; // 0: the kernel was entered
    };
    const step_case cases[] = {
        {"memory may stay unaccepted", NONE, EFI_SUCCESS, {clear_xp, accept, exit_boot}, {}, 0},
        {"the acceptance protocol refuses", NONE, EFI_DEVICE_ERROR, {clear_xp, accept, exit_boot},
         {"ERROR: Memory acceptance protocol failed"}, 0},
        {"paging set-up fails", PAGING, EFI_SUCCESS, {"Exit"},
         {"ERROR: efi_setup_5level_paging() failed!", entry_failed}, EFI_OUT_OF_RESOURCES},
        {"options cannot be parsed", OPTIONS, EFI_SUCCESS, {"Exit"},
         {"ERROR: Failed to parse options", entry_failed}, EFI_OUT_OF_RESOURCES},
        {"no slot for the kernel", NO_SLOT, EFI_SUCCESS, {"Exit"}, {decompress, entry_failed},
         EFI_OUT_OF_RESOURCES},
        {"the kernel cannot be made executable", EXECUTABLE, EFI_SUCCESS, {clear_xp, "Exit"},
         {decompress, entry_failed}, EFI_UNSUPPORTED},
    };
    std::vector<std::string> every_message;
    for (const step_case& c : cases)
        every_message.insert(every_message.end(), c.messages.begin(), c.messages.end());

    for (const step_case& c : cases) {
        // Mixed mode keeps the firmware's paging depth and prepares nothing.
        if (c.fault == PAGING && mixed())
            continue;
        SCOPED_TRACE(c.name);
        if (c.fault == NO_SLOT)
            cfg.arena_size = 32ull << 20; // less than the kernel's 60 MiB
        if (c.fault == PAGING) {
            cpu_fake_set_vendor(7, "GenuineIntel");
            cpu_fake_set_cpuid(7, 0, 0, 0, CPUID_7_ECX_LA57, 0);
            fw().fail("AllocatePages", EFI_OUT_OF_RESOURCES); // the switch's pages
        }
        if (c.fault == OPTIONS)
            fw().fail("AllocatePool", EFI_OUT_OF_RESOURCES); // the options' copy
        const uint64_t memattr = fakefw::add_memory_attribute_protocol(fw());
        if (c.fault == EXECUTABLE)
            fw().fail(clear_xp, EFI_UNSUPPORTED);
        const uint64_t acceptance = fakefw::add_memory_acceptance(fw(), c.acceptance);

        run_entry(page("nokaslr"));

        std::vector<std::string> calls;
        for (const fakefw::call_record& r : fw().calls())
            if (r.service == clear_xp || r.service == accept || r.service == exit_boot ||
                r.service == "Exit")
                calls.push_back(r.service);
        EXPECT_EQ(calls, c.calls);
        for (const fakefw::call_record& r : fw().calls(accept))
            EXPECT_EQ(r.args[0], acceptance) << "the protocol is its own argument";
        // The whole kernel (a refused call ends before the fake records it).
        const auto& requests = fakefw::memattr_of(fw(), memattr)->requests;
        if (c.fault == NONE) {
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].base, kernel_pages());
            EXPECT_EQ(requests[0].length, kernel_mem_size);
            EXPECT_EQ(requests[0].attributes, EFI_MEMORY_XP);
        }

        const std::string text = console();
        size_t at = 0;
        for (const std::string& m : c.messages) {
            at = text.find(m, at);
            ASSERT_NE(at, std::string::npos) << m << " in\n" << text;
        }
        for (const std::string& m : every_message) {
            if (std::find(c.messages.begin(), c.messages.end(), m) == c.messages.end()) {
                EXPECT_EQ(text.find(m), std::string::npos) << m;
            }
        }

        EXPECT_EQ(world.jumped, c.exit == 0);
        EXPECT_EQ(exit_status(), c.exit);
        TearDown();
        SetUp();
    }
}

// The PE road: the page inside the image, the command line from the load
// options, and the same page at the jump.
TEST_P(efistub_main, pe_entry_fills_its_own_page)
{
    const uint64_t image = fw().add_loaded_image(utf16_bytes(u"nokaslr  root=/dev/x"));
    const uint64_t systab = fw().system_table();
    run([&] {
        EXPECT_TRUE(fatal_stop_of(
            [&] { pe_entry64((efi_handle_t)(uintptr_t)image, (void*)(uintptr_t)systab); }));
    });
    ASSERT_TRUE(world.jumped) << console();
    boot_params* bp = &stub_boot_params;
    EXPECT_EQ(world.jump_bp, bp);
    EXPECT_EQ(bp->hdr.root_flags, 1);
    EXPECT_EQ(bp->hdr.vid_mode, 0xffff);
    EXPECT_EQ(bp->hdr.type_of_loader, 0x21);
    EXPECT_EQ(bp->hdr.header, 0u) << "no other header field is set";
    EXPECT_EQ(bp->hdr.initrd_addr_max, 0u);
    const char* cmdline = reinterpret_cast<const char*>((uintptr_t)boot_cmdline_addr(bp));
    ASSERT_NE(cmdline, nullptr);
    EXPECT_STREQ(cmdline, "nokaslr  root=/dev/x");
    EXPECT_EQ(world.unpack_virt, 0x1000000u) << "the options reached the sequence";
    EXPECT_EQ(firmware_loaded_image, (void*)(uintptr_t)fw().protocol_of(image, EFI_LOADED_IMAGE_PROTOCOL_GUID));
}

TEST_P(efistub_main, pe_entry_without_a_loaded_image_exits_with_the_status)
{
    const uint64_t handle = fw().new_handle();
    const uint64_t systab = fw().system_table();
    run([&] {
        fatal_stop_of([&] { pe_entry64((efi_handle_t)(uintptr_t)handle, (void*)(uintptr_t)systab); });
    });
    EXPECT_FALSE(world.jumped);
    EXPECT_EQ(exit_status(), fw().calls("HandleProtocol")[0].status);
    EXPECT_NE(console().find("ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL"), std::string::npos);
}

STUB_TEST_LAYOUTS(efistub_main);

} // namespace
