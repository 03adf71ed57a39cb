// Host tests of the main extraction sequence: the order of its calls and what
// it hands each one, the sentinel scrub, the console geometry, the four
// destination checks and the acceptance call. Every neighbour is a recording
// fake; boot_fatal ends in the halt seam of the fake platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "boot/extract/console.h"
#include "boot/extract/diag.h"
#include "boot/extract/main.h"
#include "boot/extract/unpack.h"
#include "boot/placement/acpi.h"
#include "boot/placement/idt.h"
#include "boot/placement/kaslr.h"
#include "boot/setup_data_walk.h"
#include "standins/boot_platform/fake_platform.h"
#include "tests/support/build_values.h"
#include "tests/support/setup_data_chain.h"

// Build values of a payload like the reference one: needed size 0x3c00000.
HOST_BUILD_VALUES(16, 0x3030000, 0xa5a0f8, 0x3b3a490, 0x2a23000, 0xffffffff81000000ull,
                  0xfd, '7', 'z', 'X', 'Z', 0)

namespace {

// 0x3b3a490, the largest size among the build values above, rounded up to the next multiple of
// 0x200000. The limit rows further down depend on it: 0x40000000 - 0x3c00000 = 0x3c400000 is the
// highest virtual address whose window still ends within 1 GiB.
constexpr uint64_t kNeeded = 0x3c00000;
// Not zero, so that a result equal to the bare output address cannot pass for the entry address.
constexpr uint64_t kEntryOffset = 0x80;

// State shared by the fakes and the tests. A test sets the fields that steer a fake before the run
// (pick_changes, rsdp, unaccepted, unpack_gives, heap_area) and reads the recorded ones after it.
// The defaults describe a boot that succeeds with the placement left as it came.
struct world {
    std::vector<std::string> calls;
    // pick_kernel_location: what it saw and what it hands back.
    uint64_t pick_input = 0, pick_len = 0, pick_output_in = 0, pick_size = 0, pick_virt_in = 0;
    bool pick_changes = false;
    uint64_t pick_output_out = 0, pick_virt_out = 0;
    uint64_t rsdp = 0x000f5a40;
    uint64_t rsdp_seen_preset = ~0ull;  // acpi_rsdp_addr when locate_rsdp ran
    bool unaccepted = false;
    uint64_t accept_start = 0, accept_end = 0;
    uint8_t* unpack_output = nullptr;
    uint64_t unpack_virt = 0;
    unpack_result unpack_gives{0, false, nullptr, kEntryOffset};
    uint64_t heap_area = 0x7f00000;  // an address the image could have
    bool ports_default_at_tdx = false;
    bool console_seen_page = false;
};
world w;

}  // namespace

// ---- fakes of the neighbours ----------------------------------------------
extern "C" {
// Leaves no entry in calls, so the expected call lists do not mention it. The address serves as a
// number for the range check and need not point at memory the host has mapped.
uint8_t* extraction_heap_area() { return reinterpret_cast<uint8_t*>(w.heap_area); }
void detect_tdx()
{
    w.calls.push_back("detect_tdx");
    // Sampled during the call, because the table's state after the run would not tell whether the
    // defaults were in place before TDX detection.
    w.ports_default_at_tdx = port_io_ops.in8 == port_in8 && port_io_ops.out8 == port_out8 &&
                             port_io_ops.out16 == port_out16;
}
bool find_unaccepted_table()
{
    w.calls.push_back("find_unaccepted_table");
    return w.unaccepted;
}
void accept_marked_memory(uint64_t start, uint64_t end)
{
    w.calls.push_back("accept_marked_memory");
    w.accept_start = start;
    w.accept_end = end;
}
void drop_boot_idt() { w.calls.push_back("drop_boot_idt"); }
}

uint64_t locate_rsdp()
{
    w.calls.push_back("locate_rsdp");
    // Read through the global and not through the fixture's page, so active_boot_params has to be
    // set before this call; SetUp leaves it null.
    w.rsdp_seen_preset = active_boot_params->acpi_rsdp_addr;
    return w.rsdp;
}

void pick_kernel_location(placement_state&, uint64_t input, uint64_t input_len, uint64_t* output,
                          uint64_t output_size, uint64_t* virt)
{
    w.calls.push_back("pick_kernel_location");
    w.pick_input = input;
    w.pick_len = input_len;
    w.pick_output_in = *output;
    w.pick_size = output_size;
    w.pick_virt_in = *virt;
    // Both results are replaced together, so a test that sets pick_changes has to fill in
    // pick_output_out and pick_virt_out; one left out would arrive as 0.
    if (w.pick_changes) {
        *output = w.pick_output_out;
        *virt = w.pick_virt_out;
    }
}

// Writes nothing to output, which lets the tests use physical addresses such as 0x1000000 that the
// host need not have mapped. The result is whatever the test put in unpack_gives.
unpack_result unpack_kernel_image(uint8_t* output, uint64_t virt_addr)
{
    w.calls.push_back("unpack_kernel_image");
    w.unpack_output = output;
    w.unpack_virt = virt_addr;
    return w.unpack_gives;
}

// ---- fixture ----------------------------------------------------------------
namespace {

class DecompressorMain : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Several tests call SetUp again for each row or phase, so it has to bring back what a run
        // changes: the recorded calls, the page, the ports, the console record and the global page
        // pointer.
        w = world{};
        std::memset(&page, 0, sizeof page);
        // Fields not set below stay zero, which gives a page with no command line and no
        // setup_data chain. The sentinel is zero as well, so a plain run does not scrub.
        setup_header h{};
        h.header = SETUP_HEADER_MAGIC;
        h.loadflags = LOADFLAG_LOADED_HIGH | LOADFLAG_RANDOMIZED;
        h.kernel_alignment = 0x200000;
        std::memcpy(&page.hdr, &h, sizeof h);
        fake_platform::ports_install();
        early_console = early_console_record{};
        active_boot_params = nullptr;
    }

    // Runs the sequence; returns true when it stopped through boot_fatal.
    bool run(uint64_t output, uint64_t* result = nullptr)
    {
        // Stays 0 when the run halts, as the assignment in the lambda is then not completed.
        uint64_t r = 0;
        bool halted = fake_platform::expect_halt([&] { r = decompressor_main(&page, output); });
        if (result) *result = r;
        return halted;
    }

    boot_params page;
};

TEST_F(DecompressorMain, CallsItsNeighboursInOrderAndReturnsTheEntry)
{
    uint64_t entry = 0;
    ASSERT_FALSE(run(0x1000000, &entry));
    const std::vector<std::string> want = {"detect_tdx", "locate_rsdp", "pick_kernel_location",
                                           "find_unaccepted_table", "unpack_kernel_image", "drop_boot_idt"};
    EXPECT_EQ(w.calls, want);
    EXPECT_EQ(entry, 0x1000000 + kEntryOffset);
    EXPECT_EQ(active_boot_params, &page);
    EXPECT_TRUE(w.ports_default_at_tdx);

    EXPECT_EQ(w.pick_input, reinterpret_cast<uint64_t>(kernel_payload));
    EXPECT_EQ(w.pick_len, payload_packed_size);
    EXPECT_EQ(w.pick_output_in, 0x1000000u);
    EXPECT_EQ(w.pick_size, kNeeded);
    // The virtual address starts out as kernel_phys_base. The fake leaves it alone here, so the
    // same value has to reach the unpacker below.
    EXPECT_EQ(w.pick_virt_in, kernel_phys_base);

    EXPECT_EQ(w.unpack_output, reinterpret_cast<uint8_t*>(0x1000000));
    EXPECT_EQ(w.unpack_virt, kernel_phys_base);

    EXPECT_EQ(page.acpi_rsdp_addr, w.rsdp);
    EXPECT_EQ(page.hdr.loadflags, LOADFLAG_LOADED_HIGH) << "the randomized flag is cleared first";
}

// Every unpack failure stops the boot with the unpack's own message, the
// decoder's as much as the placement's, before the interrupt table goes.
TEST_F(DecompressorMain, UnpackFailuresStopWithTheirMessage)
{
    const unpack_result failures[] = {
        {-BOOT_EIO, true, "XZ-compressed data is corrupt", 0},
        {-BOOT_ENOEXEC, false, "Kernel is not a valid ELF file", 0},
    };
    for (const unpack_result& f : failures) {
        SCOPED_TRACE(f.message);
        SetUp();
        w.unpack_gives = f;
        ASSERT_TRUE(run(0x1000000));
        EXPECT_EQ(fake_platform::halt_message(), f.message);
        EXPECT_EQ(w.calls.back(), "unpack_kernel_image");
    }
}

// A command line the identity map cannot reach was taken for none by the
// console set-up; the boot stops over it before anything else reads it.
TEST_F(DecompressorMain, CommandLineOutsideTheLowerHalfStops)
{
    struct row {
        uint32_t high, low;
        const char* message;
    };
    // The two halves join as high << 32 | low: 0x8000 and 0 give 0x800000000000, the first address
    // past the lower half, while 0xffff8000 and 0x1000 give 0xffff800000001000 in the upper half.
    const row rows[] = {
        {0x8000, 0, "Non-canonical address 0x800000000000 for the command line"},
        {0xffff8000, 0x1000, "Non-canonical address 0xffff800000001000 for the command line"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.message);
        SetUp();
        page.ext_cmd_line_ptr = r.high;
        page.hdr.cmd_line_ptr = r.low;
        ASSERT_TRUE(run(0x1000000));
        EXPECT_EQ(fake_platform::halt_message(), r.message);
        EXPECT_EQ(w.calls, std::vector<std::string>{"detect_tdx"});
    }
}

// The identity-map set-up walked a setup_data chain that loops, or met a node
// it cannot reach, before anything could print; the boot stops over either
// as soon as the console can say why. A valid chain goes through.
TEST_F(DecompressorMain, SetupDataChainThatLoopsOrLeavesTheLowerHalfStops)
{
    struct row {
        const char* name;
        int back_to;        // -1: the chain ends
        uint64_t last_next; // with back_to -1: the last node's next
        const char* message;
    };
    std::vector<row> rows = {
        {"valid chain", -1, 0, nullptr},
        {"node past the lower half", -1, 0x800000000000ull,
         "Non-canonical address 0x800000000000 for setup_data"},
    };
    for (const setup_data_loop& l : SETUP_DATA_LOOPS)
        rows.push_back({l.name, l.back_to, 0, SETUP_DATA_LOOP_MESSAGE});

    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        // Two words make one 16-byte node header: the first is next, the second covers type and
        // length and starts as zero, which means no payload.
        std::vector<uint64_t> words(2 * SETUP_DATA_LOOP_NODES);
        std::vector<uint64_t> at;
        for (int i = 0; i < SETUP_DATA_LOOP_NODES; i++)
            at.push_back(reinterpret_cast<uintptr_t>(&words[2 * i]));
        link_setup_data(&page.hdr.setup_data, at, r.back_to,
                        [](uint64_t pa) { return reinterpret_cast<setup_data*>(pa); });
        // Overwrites the last node's next after linking. With 0 the chain ends; with
        // 0x800000000000 the walk is led to a node beyond the lower half. Rows that loop keep the
        // link they were given.
        if (r.back_to < 0) words[2 * (SETUP_DATA_LOOP_NODES - 1)] = r.last_next;
        if (!r.message) {
            EXPECT_FALSE(run(0x1000000));
            continue;
        }
        ASSERT_TRUE(run(0x1000000));
        EXPECT_EQ(fake_platform::halt_message(), r.message);
        EXPECT_EQ(w.calls, std::vector<std::string>{"detect_tdx"});
    }
}

TEST_F(DecompressorMain, StoresARsdpOfZeroToo)
{
    page.acpi_rsdp_addr = 0x1234;
    w.rsdp = 0;
    ASSERT_FALSE(run(0x1000000));
    EXPECT_EQ(w.rsdp_seen_preset, 0x1234u) << "sentinel 0 leaves the preset for the finder";
    EXPECT_EQ(page.acpi_rsdp_addr, 0u);
}

TEST_F(DecompressorMain, PlacementChoiceIsUsedForDecodeAndResult)
{
    w.pick_changes = true;
    w.pick_output_out = 0x7e00000;
    w.pick_virt_out = 0x3c400000;  // ends exactly at the 1 GiB mapping limit
    uint64_t entry = 0;
    ASSERT_FALSE(run(0x1000000, &entry));
    EXPECT_EQ(w.unpack_output, reinterpret_cast<uint8_t*>(0x7e00000));
    EXPECT_EQ(w.unpack_virt, 0x3c400000u);
    EXPECT_EQ(entry, 0x7e00000 + kEntryOffset);
}

struct check_row {
    const char* name;
    uint64_t output, virt, heap;
    const char* message;  // nullptr: accepted
};

class DestinationChecks : public DecompressorMain, public ::testing::WithParamInterface<check_row> {};

TEST_P(DestinationChecks, StopWithTheirMessage)
{
    const check_row& r = GetParam();
    // The checks look at the addresses after placement, so the row's values go in through the
    // placement fake, and the 0x1000000 given to run is replaced.
    w.pick_changes = true;
    w.pick_output_out = r.output;
    w.pick_virt_out = r.virt;
    w.heap_area = r.heap;
    bool halted = run(0x1000000);
    if (!r.message) {
        EXPECT_FALSE(halted);
        return;
    }
    ASSERT_TRUE(halted);
    EXPECT_EQ(fake_platform::halt_message(), r.message);
    EXPECT_EQ(std::find(w.calls.begin(), w.calls.end(), "unpack_kernel_image"), w.calls.end());
}

// The 2 MiB alignment rows miss by 0x100000 (physical) and 0x1000 (virtual);
// physical_before_virtual breaks both rules and fixes which message wins. The heap rows sit on
// either side of 2^46: 0x3fffffffffff passes and 0x400000000000 stops. The virtual limit counts
// the end of the window: 0x3c400000 + 0x3c00000 = 0x40000000 passes, while 0x3c600000 ends at
// 0x40200000 and stops.
INSTANTIATE_TEST_SUITE_P(
    Table, DestinationChecks,
    ::testing::Values(
        check_row{"ok", 0x1000000, 0x1000000, 0x7f00000, nullptr},
        check_row{"physical_unaligned", 0x1100000, 0x1000000, 0x7f00000,
                  "Destination physical address inappropriately aligned"},
        check_row{"virtual_unaligned", 0x1000000, 0x1001000, 0x7f00000,
                  "Destination virtual address inappropriately aligned"},
        check_row{"physical_before_virtual", 0x1100000, 0x1001000, 0x7f00000,
                  "Destination physical address inappropriately aligned"},
        check_row{"heap_at_limit", 0x1000000, 0x1000000, 0x3fffffffffffull, nullptr},
        check_row{"heap_too_high", 0x1000000, 0x1000000, 0x400000000000ull, "Destination address too large"},
        check_row{"virt_ends_at_limit", 0x1000000, 0x3c400000, 0x7f00000, nullptr},
        check_row{"virt_beyond_limit", 0x1000000, 0x3c600000, 0x7f00000,
                  "Destination virtual address is beyond the kernel mapping area"}),
    [](const ::testing::TestParamInfo<check_row>& i) { return std::string(i.param.name); });

TEST_F(DecompressorMain, AcceptsTheWindowOnlyWithAnUnacceptedTable)
{
    ASSERT_FALSE(run(0x2000000));
    EXPECT_EQ(std::find(w.calls.begin(), w.calls.end(), "accept_marked_memory"), w.calls.end());

    SetUp();
    w.unaccepted = true;
    ASSERT_FALSE(run(0x2000000));
    EXPECT_EQ(w.accept_start, 0x2000000u);
    EXPECT_EQ(w.accept_end, 0x2000000u + kNeeded);
    auto acc = std::find(w.calls.begin(), w.calls.end(), "accept_marked_memory");
    auto unp = std::find(w.calls.begin(), w.calls.end(), "unpack_kernel_image");
    // This also proves that the call took place: without it acc would be the end iterator, which
    // is not less than unp.
    EXPECT_LT(acc, unp);
}

TEST_F(DecompressorMain, ConsoleGeometryFromScreenInfo)
{
    struct row {
        uint8_t mode;
        uint8_t cols;
        uint8_t lines;
        uint64_t vga_base;
        uint16_t crtc_port;
    };
    // The mode alone selects the VGA base and the CRTC port. The second row's 132 columns and 0
    // lines show that the sizes are passed on as given, with no default put in for zero.
    const row rows[] = {
        {3, 80, 25, VGA_TEXT_COLOUR_BASE, VGA_CRTC_COLOUR_INDEX},
        {VIDEO_MODE_MONO_TEXT, 132, 0, VGA_TEXT_MONO_BASE, VGA_CRTC_MONO_INDEX},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.mode));
        SetUp();
        page.screen_info.orig_video_mode = r.mode;
        page.screen_info.orig_video_cols = r.cols;
        page.screen_info.orig_video_lines = r.lines;
        ASSERT_FALSE(run(0x1000000));
        EXPECT_EQ(early_console.vga_base, r.vga_base);
        EXPECT_EQ(early_console.vga_crtc_port, r.crtc_port);
        EXPECT_EQ(early_console.cols, uint32_t{r.cols});
        EXPECT_EQ(early_console.lines, uint32_t{r.lines});
    }
}

// The keep-list as independent (offset, length) pairs.
const std::pair<uint32_t, uint32_t> kKeep[] = {
    {0x000, 64}, {0x040, 20}, {0x058, 8},  {0x060, 16},  {0x080, 16},   {0x090, 16}, {0x0a0, 16},
    {0x0b0, 16}, {0x1c0, 32}, {0x1e0, 4},  {0x1e4, 4},   {0x1e8, 1},    {0x1e9, 1},  {0x1ea, 1},
    {0x290, 64}, {0x1ec, 1},  {0x1f1, 123}, {0x2d0, 2560}, {0xd00, 492}, {0x13c, 4},
};

// Each range is half-open. For example, {0x1ea, 1} and {0x1ec, 1} leave out 0x1eb, the keyboard
// status, which the scrub therefore has to clear.
bool kept(uint32_t off)
{
    for (auto [o, n] : kKeep)
        if (off >= o && off < o + n) return true;
    return false;
}

TEST_F(DecompressorMain, SentinelScrubKeepsOnlyTheKeepList)
{
    // A non-zero fill makes each wiped byte visible, since a byte that was zero before would look
    // the same whether it was kept or cleared.
    std::memset(&page, 0xaa, sizeof page);
    page.sentinel = 0xff;
    page.hdr.cmd_line_ptr = 0;             // no command line: nothing to scan
    page.hdr.setup_data = 0;               // no chain to check
    page.screen_info.orig_video_lines = 0;  // keep the VGA side off the host
    // ext_cmd_line_ptr still holds 0xaaaaaaaa here. It lies at 0xc8, outside the keep-list, so the
    // scrub has to clear it before the command line address is put together; otherwise
    // 0xaaaaaaaa00000000 would stop the boot.
    const boot_params before = page;
    // The run stores the finder's answer at 0x70, which is outside the keep-list and expected to
    // be zero below, so the answer has to be 0 too.
    w.rsdp = 0;
    ASSERT_FALSE(run(0x1000000));
    EXPECT_EQ(w.rsdp_seen_preset, 0u) << "the scrub runs before the RSDP search";
    const auto* b = reinterpret_cast<const uint8_t*>(&page);
    const auto* o = reinterpret_cast<const uint8_t*>(&before);
    for (uint32_t off = 0; off < BOOT_PARAMS_SIZE; off++) {
        uint8_t want = kept(off) ? o[off] : 0;
        // Offset 0x211 is inside the kept header, but the run clears one flag there: 0xaa becomes
        // 0xa8.
        if (off == 0x211) want = o[off] & ~LOADFLAG_RANDOMIZED;  // loadflags
        ASSERT_EQ(b[off], want) << "page offset 0x" << std::hex << off;
    }
    EXPECT_EQ(page.sentinel, 0);
    EXPECT_EQ(page.ext_cmd_line_ptr, 0u);
    EXPECT_EQ(page.kbd_status, 0);
}

TEST_F(DecompressorMain, ZeroSentinelLeavesThePageAlone)
{
    std::memset(&page, 0x5c, sizeof page);
    page.sentinel = 0;
    page.hdr.cmd_line_ptr = 0;
    // Has to be cleared by hand here, unlike in the scrub test: with a zero sentinel nothing wipes
    // it, and the fill would form a command line address outside the lower half.
    page.ext_cmd_line_ptr = 0;
    page.hdr.setup_data = 0;
    page.screen_info.orig_video_lines = 0;  // keep the VGA side off the host
    boot_params before = page;
    // The run writes the finder's answer into the page. Handing back the value already there keeps
    // that store from showing up as a difference.
    w.rsdp = page.acpi_rsdp_addr;
    ASSERT_FALSE(run(0x1000000));
    // The one change a run may make is applied to the snapshot, after which all 4096 bytes have to
    // match.
    setup_header h = before.hdr;
    h.loadflags &= static_cast<uint8_t>(~LOADFLAG_RANDOMIZED);
    std::memcpy(&before.hdr, &h, sizeof h);
    EXPECT_EQ(std::memcmp(&page, &before, sizeof page), 0);
}

TEST(ExtractionNeededSize, LargerOfUnpackedAndMemoryRoundedTo2MiB)
{
    EXPECT_EQ(extraction_needed_size(), kNeeded);
}

}  // namespace
