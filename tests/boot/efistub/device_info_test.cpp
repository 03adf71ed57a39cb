// Device information for the kernel: the UGA fallback's choice and
// screen_info, the option-ROM nodes (layout, order, size bounds, failures)
// and the device-properties node with its bounded re-reads, each against
// the fake firmware in both layouts.
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/efistub/device_info.h"
#include "boot/efistub/efi_protocols.h"
#include "boot/efistub/exit_boot.h"
#include "standins/fakefw/devices.h"
#include "standins/fakefw/display.h"
#include "tests/boot/efistub/fixture.h"
#include "tests/support/boot_page.h"

namespace {

// The stub's data lies below 4 GiB in mixed mode, as the image's page does.
// The fixture's page, for the cases' lambdas.
boot_params* page;

// A view copies type and len but only points at the payload, so it must be read before the next
// fresh() or TearDown releases the page and its nodes.
struct node_view {
    uint32_t type;
    uint32_t len;
    const uint8_t* data;
};

// Follows the physical addresses from the page header through each next field. It stops at 100
// nodes, so a chain that loops by mistake shows up as a wrong size instead of a hang.
std::vector<node_view> chain()
{
    std::vector<node_view> out;
    for (uint64_t a = page->hdr.setup_data; a && out.size() < 100;) {
        const setup_data* n = reinterpret_cast<const setup_data*>((uintptr_t)a);
        out.push_back({n->type, n->len, n->data});
        a = n->next;
    }
    return out;
}

// Owns the boot page that the global page points at. The cases pass captureless lambdas to run(),
// which can reach the page only through that global.
class device_info : public stub_test {
protected:
    void SetUp() override
    {
        // The base fixture comes up first and goes down before the page is released, because
        // handing over the nodes needs both the fake and the page's chain.
        stub_test::SetUp();
        boot_page = std::make_unique<BootPage>(BootPage::below_4g);
        page = boot_page->bp;
    }
    // Each linked node is handed over before the base TearDown, where a node still held by the
    // stub counts as leaked. The loop reads next after hand_over(a), so handing over must leave
    // the memory readable.
    void TearDown() override
    {
        // Linked nodes belong to the kernel.
        for (uint64_t a = page->hdr.setup_data; a;
             a = reinterpret_cast<const setup_data*>((uintptr_t)a)->next)
            fw().hand_over(a);
        stub_test::TearDown();
        page = nullptr;
        boot_page.reset();
    }
    // Gives each row of a case table its own firmware and empty chain, and runs the leak check of
    // the row before. Devices, failures and node views from earlier are gone afterwards.
    void fresh()
    {
        TearDown();
        SetUp();
    }
    // Since 7 and 256 share no factor, the pattern repeats only after 256 bytes, so a copy shifted
    // by a few bytes does not compare equal. For example, n = 3 and seed 9 give 9, 16, 23.
    std::vector<uint8_t> rom_bytes(size_t n, uint8_t seed)
    {
        std::vector<uint8_t> r(n);
        for (size_t i = 0; i < n; i++)
            r[i] = (uint8_t)(seed + i * 7);
        return r;
    }

    std::unique_ptr<BootPage> boot_page;
};
STUB_TEST_LAYOUTS(device_info);

// ---- UGA --------------------------------------------------------------------------------

TEST_P(device_info, uga_first_answer_unless_a_later_one_has_pci_io)
{
    struct uga {
        uint32_t w, h;
        bool pci;
        bool fails;
    };
    // A display that fails is passed over. Among the rest the first answer holds until one with
    // PCI I/O turns up, and the first of those wins: in the third row 640x480 gives way to
    // 800x600, but 1024x768 does not replace that. A failing display with PCI I/O gains nothing
    // from it, as the fourth row shows. An expected width of 0 means no display was found.
    struct {
        std::vector<uga> ugas;
        uint16_t width, height;
    } const cases[] = {
        {{{640, 480, false, false}}, 640, 480},
        {{{640, 480, false, true}, {800, 600, false, false}, {1024, 768, false, false}}, 800, 600},
        {{{640, 480, false, false}, {800, 600, true, false}, {1024, 768, true, false}}, 800, 600},
        {{{640, 480, true, true}, {800, 600, false, false}}, 800, 600},
        {{{640, 480, false, true}}, 0, 0},
        {{}, 0, 0},
    };
    for (const auto& c : cases) {
        fresh();
        fw().add_loaded_image({}); // a handle with neither
        for (const uga& u : c.ugas) {
            // When pci is set, the display goes on the handle that add_pci_device returned, so
            // both protocols are found on one handle. Two separate handles would not count as a
            // display with PCI I/O.
            uint64_t handle = 0;
            if (u.pci)
                handle = fakefw::add_pci_device(fw(), {});
            fakefw::uga_behaviour b;
            b.width = u.w;
            b.height = u.h;
            b.status = u.fails ? EFI_DEVICE_ERROR : EFI_SUCCESS;
            fakefw::add_uga(fw(), b, handle);
        }
        run([] { uga_fallback(&page->screen_info); });
        const screen_info& si = page->screen_info;
        EXPECT_EQ(si.lfb_width, c.width) << c.ugas.size();
        EXPECT_EQ(si.lfb_height, c.height) << c.ugas.size();
        // The framebuffer base and size stay 0 even when a mode was found.
        EXPECT_EQ(si.lfb_base, 0u);
        EXPECT_EQ(si.lfb_size, 0u);
        if (c.width) {
            EXPECT_EQ(si.orig_video_isVGA, 0x70);
            EXPECT_EQ(si.lfb_depth, 32);
            // The four channels of 8 bits fill the 32-bit pixel without overlap: blue in bits 0 to
            // 7, green 8 to 15, red 16 to 23 and the reserved byte 24 to 31.
            EXPECT_EQ((std::vector<int>{si.red_size, si.red_pos, si.green_size, si.green_pos,
                                        si.blue_size, si.blue_pos, si.rsvd_size, si.rsvd_pos}),
                      (std::vector<int>{8, 16, 8, 8, 8, 0, 8, 24}));
        } else {
            EXPECT_EQ(si.orig_video_isVGA, 0);
        }
    }
}

// ---- option ROMs ----------------------------------------------------------------------------

TEST_P(device_info, rom_nodes_in_handle_order_after_the_loaders_nodes)
{
    // A node a loader left on the chain.
    static setup_data loader_node;
    // The node is static because TearDown walks the chain after the test body has returned. It is
    // assigned again here because the body runs once per layout, and the run before left next
    // pointing at a ROM node that no longer exists.
    loader_node = {0, 42, 0};
    page->hdr.setup_data = (uint64_t)(uintptr_t)&loader_node;

    fakefw::pci_device a;
    a.vendor_id = 0x1234;
    a.device_id = 0x1111;
    a.segment = 1;
    a.bus = 2;
    a.device = 3;
    a.function = 4;
    a.rom = rom_bytes(0x9c00, 1);
    // Sits between a and b in handle order, so the two expected nodes also show that a device
    // without a ROM neither leaves an empty node nor ends the search.
    fakefw::pci_device none; // no ROM
    fakefw::pci_device b;
    b.vendor_id = 0x8086;
    b.device_id = 0x100e;
    b.bus = 0x80;
    // An odd size of 3 bytes shows that lengths are not rounded: this node's len must be 48 + 3 =
    // 51.
    b.rom = rom_bytes(3, 9);
    fakefw::add_pci_device(fw(), a);
    fakefw::add_pci_device(fw(), none);
    fakefw::add_pci_device(fw(), b);
    run([] { attach_pci_option_roms(page); });

    std::vector<node_view> nodes = chain();
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].type, 42u);
    const fakefw::pci_device* devs[] = {&a, &b};
    for (int i = 0; i < 2; i++) {
        const node_view& n = nodes[i + 1];
        // data starts after the 16-byte setup_data header (next, type, len). Stepping back 16
        // bytes gives the start of the node, which is where pci_setup_rom begins.
        const pci_setup_rom* rom = reinterpret_cast<const pci_setup_rom*>(n.data - 16);
        EXPECT_EQ(n.type, 3u);
        // len leaves out the 16-byte header but includes the 48 bytes of device fields before the
        // image. For a that is 48 + 0x9c00 = 39984.
        EXPECT_EQ(n.len, 48 + devs[i]->rom.size());
        EXPECT_EQ(rom->vendor, devs[i]->vendor_id);
        EXPECT_EQ(rom->devid, devs[i]->device_id);
        // AllocatePool does not promise zeroed memory, so these bytes are zero only if the node's
        // fields were cleared on purpose.
        EXPECT_EQ(memcmp(rom->gap, "\0\0\0\0", 4), 0);
        EXPECT_EQ(rom->pcilen, devs[i]->rom.size());
        EXPECT_EQ(rom->segment, devs[i]->segment);
        EXPECT_EQ(rom->bus, devs[i]->bus);
        EXPECT_EQ(rom->device, devs[i]->device);
        EXPECT_EQ(rom->function, devs[i]->function);
        EXPECT_EQ(std::vector<uint8_t>(rom->romdata, rom->romdata + rom->pcilen), devs[i]->rom);
    }
    EXPECT_EQ(fw().console_text(), "");

    // Properties and the E820 extension go after them.
    static setup_data later;
    later = {0, 5, 0};
    append_setup_data(page, &later);
    nodes = chain();
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes[3].type, 5u);
}

TEST_P(device_info, rom_size_bounds_and_a_null_image)
{
    // The largest accepted image is 16 MiB and its node holds a second copy, so the arena needs
    // room for both.
    cfg.arena_size = 80ull << 20;
    // The upper bound is inclusive: 0x1000000 is copied and one byte more is not. A size of 0 and
    // a null image pointer with a nonzero size are both passed over.
    struct {
        uint64_t size;
        bool null;
        bool copied;
    } const cases[] = {
        {0x1000000, false, true}, {0x1000001, false, false}, {0, false, false},
        {1, false, true},         {0x100, true, false},
    };
    for (const auto& c : cases) {
        fresh();
        cfg.arena_size = 80ull << 20;
        fakefw::pci_device d;
        // For the size above the limit only 16 real bytes stand behind the claimed rom_size. The
        // refusal must therefore rest on the size alone, before any of the image is copied.
        if (c.size && c.size <= 0x1000000)
            d.rom = rom_bytes(c.size, 3);
        else if (c.size)
            d.rom = rom_bytes(16, 3);
        d.rom_size = c.size;
        d.rom_null = c.null;
        fakefw::add_pci_device(fw(), d);
        run([] { attach_pci_option_roms(page); });
        std::vector<node_view> nodes = chain();
        ASSERT_EQ(nodes.size(), c.copied ? 1u : 0u) << c.size;
        if (c.copied) {
            EXPECT_EQ(nodes[0].len, 48 + c.size);
            EXPECT_EQ(memcmp(nodes[0].data + 48, d.rom.data(), c.size), 0);
        }
        // Rejected images are dropped without a message, unlike the failed config reads in the
        // next test.
        EXPECT_EQ(fw().console_text(), "") << c.size;
    }
}

TEST_P(device_info, a_failing_device_is_skipped_and_the_next_handled)
{
    struct {
        const char* what;
        int offset;           // failing config read offset, -1 none
        bool location_fails;
        const char* message;
    } const cases[] = {
        {"vendor", 0, false, "EFI stub: ERROR: Failed to read rom->vendor\r\n"},
        {"devid", 2, false, "EFI stub: ERROR: Failed to read rom->devid\r\n"},
        {"location", -1, true, ""},
    };
    for (const auto& c : cases) {
        fresh();
        fakefw::pci_device bad;
        bad.rom = rom_bytes(64, 1);
        // The offset picks which config read fails: 0 is the vendor ID and 2 the device ID. In the
        // second row the vendor read has therefore already succeeded when the failure comes.
        if (c.offset >= 0) {
            bad.read_status = EFI_DEVICE_ERROR;
            bad.failing_read_offset = c.offset;
        }
        if (c.location_fails)
            bad.location_status = EFI_DEVICE_ERROR;
        fakefw::pci_device good;
        good.rom = rom_bytes(32, 2);
        fakefw::add_pci_device(fw(), bad);
        fakefw::add_pci_device(fw(), good);
        run([] { attach_pci_option_roms(page); });
        std::vector<node_view> nodes = chain();
        ASSERT_EQ(nodes.size(), 1u) << c.what;
        // The good device has a 32-byte ROM and the bad one 64, so the length tells which of the
        // two produced the remaining node.
        EXPECT_EQ(nodes[0].len, 48u + 32) << c.what;
        EXPECT_EQ(fw().console_text(), c.message) << c.what;
        // The failed device's node was freed (checked by the fake on TearDown).
    }

    fresh();
    fakefw::pci_device d;
    d.rom = rom_bytes(64, 1);
    fakefw::add_pci_device(fw(), d);
    // The last argument picks which call fails, counted from 1. The first pool allocation is the
    // handle list and the second the ROM node, as the two messages below tell apart.
    fw().fail("AllocatePool", EFI_OUT_OF_RESOURCES, 2);
    run([] { attach_pci_option_roms(page); });
    EXPECT_TRUE(chain().empty());
    EXPECT_EQ(fw().console_text(), "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n");

    fresh();
    fakefw::add_pci_device(fw(), d);
    fw().fail("AllocatePool", EFI_OUT_OF_RESOURCES, 1);
    run([] { attach_pci_option_roms(page); });
    EXPECT_TRUE(chain().empty());
    EXPECT_EQ(fw().console_text(),
              "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n");
}

// ---- device properties --------------------------------------------------------------------------

TEST_P(device_info, properties_node_holds_the_blob)
{
    fakefw::properties_behaviour b;
    b.blob = rom_bytes(300, 5);
    fakefw::add_properties(fw(), b);
    run([] { attach_apple_properties(page); });
    std::vector<node_view> nodes = chain();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].type, 5u);
    // The properties node carries the blob alone, so len equals its size, with no device fields in
    // front as in a ROM node.
    EXPECT_EQ(nodes[0].len, 300u);
    EXPECT_EQ(std::vector<uint8_t>(nodes[0].data, nodes[0].data + 300), b.blob);
    EXPECT_EQ(fw().console_text(), "");
}

TEST_P(device_info, a_growing_blob_is_read_again_a_bounded_number_of_times)
{
    fakefw::properties_behaviour b;
    b.blob = rom_bytes(100, 5);
    b.grow_by = 20;
    // The blob starts at 100 bytes. The query with size 0 leaves it at 120, the read with 120
    // finds 140, the read with 140 finds 160, and the read with 160 succeeds.
    b.grow_calls = 3; // the query, then two reads find it grown
    uint64_t p = fakefw::add_properties(fw(), b);
    run([] { attach_apple_properties(page); });
    std::vector<node_view> nodes = chain();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].len, 160u);
    EXPECT_EQ(fakefw::properties_of(fw(), p)->sizes_asked,
              (std::vector<uint32_t>{0, 120, 140, 160}));

    // A blob that never stops growing: no node, no hang, nothing leaked.
    fresh();
    // Far more growth than the read limit, so the limit ends the loop. The expected count is the
    // size query plus APPLE_PROPERTIES_MAX_READS reads.
    b.grow_calls = 1000;
    p = fakefw::add_properties(fw(), b);
    run([] { attach_apple_properties(page); });
    EXPECT_TRUE(chain().empty());
    EXPECT_EQ(fakefw::properties_of(fw(), p)->sizes_asked.size(),
              1u + APPLE_PROPERTIES_MAX_READS);
}

TEST_P(device_info, properties_refused_version_size_and_errors)
{
    // A size whose node would wrap 32 bits is refused before any allocation.
    fakefw::properties_behaviour b;
    b.blob = rom_bytes(10, 1);
    // Adding the 16-byte header gives 0x100000008, which is 8 in 32 bits: a tiny allocation for a
    // huge claimed length.
    b.claimed_size = 0xfffffff8u;
    fakefw::add_properties(fw(), b);
    run([] { attach_apple_properties(page); });
    EXPECT_TRUE(chain().empty());
    EXPECT_EQ(fw().count("AllocatePool"), 0u);

    fresh();
    // Starting again from defaults keeps the fault of one block out of the next, so each block
    // tests a single cause.
    b = {};
    b.version = 0x20000;
    b.blob = rom_bytes(10, 1);
    fakefw::add_properties(fw(), b);
    run([] { attach_apple_properties(page); });
    EXPECT_TRUE(chain().empty());
    EXPECT_EQ(fw().console_text(), "EFI stub: ERROR: Unsupported properties proto version\r\n");

    fresh();
    b = {};
    b.blob = rom_bytes(10, 1);
    b.read_status = EFI_DEVICE_ERROR;
    fakefw::add_properties(fw(), b);
    run([] { attach_apple_properties(page); });
    EXPECT_TRUE(chain().empty());
    EXPECT_EQ(fw().console_text(), "");

    // A read that reports more than the node's data area holds.
    fresh();
    b = {};
    b.blob = rom_bytes(10, 1);
    // One byte more than the 10 that the size query announced. Accepting it would give the node a
    // length beyond its own data.
    b.read_size = 11;
    fakefw::add_properties(fw(), b);
    run([] { attach_apple_properties(page); });
    EXPECT_TRUE(chain().empty());
    EXPECT_EQ(fw().console_text(), "");

    fresh();
    b = {};
    fakefw::add_properties(fw(), b); // an empty blob
    run([] { attach_apple_properties(page); });
    EXPECT_TRUE(chain().empty());
    EXPECT_EQ(fw().count("AllocatePool"), 0u);

    fresh(); // no protocol at all
    run([] { attach_apple_properties(page); });
    EXPECT_TRUE(chain().empty());
    EXPECT_EQ(fw().console_text(), "");
}

} // namespace
