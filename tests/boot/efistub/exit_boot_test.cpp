// Leaving boot services: the scratch map, the extension sized from it, the
// final map installed and described in efi_info, the single retry on a stale
// map key, no firmware call afterwards (the fake's invariant); and the E820
// conversion: the type table, merging, soft reservation, unaccepted memory,
// the extension node and running out of rows.
#include <string.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "boot/boot_params.h"
#include "boot/coco/unaccepted.h"
#include "boot/coco/unaccepted_efi.h"
#include "boot/efistub/exit_boot.h"
#include "boot/efistub/fwcall.h"
#include "boot/efistub/globals.h"
#include "boot/efistub/memory.h"
#include "boot/efistub/settings.h"
#include "tests/boot/efistub/fixture.h"
#include "tests/support/boot_page.h"
#include "tests/support/fatal_stop.h"
#include "tests/support/setup_data_chain.h"
#include "tests/support/unaccepted_past_top.h"

// Recording versions of the unaccepted-memory routines.
struct unaccepted_record {
    std::vector<uint64_t> built_with; // descriptor counts
    std::vector<std::pair<uint64_t, uint64_t>> marked;
    // What the recording build_unaccepted_table returns. Setting an error here makes exit_boot
    // fail at the bitmap step.
    efi_status_t build_status = EFI_SUCCESS;
};
// Global because the two extern "C" routines below have fixed signatures and no other way to reach
// a test's state. Both fixtures clear it in SetUp.
unaccepted_record unaccepted;

// Linked in place of the real routine, so exit_boot calls it directly. It uses EXPECT because the
// bare return inside ASSERT does not compile in a function that returns a value.
extern "C" efi_status_t build_unaccepted_table(uint64_t nr_desc, boot_memory_map* map)
{
    EXPECT_EQ(memory_map_entries(map), nr_desc);
    unaccepted.built_with.push_back(nr_desc);
    return unaccepted.build_status;
}

// end is exclusive: one page at 0x400000 is recorded as {0x400000, 0x401000}.
extern "C" void mark_unaccepted_range(uint64_t start, uint64_t end)
{
    unaccepted.marked.push_back({start, end});
}

namespace {

constexpr uint64_t MiB = 1 << 20;

class efistub_exit_boot : public stub_test {
protected:
    void SetUp() override
    {
        stub_test::SetUp();
        unaccepted = {};
        boot_page = std::make_unique<BootPage>();
        bp = boot_page->bp;
    }

    // exit_boot on the page, as the firmware's caller.
    efi_status_t leave(e820_extension* ext)
    {
        // Preset to an error so that a run that never assigns status cannot pass for a success.
        efi_status_t status = EFI_LOAD_ERROR;
        boot_params* page = nullptr;
        uint64_t image = prepare(&page);
        run([&] { status = exit_boot(page, efi_pointer(image), ext); });
        // In mixed mode exit_boot filled the low page in the fake's memory. Copying it back lets
        // the cases read their results from bp in both layouts.
        if (page != bp)
            memcpy(bp, page, sizeof(boot_params));
        // The node outlives the stub on purpose, so it is handed over and does not count as a
        // leak. This also applies after a failure, where exit_boot may leave it allocated.
        if (ext->node)
            fw().hand_over((uint64_t)(uintptr_t)ext->node);
        return status;
    }

    // The image handle, and the page the stub works on (below 4 GiB in mixed
    // mode, as the stub's own page is).
    uint64_t prepare(boot_params** page)
    {
        // base_descriptors() runs these same steps, so whatever the handle and the mixed-mode page
        // add to the memory map is part of its count too.
        uint64_t image = fw().new_handle();
        *page = bp;
        if (mixed())
            *page = fw().at<boot_params>(fw().alloc_firmware(sizeof(boot_params)));
        return image;
    }

    // Descriptors of the scratch map of leave() on this fake with no extra
    // regions.
    uint64_t base_descriptors()
    {
        // The count is measured because the fake's own regions and the mixed-mode page decide it.
        // Cases add extra regions on top to reach an exact number of descriptors.
        boot_params* page = nullptr;
        prepare(&page);
        uint64_t n = 0;
        run([&] {
            boot_memory_map* map = nullptr;
            // ASSERT returns only from the lambda. On a failure n stays 0 and the test carries on,
            // already marked as failed.
            ASSERT_EQ(fetch_memory_map(&map, false), EFI_SUCCESS);
            n = memory_map_entries(map);
            bs_free_pool(map);
        });
        // Replaces the firmware that was measured, so the following leave() starts from the same
        // state as this count did.
        restart();
        return n;
    }

    // Made without the below_4g option, which is why prepare() supplies another page for mixed
    // mode.
    std::unique_ptr<BootPage> boot_page;
    boot_params* bp = nullptr;
};
STUB_TEST_LAYOUTS(efistub_exit_boot);

TEST_P(efistub_exit_boot, final_map_is_installed_and_described)
{
    e820_extension ext;
    ASSERT_EQ(leave(&ext), EFI_SUCCESS);
    EXPECT_TRUE(fw().boot_services_exited());
    EXPECT_EQ(ext.node, nullptr);
    EXPECT_EQ(ext.size, 0u);

    const efi_info& efi = bp->efi_info;
    EXPECT_EQ(efi.efi_loader_signature, mixed() ? EFI32_LOADER_SIGNATURE : EFI64_LOADER_SIGNATURE);
    // The high half is widened before the shift. Shifting a 32-bit value by 32 would be undefined
    // and could hide a wrong high half.
    EXPECT_EQ((uint64_t)efi.efi_systab_hi << 32 | efi.efi_systab, fw().system_table());
    uint64_t table = fw().table(BOOT_MEMORY_MAP_TABLE_GUID);
    ASSERT_NE(table, 0u);
    const boot_memory_map* map = fw().at<boot_memory_map>(table);
    // The descriptors start 0x28 bytes into the installed table. efi_info points at them and not
    // at the header in front.
    EXPECT_EQ((uint64_t)efi.efi_memmap_hi << 32 | efi.efi_memmap, table + 0x28);
    EXPECT_EQ(efi.efi_memmap_size, map->map_size);
    EXPECT_EQ(efi.efi_memdesc_size, fw().map_stride());
    EXPECT_EQ(efi.efi_memdesc_version, EFI_MEMORY_DESCRIPTOR_VERSION);
    // Compared with the fake's map after the exit, so a size left over from the scratch map would
    // not match.
    EXPECT_EQ(map->map_size, fw().memory_map().size() * fw().map_stride());
    // The unaccepted-memory bitmap was built from the scratch map.
    ASSERT_EQ(unaccepted.built_with.size(), 1u);
    // The scratch map is gone, the final one (ACPI reclaim) stays.
    for (const fakefw::allocation& a : fw().allocations())
        EXPECT_FALSE(a.by_stub && a.pool && a.addr != table) << std::hex << a.addr;

    // The E820 table describes exactly the final map: RAM where the map has
    // usable memory, everything else reserved, neighbours of a kind merged.
    ASSERT_EQ(convert_memory_map_to_e820(bp, nullptr, 0), EFI_SUCCESS);
    // The expected rows are built separately from the fake's descriptors, so the test does not
    // depend on how many regions the fake happens to have.
    std::vector<boot_e820_entry> want;
    for (const EFI_MEMORY_DESCRIPTOR& d : fw().memory_map()) {
        // Loader code up to boot-services data are consecutive type values, 1 to 4, and all become
        // free once boot services end. Conventional memory is 7 and needs its own test.
        bool ram = d.Type == EfiConventionalMemory ||
                   (d.Type >= EfiLoaderCode && d.Type <= EfiBootServicesData);
        uint32_t type = ram                                 ? E820_TYPE_RAM
                        : d.Type == EfiACPIReclaimMemory ? E820_TYPE_ACPI
                                                         : E820_TYPE_RESERVED;
        // Rows merge only when the type is the same and the last row ends exactly where this
        // descriptor starts.
        if (!want.empty() && want.back().type == type &&
            want.back().addr + want.back().size == d.PhysicalStart)
            want.back().size += d.NumberOfPages * 4096;
        else
            want.push_back({d.PhysicalStart, d.NumberOfPages * 4096, type});
    }
    // Checked with ASSERT first, because the loop below indexes the table by the expected count.
    ASSERT_EQ(bp->e820_entries, want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(bp->e820_table[i].addr, want[i].addr) << i;
        EXPECT_EQ(bp->e820_table[i].size, want[i].size) << i;
        EXPECT_EQ(bp->e820_table[i].type, want[i].type) << i;
    }
}

TEST_P(efistub_exit_boot, extension_is_sized_from_the_scratch_map)
{
    uint64_t base = base_descriptors();
    // 120 descriptors need no extension, 121 is the first count that does, and 200 gives more rows
    // than the page can hold.
    for (uint64_t n : {120ull, 121ull, 200ull}) {
        SCOPED_TRACE(n);
        restart();
        cfg.extra_regions.clear();
        // Tops the map up to n descriptors. Each region is one page and they lie two pages apart,
        // so no two of them touch and none merge.
        for (uint64_t i = base; i < n; i++)
            cfg.extra_regions.push_back({EfiReservedMemoryType, 16 * MiB + i * 0x2000, 1, 0});
        e820_extension ext;
        ASSERT_EQ(leave(&ext), EFI_SUCCESS);
        // Confirms that the scratch map really had n descriptors; otherwise the sizes below would
        // test the wrong count. back() is used because the record may still hold earlier rounds.
        ASSERT_EQ(unaccepted.built_with.back(), n);
        if (n <= 120) {
            EXPECT_EQ(ext.node, nullptr);
            continue;
        }
        ASSERT_NE(ext.node, nullptr);
        // One 20-byte row for each descriptor above 120, plus the 16-byte header: 36 bytes for 121
        // and 1616 for 200. The page holds 128 rows, so counting from 120 leaves eight spare for
        // descriptors that appear after the scratch map.
        EXPECT_EQ(ext.size, (n - 120) * 20 + 16);
        // Looks for a loader-data pool allocation of exactly ext.size, since the size reported to
        // the caller must be the one that was allocated.
        bool found = false;
        for (const fakefw::allocation& a : fw().allocations())
            if (a.addr == (uint64_t)(uintptr_t)ext.node)
                found = a.pool && a.type == EfiLoaderData && a.size == ext.size;
        EXPECT_TRUE(found);

        // The final map converts completely; unmerged rows beyond 128 land in
        // the linked extension.
        // (The fake's own memory merges into a few RAM rows.)
        EXPECT_EQ(convert_memory_map_to_e820(bp, ext.node, ext.size), EFI_SUCCESS);
        if (n == 200) {
            EXPECT_EQ(bp->e820_entries, 128);
            EXPECT_EQ(bp->hdr.setup_data, (uint64_t)(uintptr_t)ext.node);
            EXPECT_GT(ext.node->len, 60u * 20);
        } else {
            // 121 descriptors still fit in the page after merging. The node was allocated in
            // advance but stays unused, so it must not be linked.
            EXPECT_LT(bp->e820_entries, 128);
            EXPECT_EQ(bp->hdr.setup_data, 0u);
        }
    }
}

TEST_P(efistub_exit_boot, stale_key_is_retried_once_with_the_map_refreshed_in_place)
{
    // Only the first exit attempt is disturbed, so the key fetched by the refresh is still valid
    // on the second.
    bool first = true;
    fw().script("ExitBootServices", [&](fakefw::call&) -> std::optional<uint64_t> {
        // The firmware allocates behind the stub's back: the key goes stale.
        if (first)
            fw().allocate_pages(AllocateAnyPages, EfiBootServicesData, 1, 0, false);
        first = false;
        // An empty result leaves the call to the fake's normal handling, which then compares the
        // key with the changed map.
        return std::nullopt;
    });
    e820_extension ext;
    ASSERT_EQ(leave(&ext), EFI_SUCCESS);
    EXPECT_EQ(fw().count("ExitBootServices"), 2u);
    // A normal fetch takes two calls, a size query and the read. The refresh takes one, because it
    // reads into the buffer that is already installed; a new allocation would change the map
    // again.
    EXPECT_EQ(fw().count("GetMemoryMap"), 5u); // scratch 2, final 2, refresh 1
    EXPECT_TRUE(fw().boot_services_exited());
    uint64_t table = fw().table(BOOT_MEMORY_MAP_TABLE_GUID);
    const efi_info& efi = bp->efi_info;
    EXPECT_EQ((uint64_t)efi.efi_memmap_hi << 32 | efi.efi_memmap, table + 0x28);
    // The extra page may have added a descriptor, so the size in efi_info has to come from the
    // refreshed map.
    EXPECT_EQ(efi.efi_memmap_size, fw().memory_map().size() * fw().map_stride());
    EXPECT_EQ(fw().at<boot_memory_map>(table)->map_key, fw().map_key());
}

struct exit_failure {
    const char* name;
    const char* service;
    // Counts calls of the service from 1. GetMemoryMap calls 1 and 2 fetch the scratch map, 3 and
    // 4 the final one, and 5 is the refresh after a stale key.
    int nth;
    uint64_t status;
    // How many exit attempts are expected: 0 when a map fetch fails first, 1 when there is no
    // retry, and 2 when the retry fails as well.
    size_t exit_calls;
};

TEST_P(efistub_exit_boot, failures_are_returned)
{
    const exit_failure cases[] = {
        {"scratch map", "GetMemoryMap", 2, EFI_DEVICE_ERROR, 0},
        {"final map", "GetMemoryMap", 4, EFI_DEVICE_ERROR, 0},
        {"refusal other than a stale key is final", "ExitBootServices", 1, EFI_DEVICE_ERROR, 1},
        {"stale twice", "ExitBootServices", 1, EFI_INVALID_PARAMETER, 2},
        {"refresh fails", "GetMemoryMap", 5, EFI_DEVICE_ERROR, 1},
    };
    for (const exit_failure& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        fw().fail(c.service, c.status, c.nth);
        // These two rows need the key to go stale. The script has no first-call flag, unlike the
        // one in the retry test, so each attempt it handles changes the map and the retry cannot
        // succeed.
        if (!strcmp(c.name, "stale twice") || !strcmp(c.name, "refresh fails"))
            fw().script("ExitBootServices", [&](fakefw::call&) -> std::optional<uint64_t> {
                fw().allocate_pages(AllocateAnyPages, EfiBootServicesData, 1, 0, false);
                return std::nullopt;
            });
        e820_extension ext;
        uint64_t expected = !strcmp(c.name, "stale twice") ? EFI_INVALID_PARAMETER : c.status;
        EXPECT_EQ(leave(&ext), expected);
        EXPECT_EQ(fw().count("ExitBootServices"), c.exit_calls);
        EXPECT_FALSE(fw().boot_services_exited());
    }
}

TEST_P(efistub_exit_boot, bitmap_or_extension_failure_stops_before_leaving)
{
    uint64_t base = base_descriptors();
    // 130 descriptors are ten above the limit, so exit_boot needs an extension of 10 * 20 + 16 =
    // 216 bytes and both failure points can be reached.
    for (uint64_t i = base; i < 130; i++)
        cfg.extra_regions.push_back({EfiReservedMemoryType, 16 * MiB + i * 0x2000, 1, 0});
    unaccepted.build_status = EFI_OUT_OF_RESOURCES;
    e820_extension ext;
    EXPECT_EQ(leave(&ext), EFI_OUT_OF_RESOURCES);
    // A node that exists although the bitmap failed shows that the extension is allocated before
    // the bitmap is built.
    EXPECT_NE(ext.node, nullptr); // stays allocated
    EXPECT_EQ(fw().count("ExitBootServices"), 0u);

    restart();
    // Cleared by hand so that the earlier error is not returned again and the emptiness check
    // below sees only this run.
    unaccepted = {};
    cfg.extra_regions.clear();
    for (uint64_t i = base; i < 130; i++)
        cfg.extra_regions.push_back({EfiReservedMemoryType, 16 * MiB + i * 0x2000, 1, 0});
    // The first pool allocation holds the scratch map and the second is the extension.
    fw().fail("AllocatePool", EFI_OUT_OF_RESOURCES, 2);
    EXPECT_EQ(leave(&ext), EFI_OUT_OF_RESOURCES);
    // ext still holds the pointer from the run above, so a null here also shows that exit_boot
    // resets it on this path.
    EXPECT_EQ(ext.node, nullptr);
    EXPECT_TRUE(unaccepted.built_with.empty());
    EXPECT_EQ(fw().count("ExitBootServices"), 0u);
}

TEST_P(efistub_exit_boot, bus_masters_are_stopped_only_when_asked)
{
    e820_extension ext;
    ASSERT_EQ(leave(&ext), EFI_SUCCESS);
    EXPECT_EQ(fw().count("LocateHandle"), 0u);

    restart();
    stub_disable_pci_dma = true;
    ASSERT_EQ(leave(&ext), EFI_SUCCESS);
    ASSERT_EQ(fw().count("LocateHandle"), 1u);
    // Before the final map is fetched.
    const auto& calls = fw().calls();
    // Both end up as the index of the last such call. The last GetMemoryMap is the read of the
    // final map, as no stale key occurs here.
    size_t locate = 0, last_map = 0;
    for (size_t i = 0; i < calls.size(); i++) {
        if (calls[i].service == "LocateHandle")
            locate = i;
        if (calls[i].service == "GetMemoryMap")
            last_map = i;
    }
    // Subtracting one demands at least one other call between the handle search and the final
    // read, so the search cannot sit inside the fetch directly before that read.
    EXPECT_LT(locate, last_map - 1);
}

// ---- the E820 conversion ---------------------------------------------------------

struct desc {
    // A plain number and not the enum, so that a case can use values such as 16 that have no known
    // meaning.
    uint32_t type;
    uint64_t start;
    uint64_t pages;
    uint64_t attribute;
};

// A final map as efi_info describes it, with the given descriptor stride.
class final_map {
public:
    // The bytes between descriptors are 0xee, so stepping with the wrong stride reads garbage and
    // not zeros. The extra byte keeps the buffer from being empty when there are no rows. The
    // stride must be at least the 40 bytes of a descriptor, or the copies overlap and the last one
    // runs past the end.
    final_map(const std::vector<desc>& rows, uint32_t stride = 48)
        : bytes_(rows.size() * stride + 1, 0xee)
    {
        for (size_t i = 0; i < rows.size(); i++) {
            EFI_MEMORY_DESCRIPTOR d = {rows[i].type, 0, rows[i].start, 0, rows[i].pages,
                                       rows[i].attribute};
            memcpy(bytes_.data() + i * stride, &d, sizeof(d));
        }
        // efi_info keeps the raw address in two halves, so bytes_ must not be resized or replaced
        // while the object is in use.
        uint64_t at = (uint64_t)(uintptr_t)bytes_.data();
        page_.bp->efi_info.efi_memmap = (uint32_t)at;
        page_.bp->efi_info.efi_memmap_hi = (uint32_t)(at >> 32);
        page_.bp->efi_info.efi_memmap_size = (uint32_t)(rows.size() * stride);
        page_.bp->efi_info.efi_memdesc_size = stride;
    }
    boot_params* bp() { return page_.bp; }
    // Joins the page's rows and the extension's into one list, so cases can compare the whole
    // result without caring where the split falls.
    std::vector<boot_e820_entry> rows() const
    {
        std::vector<boot_e820_entry> out(page_.bp->e820_table, page_.bp->e820_table + page_.bp->e820_entries);
        if (page_.bp->hdr.setup_data) {
            const setup_data* node = (const setup_data*)(uintptr_t)page_.bp->hdr.setup_data;
            // The extension is expected to be the last node, so only that one is examined. The
            // chain must end, as this walk has no limit.
            while (node->next)
                node = (const setup_data*)(uintptr_t)node->next;
            if (node->type == SETUP_DATA_E820_EXTENSION) {
                const boot_e820_entry* extra = (const boot_e820_entry*)node->data;
                // A packed row is 20 bytes: two 8-byte fields and a 4-byte type. A len of 100
                // therefore gives 5 rows.
                out.insert(out.end(), extra, extra + node->len / 20);
            }
        }
        return out;
    }

private:
    std::vector<uint8_t> bytes_;
    BootPage page_;
};

struct row {
    uint64_t addr, size;
    uint32_t type;
};

void expect_rows(const std::vector<boot_e820_entry>& got, const std::vector<row>& want)
{
    // Stops before the loop could index past the shorter list. It returns only from this helper,
    // so the calling test continues.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].addr, want[i].addr) << i;
        EXPECT_EQ(got[i].size, want[i].size) << i;
        EXPECT_EQ(got[i].type, want[i].type) << i;
    }
}

// Uses no fake firmware: the conversion takes its input from the page and the descriptors that
// efi_info points at.
class efistub_e820_conversion : public ::testing::Test {
protected:
    void SetUp() override
    {
        unaccepted = {};
        stub_nosoftreserve = false;
    }
    // The flag is global, so a case that sets it would otherwise change the results of later
    // tests.
    void TearDown() override { stub_nosoftreserve = false; }
};

TEST_F(efistub_e820_conversion, every_memory_type)
{
    std::vector<desc> rows;
    // Each range is 64 KiB and they start 2 MiB apart, so neighbours of the same kind cannot merge
    // and each known type keeps its own row.
    for (uint32_t t = 0; t <= 16; t++)
        rows.push_back({t, (uint64_t)t * 2 * MiB, 16, 0});
    final_map m(rows);
    ASSERT_EQ(convert_memory_map_to_e820(m.bp(), nullptr, 0), EFI_SUCCESS);
    // Indexed by EFI memory type: entry 9, ACPI reclaim, is 3, entry 10, ACPI NVS, is 4, and entry
    // 15, unaccepted memory, is 1. The map also contains type 16, which must produce no row, so
    // the list ends at 15.
    const uint32_t want[] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7, 1};
    std::vector<row> expected;
    for (uint32_t t = 0; t <= 15; t++)
        expected.push_back({(uint64_t)t * 2 * MiB, 16 * 4096, want[t]});
    expect_rows(m.rows(), expected);
    EXPECT_EQ(m.bp()->hdr.setup_data, 0u);
}

struct merge_case {
    const char* name;
    std::vector<desc> map;
    std::vector<row> rows;
};

TEST_F(efistub_e820_conversion, merge_rules)
{
    // Sixteen pages are 0x10000 bytes, so a range at 0x100000 ends at 0x110000, and starting the
    // next at 0x111000 leaves a gap of one page. In the last case the skipped descriptor writes no
    // row, so the comparison is still with the RAM row before it.
    const merge_case cases[] = {
        {"conventional after boot-services data is one RAM row",
         {{EfiBootServicesData, 0x100000, 16, 0}, {EfiConventionalMemory, 0x110000, 16, 0}},
         {{0x100000, 0x20000, E820_TYPE_RAM}}},
        {"a gap keeps rows apart",
         {{EfiConventionalMemory, 0x100000, 16, 0}, {EfiConventionalMemory, 0x111000, 16, 0}},
         {{0x100000, 0x10000, E820_TYPE_RAM}, {0x111000, 0x10000, E820_TYPE_RAM}}},
        {"a different type keeps rows apart",
         {{EfiConventionalMemory, 0x100000, 16, 0}, {EfiACPIReclaimMemory, 0x110000, 16, 0}},
         {{0x100000, 0x10000, E820_TYPE_RAM}, {0x110000, 0x10000, E820_TYPE_ACPI}}},
        {"runtime code and MMIO are both reserved and merge",
         {{EfiRuntimeServicesCode, 0x100000, 16, 0}, {EfiMemoryMappedIO, 0x110000, 16, 0}},
         {{0x100000, 0x20000, E820_TYPE_RESERVED}}},
        {"an unknown type between adjacent rows is skipped, and they still merge",
         {{EfiConventionalMemory, 0x100000, 16, 0},
          {16, 0x200000, 16, 0},
          {EfiLoaderData, 0x110000, 16, 0}},
         {{0x100000, 0x20000, E820_TYPE_RAM}}},
    };
    for (const merge_case& c : cases) {
        SCOPED_TRACE(c.name);
        final_map m(c.map);
        ASSERT_EQ(convert_memory_map_to_e820(m.bp(), nullptr, 0), EFI_SUCCESS);
        expect_rows(m.rows(), c.rows);
    }
}

TEST_F(efistub_e820_conversion, specific_purpose_memory)
{
    // The attribute decides before the type does: conventional memory and loader code with
    // EFI_MEMORY_SP both become soft reserved and merge into one row of 0x20000 bytes.
    const std::vector<desc> map = {{EfiConventionalMemory, 0x100000, 16, 0},
                                   {EfiConventionalMemory, 0x110000, 16, EFI_MEMORY_SP},
                                   {EfiLoaderCode, 0x120000, 16, EFI_MEMORY_SP}};
    final_map soft(map);
    ASSERT_EQ(convert_memory_map_to_e820(soft.bp(), nullptr, 0), EFI_SUCCESS);
    expect_rows(soft.rows(), {{0x100000, 0x10000, E820_TYPE_RAM},
                              {0x110000, 0x20000, E820_TYPE_SOFT_RESERVED}});
    // With the flag set the attribute is ignored, so all three ranges are RAM and form a single
    // row of 3 * 0x10000 bytes.
    stub_nosoftreserve = true;
    final_map plain(map);
    ASSERT_EQ(convert_memory_map_to_e820(plain.bp(), nullptr, 0), EFI_SUCCESS);
    expect_rows(plain.rows(), {{0x100000, 0x30000, E820_TYPE_RAM}});
}

TEST_F(efistub_e820_conversion, unaccepted_memory_is_ram_and_marked)
{
    final_map m({{EfiConventionalMemory, 0x100000, 16, 0},
                 {EfiUnacceptedMemoryType, 0x110000, 0x100, 0},
                 {EfiUnacceptedMemoryType, 0x400000, 1, 0}});
    ASSERT_EQ(convert_memory_map_to_e820(m.bp(), nullptr, 0), EFI_SUCCESS);
    // 0x100 pages are 1 MiB, so the first row is 0x10000 + 0x100000 = 0x110000 bytes long.
    expect_rows(m.rows(), {{0x100000, 0x110000, E820_TYPE_RAM}, {0x400000, 0x1000, E820_TYPE_RAM}});
    // Marking follows the descriptors and not the merged rows. The conventional memory at 0x100000
    // shares a row with the unaccepted range but must not be marked.
    EXPECT_EQ(unaccepted.marked, (std::vector<std::pair<uint64_t, uint64_t>>{
                                     {0x110000, 0x210000}, {0x400000, 0x401000}}));
}

// An unaccepted descriptor whose end wraps past 2^64 stops the boot (boot
// services are gone) with its range named, before any row for it is written
// or merged and before it is marked; what came before it stays as converted.
TEST_F(efistub_e820_conversion, unaccepted_memory_past_the_top_stops_the_boot)
{
    for (const auto& c : unaccepted_past_top::cases) {
        SCOPED_TRACE(c.name);
        unaccepted = {};
        // RAM right below the unaccepted range: a row it would merge with.
        final_map m({{EfiConventionalMemory, 0x100000, 16, 0},
                     {EfiConventionalMemory, c.start - MiB, 256, 0},
                     {EfiUnacceptedMemoryType, c.start, c.pages, 0},
                     {EfiConventionalMemory, 0x200000, 16, 0}});
        efi_status_t status = EFI_LOAD_ERROR;
        // Runs the conversion and yields the stop message, or nothing if it returned normally.
        const std::optional<std::string> stop =
            fatal_stop_of([&] { status = convert_memory_map_to_e820(m.bp(), nullptr, 0); });
        const boot_e820_entry* rows = m.bp()->e820_table;
        // A case without a refusal is a range that still fits. It must convert, merge with the RAM
        // below it and be marked in full.
        if (!c.refusal) {
            EXPECT_FALSE(stop.has_value());
            EXPECT_EQ(status, EFI_SUCCESS);
            expect_rows(m.rows(),
                        {{0x100000, 0x10000, E820_TYPE_RAM},
                         {c.start - MiB, MiB + c.pages * 4096, E820_TYPE_RAM},
                         {0x200000, 0x10000, E820_TYPE_RAM}});
            EXPECT_EQ(unaccepted.marked,
                      (std::vector<std::pair<uint64_t, uint64_t>>{{c.start, c.start + c.pages * 4096}}));
            continue;
        }
        EXPECT_EQ(stop, c.refusal);
        // The two rows before it as written, the RAM row below it not grown,
        // nothing after it, nothing marked.
        EXPECT_EQ(rows[0].addr, 0x100000u);
        EXPECT_EQ(rows[0].size, 0x10000u);
        EXPECT_EQ(rows[1].addr, c.start - MiB);
        EXPECT_EQ(rows[1].size, MiB);
        EXPECT_EQ(rows[1].type, (uint32_t)E820_TYPE_RAM);
        // The page starts out zeroed, so zeros here show that no third row was begun.
        EXPECT_EQ(rows[2].size, 0u);
        EXPECT_EQ(rows[2].type, 0u);
        EXPECT_TRUE(unaccepted.marked.empty());
        // The entry count is still 0 although two rows are in the table, so it is not kept up to
        // date row by row.
        EXPECT_EQ(m.bp()->e820_entries, 0);
    }
}

// One-page ranges two pages apart leave a hole after each, so n descriptors give exactly n rows.
std::vector<desc> unmergeable(size_t n, uint64_t base = 0x100000)
{
    std::vector<desc> map;
    for (size_t i = 0; i < n; i++)
        map.push_back({EfiConventionalMemory, base + i * 0x2000, 1, 0});
    return map;
}


TEST_F(efistub_e820_conversion, rows_beyond_the_page_go_to_the_extension_at_the_chain_end)
{
    final_map m(unmergeable(200), 40);
    // An option-ROM node and a properties node are there already.
    std::vector<uint8_t> nodes(64, 0);
    // Two 32-byte slots, each with a 16-byte header and room to spare. The buffer is zeroed, so
    // properties starts as the end of the chain.
    setup_data* rom = reinterpret_cast<setup_data*>(nodes.data());
    setup_data* properties = reinterpret_cast<setup_data*>(nodes.data() + 32);
    rom->type = SETUP_DATA_PCI_ROM;
    rom->next = (uint64_t)(uintptr_t)properties;
    properties->type = SETUP_DATA_APPLE_PROPERTIES;
    m.bp()->hdr.setup_data = (uint64_t)(uintptr_t)rom;
    // The size exit_boot computes for 200 descriptors: 1616 bytes, with room for 80 rows.
    uint32_t size = (200 - 120) * 20 + 16;
    // Filled with 0xee so that the checks on next, type and len pass only if the conversion wrote
    // those fields.
    std::vector<uint8_t> ext(size, 0xee);
    setup_data* node = reinterpret_cast<setup_data*>(ext.data());

    ASSERT_EQ(convert_memory_map_to_e820(m.bp(), node, size), EFI_SUCCESS);
    EXPECT_EQ(m.bp()->e820_entries, 128);
    EXPECT_EQ(properties->next, (uint64_t)(uintptr_t)node);
    EXPECT_EQ(node->next, 0u);
    EXPECT_EQ(node->type, (uint32_t)SETUP_DATA_E820_EXTENSION);
    // len covers the rows in use and not the capacity: 200 - 128 = 72 rows of 20 bytes.
    EXPECT_EQ(node->len, 1440u);
    std::vector<row> want;
    for (size_t i = 0; i < 200; i++)
        want.push_back({0x100000 + i * 0x2000, 0x1000, E820_TYPE_RAM});
    expect_rows(m.rows(), want);
}

// The main sequence refuses a chain that loops before it appends anything;
// met anyway, the append ends instead of walking it for ever, and leaves the
// chain as it was.
TEST(efistub_append_setup_data, ends_over_a_chain_that_loops)
{
    for (const setup_data_loop& l : SETUP_DATA_LOOPS) {
        SCOPED_TRACE(l.name);
        BootPage page;
        // Two 64-bit words make one 16-byte node header. The extra pair at the end is the node to
        // be appended.
        std::vector<uint64_t> words(2 * (SETUP_DATA_LOOP_NODES + 1));
        std::vector<uint64_t> at;
        for (int i = 0; i < SETUP_DATA_LOOP_NODES; i++)
            at.push_back((uint64_t)(uintptr_t)&words[2 * i]);
        link_setup_data(&page.bp->hdr.setup_data, at, l.back_to,
                        [](uint64_t pa) { return (setup_data*)(uintptr_t)pa; });
        const std::vector<uint64_t> before = words;
        setup_data* node = (setup_data*)&words[2 * SETUP_DATA_LOOP_NODES];
        append_setup_data(page.bp, node);
        // The comparison covers the new node as well as the loop, so neither may have been written
        // to.
        EXPECT_EQ(words, before);
    }
}

TEST_F(efistub_e820_conversion, rows_that_fit_leave_the_chain_alone)
{
    // 200 descriptors, merged into 100 rows: the extension stays unlinked.
    std::vector<desc> map;
    // Each round adds two touching pages of RAM types that merge, then leaves one page free, so
    // 200 descriptors become 100 rows of 0x2000 bytes.
    for (size_t i = 0; i < 100; i++) {
        map.push_back({EfiConventionalMemory, 0x100000 + i * 0x3000, 1, 0});
        map.push_back({EfiBootServicesCode, 0x101000 + i * 0x3000, 1, 0});
    }
    final_map m(map);
    uint32_t size = (200 - 120) * 20 + 16;
    std::vector<uint8_t> ext(size, 0xee);
    ASSERT_EQ(convert_memory_map_to_e820(m.bp(), (setup_data*)ext.data(), size), EFI_SUCCESS);
    EXPECT_EQ(m.bp()->e820_entries, 100);
    EXPECT_EQ(m.bp()->hdr.setup_data, 0u);
    // The first byte still has its fill value, so the unused node was not even given a header.
    EXPECT_EQ(ext[0], 0xee);
}

TEST_F(efistub_e820_conversion, running_out_of_rows_keeps_what_fits)
{
    // No extension: the first 128 rows stay, the boot can go on.
    final_map bare(unmergeable(140));
    // The error reports that rows were dropped, but the count and the 128 rows in the page are
    // valid all the same.
    EXPECT_EQ(convert_memory_map_to_e820(bare.bp(), nullptr, 0), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(bare.bp()->e820_entries, 128);
    EXPECT_EQ(bare.bp()->hdr.setup_data, 0u);
    std::vector<row> want;
    for (size_t i = 0; i < 128; i++)
        want.push_back({0x100000 + i * 0x2000, 0x1000, E820_TYPE_RAM});
    expect_rows(bare.rows(), want);

    // An extension sized for a smaller map: filled as far as it holds, linked.
    final_map grown(unmergeable(140));
    // Room for 5 rows, while 12 of the 140 do not fit in the page. The last 7 are lost.
    uint32_t size = 5 * 20 + 16;
    // The 64 bytes behind the stated size are real memory with a known fill, so a write past the
    // end is noticed.
    std::vector<uint8_t> ext(size + 64, 0xee);
    setup_data* node = reinterpret_cast<setup_data*>(ext.data());
    EXPECT_EQ(convert_memory_map_to_e820(grown.bp(), node, size), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(grown.bp()->e820_entries, 128);
    EXPECT_EQ(grown.bp()->hdr.setup_data, (uint64_t)(uintptr_t)node);
    EXPECT_EQ(node->len, 100u);
    // want already holds the first 128 rows from the case above. Rows 128 to 132 are the five that
    // fit in the extension.
    for (size_t i = 128; i < 133; i++)
        want.push_back({0x100000 + i * 0x2000, 0x1000, E820_TYPE_RAM});
    expect_rows(grown.rows(), want);
    EXPECT_EQ(ext[size], 0xee); // nothing written past it
}

TEST_F(efistub_e820_conversion, descriptor_stride_comes_from_the_firmware)
{
    // A descriptor is 40 bytes and firmware may use a larger stride. Stepping by a fixed size
    // would read the second descriptor from the wrong place for the other strides.
    for (uint32_t stride : {40u, 48u, 64u}) {
        final_map m({{EfiConventionalMemory, 0x100000, 1, 0}, {EfiACPIMemoryNVS, 0x200000, 2, 0}},
                    stride);
        ASSERT_EQ(convert_memory_map_to_e820(m.bp(), nullptr, 0), EFI_SUCCESS);
        expect_rows(m.rows(),
                    {{0x100000, 0x1000, E820_TYPE_RAM}, {0x200000, 0x2000, E820_TYPE_NVS}});
    }
    // A stride shorter than a descriptor describes nothing readable.
    final_map broken({{EfiConventionalMemory, 0x100000, 1, 0}}, 48);
    // A stride of 0 can neither divide the map size nor advance through the map. The expected
    // result is success with no rows.
    broken.bp()->efi_info.efi_memdesc_size = 0;
    ASSERT_EQ(convert_memory_map_to_e820(broken.bp(), nullptr, 0), EFI_SUCCESS);
    EXPECT_EQ(broken.bp()->e820_entries, 0);
}

} // namespace

namespace {

// The fake's own invariant, which every case above relies on: after a
// successful ExitBootServices any firmware call is a violation.
TEST_P(efistub_exit_boot, fake_flags_any_call_after_the_exit)
{
    e820_extension ext;
    ASSERT_EQ(leave(&ext), EFI_SUCCESS);
    // The list must be empty before the deliberate call, so that the single entry found afterwards
    // can only come from bs_stall.
    EXPECT_TRUE(fw().take_violations().empty());
    run([&] { bs_stall(1); });
    std::vector<std::string> v = fw().take_violations();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NE(v[0].find("after ExitBootServices"), std::string::npos) << v[0];
}

} // namespace
