// The unaccepted-memory table on the UEFI road, against the fake firmware in
// both layouts: taking over the firmware's table, building one from the
// memory map, the failure paths, and a randomized whole road (build, mark,
// accept) against a shadow model.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "boot/coco/bitmap.h"
#include "boot/coco/tdx.h"
#include "boot/coco/unaccepted_efi.h"
#include "standins/cpu_fake/cpu_fake.h"
#include "standins/tdxmodule/tdxmodule.h"
#include "tests/boot/coco/shadow_memory.h"
#include "tests/boot/coco/tdx_cpuid.h"
#include "tests/boot/efistub/fixture.h"
#include "tests/support/unaccepted_past_top.h"

extern "C" uint64_t read_sev_status() { return 0; }
extern "C" bool snp_active() { return false; }
extern "C" void snp_accept_range(uint64_t, uint64_t) { ADD_FAILURE() << "no SEV-SNP here"; }

namespace {

constexpr uint64_t KiB4 = 0x1000, MiB = 0x100000, MiB2 = 0x200000, GiB = 0x40000000;
constexpr uint32_t DESC_SIZE = 48;  // what real firmware reports

struct desc {
    uint32_t type;
    uint64_t start, end;
    uint64_t pages = 0;  // instead of (end - start) / 4 KiB when not 0
};

// A memory-map snapshot as the stub's exit takes it.
std::vector<uint8_t> memory_map(const std::vector<desc>& descs)
{
    std::vector<uint8_t> buf(sizeof(boot_memory_map) + descs.size() * DESC_SIZE, 0xee);
    auto* m = reinterpret_cast<boot_memory_map*>(buf.data());
    m->map_size = descs.size() * DESC_SIZE;
    m->desc_size = DESC_SIZE;
    m->desc_ver = EFI_MEMORY_DESCRIPTOR_VERSION;
    m->map_key = 1;
    m->buff_size = m->map_size;
    for (size_t i = 0; i < descs.size(); i++) {
        EFI_MEMORY_DESCRIPTOR d = {};
        d.Type = descs[i].type;
        d.PhysicalStart = descs[i].start;
        d.NumberOfPages = descs[i].pages ? descs[i].pages : (descs[i].end - descs[i].start) / KiB4;
        memcpy(m->map + i * DESC_SIZE, &d, sizeof d);
    }
    return buf;
}

class unaccepted_efi : public stub_test {
protected:
    void SetUp() override
    {
        stub_test::SetUp();
        unaccepted_table = nullptr;
        uefi_sev_status = 0;
        tdx_probed = tdx_detected = 0;
        cpu_fake_reset();
        tdxmodule::reset();
    }
    void TearDown() override
    {
        unaccepted_table = nullptr;
        stub_test::TearDown();
    }
    efi_status_t build(const std::vector<desc>& descs, uint64_t nr_desc)
    {
        std::vector<uint8_t> map = memory_map(descs);
        efi_status_t status = 0;
        run([&] { status = build_unaccepted_table(nr_desc, reinterpret_cast<boot_memory_map*>(map.data())); });
        return status;
    }
    efi_status_t build(const std::vector<desc>& descs) { return build(descs, descs.size()); }
    // A table the firmware installed itself, holding 8 bitmap bytes whatever
    // size it claims.
    uint64_t firmware_table(uint32_t version, uint32_t unit, uint64_t base = 0, uint64_t size = 8)
    {
        uint64_t a = fw().alloc_firmware(24 + 8, EfiACPIReclaimMemory);
        auto* t = fw().at<efi_unaccepted_memory>(a);
        *t = {version, unit, base, size};
        fw().install_table(UNACCEPTED_TABLE_EFI_GUID, a);
        return a;
    }
};
STUB_TEST_LAYOUTS(unaccepted_efi);

const char bad_version[] = "EFI stub: ERROR: Unknown version of unaccepted memory table\r\n";

TEST_P(unaccepted_efi, TheFirmwaresTableIsTakenOverOrRefused)
{
    struct {
        const char* name;
        uint32_t version, unit;
        efi_status_t status;
        uint64_t base = 0, size = 8;
    } cases[] = {
        {"version 1", 1, 0x200000, EFI_SUCCESS},
        {"version 1, 4 KiB units", 1, 0x1000, EFI_SUCCESS},
        {"version 2", 2, 0x200000, EFI_UNSUPPORTED},
        {"unit size 0", 1, 0, EFI_UNSUPPORTED},
        {"unit size 3 MiB", 1, 3 * MiB, EFI_UNSUPPORTED},
        // The span, 64 units of 2 MiB, ends at the top of physical memory
        // (2^52), or 2 MiB past it.
        {"span ending at 2^52", 1, 0x200000, EFI_SUCCESS, (1ull << 52) - 128 * MiB},
        {"span ending 2 MiB past 2^52", 1, 0x200000, EFI_UNSUPPORTED, (1ull << 52) - 126 * MiB},
        // 2^63 bytes in 1-byte units: more units than a signed count holds.
        {"1-byte units over 2^63 bytes", 1, 1, EFI_UNSUPPORTED, 0, 1ull << 60},
    };
    for (auto& c : cases) {
        restart();
        unaccepted_table = nullptr;
        uint64_t fw_table = firmware_table(c.version, c.unit, c.base, c.size);
        EXPECT_EQ(build({{EfiUnacceptedMemoryType, GiB, 2 * GiB}}), c.status) << c.name;
        bool ok = c.status == EFI_SUCCESS;
        EXPECT_EQ((uint64_t)(uintptr_t)unaccepted_table, ok ? fw_table : 0) << c.name;
        EXPECT_EQ(fw().console_text(), ok ? "" : bad_version) << c.name;
        EXPECT_EQ(fw().count("AllocatePool"), 0u) << c.name;
        EXPECT_EQ(fw().count("InstallConfigurationTable"), 0u) << c.name;
    }
}

TEST_P(unaccepted_efi, TheTableIsBuiltFromTheUnacceptedDescriptors)
{
    struct {
        const char* name;
        std::vector<desc> descs;
        uint32_t nr_desc;  // 0: all of them
        uint64_t base, size, pool;  // size 0: no table
    } cases[] = {
        {"1 GiB to 9 GiB",
         {{EfiConventionalMemory, 0, GiB}, {EfiUnacceptedMemoryType, 6 * GiB, 9 * GiB},
          {EfiReservedMemoryType, 5 * GiB, 6 * GiB}, {EfiUnacceptedMemoryType, GiB, 5 * GiB}},
         0, GiB, 512, 536},
        // Two units need one byte; the pool still holds a whole word.
        {"unaligned edges", {{EfiUnacceptedMemoryType, 3 * MiB + KiB4, 5 * MiB}}, 0, 2 * MiB, 1, 32},
        {"one unit", {{EfiUnacceptedMemoryType, 4 * MiB, 4 * MiB + KiB4}}, 0, 4 * MiB, 1, 32},
        {"none unaccepted", {{EfiConventionalMemory, 0, GiB}, {EfiLoaderData, GiB, 2 * GiB}}, 0, 0, 0, 0},
        {"no descriptors", {}, 0, 0, 0, 0},
        // Only the first nr_desc descriptors count.
        {"beyond the count", {{EfiConventionalMemory, 0, GiB}, {EfiUnacceptedMemoryType, GiB, 2 * GiB}}, 1,
         0, 0, 0},
    };
    for (auto& c : cases) {
        restart();
        unaccepted_table = nullptr;
        uint64_t n = c.nr_desc ? c.nr_desc : c.descs.size();
        ASSERT_EQ(build(c.descs, n), EFI_SUCCESS) << c.name;
        EXPECT_EQ(fw().console_text(), "") << c.name;
        if (c.size == 0) {
            EXPECT_EQ(unaccepted_table, nullptr) << c.name;
            EXPECT_EQ(fw().count("AllocatePool"), 0u) << c.name;
            continue;
        }
        ASSERT_NE(unaccepted_table, nullptr) << c.name;
        uint64_t addr = (uint64_t)(uintptr_t)unaccepted_table;
        EXPECT_EQ(fw().table(UNACCEPTED_TABLE_EFI_GUID), addr) << c.name;
        const fakefw::allocation& a = fw().allocations().back();
        EXPECT_EQ(a.addr, addr);
        EXPECT_TRUE(a.pool);
        EXPECT_EQ(a.type, (uint32_t)EfiACPIReclaimMemory) << c.name;
        EXPECT_EQ(a.size, c.pool) << c.name;
        EXPECT_EQ(unaccepted_table->version, 1u);
        EXPECT_EQ(unaccepted_table->unit_size, 0x200000u);
        EXPECT_EQ(unaccepted_table->phys_base, c.base) << c.name;
        EXPECT_EQ(unaccepted_table->size, c.size) << c.name;
        std::vector<uint8_t> zero(c.pool - 24, 0);
        EXPECT_EQ(fw().bytes(addr + 24, c.pool - 24), zero) << c.name;
    }
}

TEST_P(unaccepted_efi, FailuresGiveTheFirmwaresStatusAndLeaveNoTable)
{
    struct {
        const char* service;
        const char* message;
    } cases[] = {
        {"AllocatePool", "EFI stub: ERROR: Failed to allocate unaccepted memory config table\r\n"},
        {"InstallConfigurationTable", "EFI stub: ERROR: Failed to install unaccepted memory config table!\r\n"},
    };
    for (auto& c : cases) {
        restart();
        unaccepted_table = nullptr;
        fw().fail(c.service, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(build({{EfiUnacceptedMemoryType, GiB, 2 * GiB}}), EFI_OUT_OF_RESOURCES) << c.service;
        EXPECT_EQ(fw().console_text(), c.message);
        EXPECT_EQ(unaccepted_table, nullptr);
        EXPECT_EQ(fw().table(UNACCEPTED_TABLE_EFI_GUID), 0u);
        bool installing = strcmp(c.service, "InstallConfigurationTable") == 0;
        // The pool goes back when the table could not be installed (the
        // fake's leak check at restart() would catch it otherwise).
        EXPECT_EQ(fw().count("FreePool"), installing ? 1u : 0u);
    }
}

// Unaccepted memory reaching into the last unit below 2^64: the bitmap spans
// up to 2^64 (2^40 bytes from 0), which no pool holds, so the allocation is
// refused (mixed mode: the 32-bit size cannot state it) and the exit fails.
TEST_P(unaccepted_efi, ASpanUpToTheTopIsCountedWhole)
{
    const struct {
        const char* name;
        uint64_t lowest;
    } cases[] = {
        {"from 0: the whole address space", 0},
        {"from 2 MiB", 2 * MiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        unaccepted_table = nullptr;
        EXPECT_EQ(build({{EfiUnacceptedMemoryType, c.lowest, c.lowest + 2 * MiB},
                         {EfiUnacceptedMemoryType, 0 - 2 * MiB, 0 - KiB4}}),
                  EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(fw().console_text(),
                  "EFI stub: ERROR: Failed to allocate unaccepted memory config table\r\n");
        EXPECT_EQ(unaccepted_table, nullptr);
        EXPECT_EQ(fw().table(UNACCEPTED_TABLE_EFI_GUID), 0u);
        // Natively the firmware was asked for the whole bitmap, 2^40 bytes
        // or a unit less, and refused it.
        if (GetParam() == fakefw::layout::native64) {
            ASSERT_EQ(fw().count("AllocatePool"), 1u);
            uint64_t units = (1ull << 43) - c.lowest / (2 * MiB);  // 2^64 / 2 MiB in all
            EXPECT_EQ(fw().calls("AllocatePool")[0].args[1], 24 + (units + 63) / 64 * 8);
        } else {
            EXPECT_EQ(fw().count("AllocatePool"), 0u);
        }
    }
}

// An unaccepted descriptor whose end wraps past 2^64 is refused while the
// firmware can still be told, whether the firmware installed a table or one
// would be built: EFI_INVALID_PARAMETER, the range named, no table taken
// over, nothing allocated or installed.
TEST_P(unaccepted_efi, RangesPastTheTopAreRefusedOnBothPaths)
{
    for (bool firmware_has_table : {false, true}) {
        for (const auto& c : unaccepted_past_top::cases) {
            SCOPED_TRACE(std::string(c.name) + (firmware_has_table ? ", firmware's table" : ", built"));
            restart();
            unaccepted_table = nullptr;
            uint64_t fw_table = firmware_has_table ? firmware_table(1, 0x200000) : 0;
            // A good unaccepted descriptor before it and one after it.
            efi_status_t status = build({{EfiUnacceptedMemoryType, 0 - 8 * MiB, 0 - 6 * MiB},
                                         {EfiUnacceptedMemoryType, c.start, 0, c.pages},
                                         {EfiUnacceptedMemoryType, 0 - 16 * MiB, 0 - 12 * MiB}});
            if (!c.refusal) {
                EXPECT_EQ(status, EFI_SUCCESS);
                EXPECT_EQ(fw().console_text(), "");
                ASSERT_NE(unaccepted_table, nullptr);
                if (firmware_has_table) {
                    EXPECT_EQ((uint64_t)(uintptr_t)unaccepted_table, fw_table);
                } else {
                    // The top 16 MiB: eight units, one byte.
                    EXPECT_EQ(unaccepted_table->phys_base, 0 - 16 * MiB);
                    EXPECT_EQ(unaccepted_table->size, 1u);
                }
                continue;
            }
            EXPECT_EQ(status, EFI_INVALID_PARAMETER);
            EXPECT_EQ(fw().console_text(), std::string("EFI stub: ERROR: ") + c.refusal + "\r\n");
            EXPECT_EQ(unaccepted_table, nullptr);
            EXPECT_EQ(fw().table(UNACCEPTED_TABLE_EFI_GUID), fw_table);
            EXPECT_EQ(fw().count("AllocatePool"), 0u);
            EXPECT_EQ(fw().count("InstallConfigurationTable"), 0u);
        }
    }
}

// A count of descriptors past 2^32 is scanned whole, not cut to its low 32
// bits: here 2^32 + 1, of which the second is unaccepted memory past the top
// and ends the scan with the refusal (cut to 1, only the first, a good one,
// would be scanned and a table built).
TEST_P(unaccepted_efi, ACountPastThirtyTwoBitsIsScannedWhole)
{
    EXPECT_EQ(build({{EfiUnacceptedMemoryType, GiB, 2 * GiB},
                     {EfiUnacceptedMemoryType, unaccepted_past_top::TOP_2MIB, 0, 1024}},
                    (1ull << 32) + 1),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw().console_text(), "EFI stub: ERROR: Unaccepted memory range 0xffffffffffe00000+0x400 pages "
                                   "runs past the top of memory\r\n");
    EXPECT_EQ(unaccepted_table, nullptr);
    EXPECT_EQ(fw().count("AllocatePool"), 0u);
}

// Build from a random map, mark every unaccepted descriptor of it as the
// E820 conversion does, then accept random windows as the boot-protocol road
// does: the TDX module and the table must agree with the shadow model.
TEST_P(unaccepted_efi, WholeRoadAgainstAShadowModel)
{
    std::mt19937_64 rng(GetParam() == fakefw::layout::native64 ? 64 : 32);
    for (int iter = 0; iter < 60; iter++) {
        restart();
        unaccepted_table = nullptr;
        tdx_probed = tdx_detected = 0;
        cpu_fake_reset();
        cpuid_names("IntelTDX    ");
        tdxmodule::reset();

        uint64_t top = 512 * MiB;
        shadow_memory shadow(top);
        std::vector<desc> descs;
        uint64_t at = (rng() % 8192) * KiB4;
        while (descs.size() < 12) {
            uint64_t len = (1 + rng() % (rng() % 2 ? 600 : 16000)) * KiB4;
            if (at + len > top)
                break;
            bool unaccepted = rng() % 3 != 0;
            descs.push_back({unaccepted ? (uint32_t)EfiUnacceptedMemoryType : (uint32_t)EfiConventionalMemory, at,
                             at + len});
            if (unaccepted)
                shadow.add_unaccepted(at, at + len);
            at += len + (rng() % 2 ? 0 : (rng() % 4096) * KiB4);
        }
        ASSERT_EQ(build(descs), EFI_SUCCESS);
        for (const desc& d : descs)
            if (d.type == EfiUnacceptedMemoryType)
                mark_unaccepted_range(d.start, d.end);
        ASSERT_EQ(shadow.check(unaccepted_table), "") << "after marking, iteration " << iter;
        for (int w = 0; w < 5; w++) {
            uint64_t ws = rng() % top, we = ws + rng() % (top - ws + 1);
            accept_marked_memory(ws, we);
            shadow.window_accepted(ws, we);
            ASSERT_EQ(shadow.check(unaccepted_table), "") << "after a window, iteration " << iter;
        }
        accept_marked_memory(0, top);
        shadow.window_accepted(0, top);
        ASSERT_EQ(shadow.check(unaccepted_table), "") << "after everything, iteration " << iter;
    }
}

}  // namespace
