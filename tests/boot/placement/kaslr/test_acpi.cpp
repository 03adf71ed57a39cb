// The ACPI root pointer (preset, UEFI configuration tables, BIOS areas) and
// the SRAT's non-hot-pluggable memory, over crafted tables.
#include <gtest/gtest.h>

#include <string.h>

#include "boot/placement/acpi.h"
#include "boot/placement/kaslr.h"
#include "tests/boot/placement/kaslr/fixture.h"

namespace {

// The first MiB as the BIOS leaves it, plus slack for a read at the window's end.
constexpr uint64_t LOW_SIZE = 0x100000 + 64;

class KaslrAcpi : public ::testing::Test {
protected:
    void SetUp() override
    {
        low = phys.add(0, LOW_SIZE);
        phys.install();
    }
    void TearDown() override { FakePhys::uninstall(); }
    void set_ebda_segment(uint16_t seg) { memcpy(low + 0x40e, &seg, 2); }
    void put_low(uint64_t pa, const bytes& b) { memcpy(low + pa, b.data(), b.size()); }
    PlacementCase pc;
    placement_state& ps = pc.st;
    BootPage page;
    FakePhys phys;
    uint8_t* low;
};

TEST_F(KaslrAcpi, PresetAddressIsReturnedWithoutReadingAnything)
{
    page.bp->acpi_rsdp_addr = 0x12345678;
    memcpy(&page.bp->efi_info.efi_loader_signature, "EL64", 4);  // no system table: would stop
    phys.log_reads = true;
    EXPECT_EQ(locate_rsdp(), 0x12345678u);
    EXPECT_TRUE(phys.reads.empty());
}

TEST_F(KaslrAcpi, ScanAcceptsOnlyValidRootPointers)
{
    struct {
        const char* name;
        bytes rsdp;
        bool found;
    } cases[] = {
        {"revision 0, good sum", make_rsdp(0, 0x1000, 0), true},
        {"revision 1, good sum, bad extended sum", make_rsdp(1, 0x1000, 0, true, false), true},
        {"revision 2, both sums good", make_rsdp(2, 0x1000, 0x2000), true},
        {"revision 2, bad extended sum", make_rsdp(2, 0x1000, 0x2000, true, false), false},
        {"bad 20-byte sum", make_rsdp(0, 0x1000, 0, false), false},
        {"bad signature", [] { bytes b = make_rsdp(0, 0x1000, 0); b[7] = 'x'; b[8] -= 'x' - ' '; return b; }(),
         false},
    };
    for (auto& c : cases) {
        memset(low + 0xe0000, 0, 0x20000);
        put_low(0xe0040, c.rsdp);
        EXPECT_EQ(scan_for_rsdp(0xe0000, 0x20000), c.found ? 0xe0040u : 0u) << c.name;
    }
}

TEST_F(KaslrAcpi, ScanStepsSixteenBytesOverTheWholeWindow)
{
    bytes rsdp = make_rsdp(2, 0x1000, 0x2000);
    for (uint64_t at = 0xe0000; at < 0x100000; at += 0x10 * 97) {
        memset(low + 0xe0000, 0, 0x20000 + 36);
        put_low(at, rsdp);
        ASSERT_EQ(scan_for_rsdp(0xe0000, 0x20000), at);
    }
    // The last step of the window, read 36 bytes past its start.
    memset(low + 0xe0000, 0, 0x20000 + 36);
    put_low(0xffff0, rsdp);
    EXPECT_EQ(scan_for_rsdp(0xe0000, 0x20000), 0xffff0u);
    // Off the 16-byte grid: not found.
    memset(low + 0xe0000, 0, 0x20000 + 36);
    put_low(0xe0008, rsdp);
    EXPECT_EQ(scan_for_rsdp(0xe0000, 0x20000), 0u);
    // The first of two wins.
    put_low(0xe0100, rsdp);
    put_low(0xe0200, make_rsdp(0, 1, 0));
    EXPECT_EQ(scan_for_rsdp(0xe0000, 0x20000), 0xe0100u);
}

TEST_F(KaslrAcpi, LegacyScanOrder)
{
    bytes rsdp = make_rsdp(0, 0x1000, 0);
    // EBDA at 0x9fc00 holds one, the ROM window another: the EBDA wins.
    set_ebda_segment(0x9fc0);
    put_low(0x9fc00 + 0x30, rsdp);
    put_low(0xf5a50, rsdp);
    EXPECT_EQ(locate_rsdp(), 0x9fc30u);
    // Only the first KiB of the EBDA is searched.
    memset(low + 0x9fc30, 0, 36);
    put_low(0x9fc00 + 0x400, rsdp);
    EXPECT_EQ(locate_rsdp(), 0xf5a50u);
    // A segment of 0x40 (address 0x400) or less means no EBDA.
    memset(low + 0x9fc00, 0, 0x1000);
    set_ebda_segment(0x40);
    put_low(0x400, rsdp);
    EXPECT_EQ(locate_rsdp(), 0xf5a50u);
    set_ebda_segment(0x41);
    put_low(0x410, rsdp);
    EXPECT_EQ(locate_rsdp(), 0x410u);
    // Nothing anywhere.
    memset(low, 0, LOW_SIZE);
    EXPECT_EQ(locate_rsdp(), 0u);
}

// A 64-bit or 32-bit system table at 0x7f000000 with its configuration rows.
struct EfiTables {
    FakePhys& phys;
    boot_params* bp;
    bool native64;
    void install(const std::vector<std::pair<const uint8_t*, uint64_t>>& rows)
    {
        uint32_t row = native64 ? 24 : 20;
        uint64_t systab = 0x7f000000, tables = 0x7f100000;
        uint8_t* st = phys.add(systab, 0x80);
        uint8_t* ct = phys.add(tables, rows.size() * row + 1);
        if (native64) {
            uint64_t n = rows.size();
            memcpy(st + 0x68, &n, 8);
            memcpy(st + 0x70, &tables, 8);
        } else {
            uint32_t n = (uint32_t)rows.size(), t = (uint32_t)tables;
            memcpy(st + 0x40, &n, 4);
            memcpy(st + 0x44, &t, 4);
        }
        for (size_t i = 0; i < rows.size(); i++) {
            memcpy(ct + i * row, rows[i].first, 16);
            memcpy(ct + i * row + 16, &rows[i].second, native64 ? 8 : 4);
        }
        memcpy(&bp->efi_info.efi_loader_signature, native64 ? "EL64" : "EL32", 4);
        bp->efi_info.efi_systab = (uint32_t)systab;
    }
};

const uint8_t OTHER_GUID[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST_F(KaslrAcpi, UefiTablesPreferAcpi20)
{
    for (bool native64 : {true, false}) {
        EfiTables t{phys, page.bp, native64};
        t.install({{OTHER_GUID, 0x11}, {ACPI_10_TABLE_GUID, 0x1010}, {ACPI_20_TABLE_GUID, 0x2020}});
        EXPECT_EQ(locate_rsdp(), 0x2020u) << native64;
        t.install({{ACPI_10_TABLE_GUID, 0x1010}, {OTHER_GUID, 0x11}});
        EXPECT_EQ(locate_rsdp(), 0x1010u) << native64;
        // Neither: the BIOS areas after all.
        t.install({{OTHER_GUID, 0x11}});
        put_low(0xe1000, make_rsdp(0, 0x1000, 0));
        EXPECT_EQ(locate_rsdp(), 0xe1000u) << native64;
        memset(low + 0xe1000, 0, 36);
    }
}

TEST_F(KaslrAcpi, UefiWithoutTablesStops)
{
    memcpy(&page.bp->efi_info.efi_loader_signature, "EL64", 4);
    EXPECT_EQ(fatal_stop_of([] { locate_rsdp(); }), "EFI support advertised, but unable to locate system table.");
    EfiTables t{phys, page.bp, true};
    t.install({});
    uint64_t zero = 0;
    memcpy(phys.host(0x7f000000 + 0x70), &zero, 8);  // no configuration-table array
    EXPECT_EQ(fatal_stop_of([] { locate_rsdp(); }), "EFI config table not found.");
}

class KaslrSrat : public KaslrAcpi {
protected:
    int count(const char* cmdline = nullptr)
    {
        if (cmdline)
            page.set_cmdline(cmdline);
        return count_fixed_memory_ranges(ps);
    }
    static constexpr uint64_t RSDP = 0x10000000;
};

TEST_F(KaslrSrat, CollectsFixedMemoryAffinities)
{
    bytes other = {3, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // another type, stepped over
    put_srat(phys, RSDP,
             {mem_affinity(0, 0xa0000, 0), other, mem_affinity(0x100000, GiB, 1),
              mem_affinity(2 * GiB, GiB, 2 | 1), mem_affinity(5 * GiB, 0, 0), mem_affinity(6 * GiB, GiB, 4)});
    page.bp->acpi_rsdp_addr = RSDP;
    ASSERT_EQ(count(), 3);
    EXPECT_EQ(ps.fixed_ranges[0].start, 0u);
    EXPECT_EQ(ps.fixed_ranges[0].size, 0xa0000u);
    EXPECT_EQ(ps.fixed_ranges[1].start, 0x100000u);
    EXPECT_EQ(ps.fixed_ranges[2].start, 6 * GiB);
}

TEST_F(KaslrSrat, WithoutRootPointerNothing)
{
    put_srat(phys, RSDP, {mem_affinity(0, GiB, 0)});
    EXPECT_EQ(count(), 0);
}

TEST_F(KaslrSrat, AcpiOptions)
{
    put_srat(phys, RSDP, {mem_affinity(0, GiB, 0)});
    // An RSDT with no SRAT, next to the XSDT that has one.
    put_bytes(phys, RSDP + 0x200, make_table("RSDT", root_body({RSDP + 0x300}, 4)));
    put_bytes(phys, RSDP + 0x300, make_table("FACP", {}));
    put_bytes(phys, RSDP, make_rsdp(2, (uint32_t)(RSDP + 0x200), RSDP + 0x100));
    page.bp->acpi_rsdp_addr = RSDP;
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(count("acpi=rsdt"), 0);
    EXPECT_EQ(count("acpi=rsdtx"), 1);
    phys.log_reads = true;
    EXPECT_EQ(count("acpi=off"), 0);
    EXPECT_TRUE(phys.reads.empty());
    phys.log_reads = false;
    EXPECT_EQ(count("acpi=of"), 1);

    // "acpi_rsdp" (hexadecimal) names the pointer for this purpose only.
    page.bp->acpi_rsdp_addr = 0;
    EXPECT_EQ(count("acpi_rsdp=10000000"), 1);
    EXPECT_EQ(count("acpi_rsdp=0x10000000"), 1);
    EXPECT_EQ(count("acpi_rsdp=+10000000"), 1);
    EXPECT_EQ(count("acpi_rsdp=zz"), 0);
    EXPECT_EQ(count("acpi_rsdp=0"), 0);
    page.bp->acpi_rsdp_addr = RSDP;
    EXPECT_EQ(count("acpi_rsdp=zz"), 1);
    EXPECT_EQ(count("acpi_rsdp=0"), 1);
    EXPECT_EQ(page.bp->acpi_rsdp_addr, RSDP);
}

TEST_F(KaslrSrat, RootTableChoice)
{
    put_bytes(phys, RSDP + 0x1000, make_table("SRAT", srat_body({mem_affinity(0, GiB, 0)})));
    put_bytes(phys, RSDP + 0x100, make_table("XSDT", root_body({0, RSDP + 0x800, RSDP + 0x1000}, 8)));
    put_bytes(phys, RSDP + 0x800, make_table("APIC", {}));
    put_bytes(phys, RSDP + 0x200, make_table("RSDT", root_body({RSDP + 0x1000}, 4)));
    page.bp->acpi_rsdp_addr = RSDP;
    struct {
        uint8_t revision;
        uint32_t rsdt;
        uint64_t xsdt;
        int expect;
    } cases[] = {
        {2, 0, RSDP + 0x100, 1},            // XSDT, zero and other entries skipped
        {1, 0, RSDP + 0x100, 0},            // revision 1: RSDT, which is 0
        {1, RSDP + 0x200, RSDP + 0x100, 1}, // revision 1: RSDT
        {2, RSDP + 0x200, 0, 1},            // no XSDT: RSDT
        {0, 0, 0, 0},                       // no root at all
    };
    for (auto& c : cases) {
        put_bytes(phys, RSDP, make_rsdp(c.revision, c.rsdt, c.xsdt));
        EXPECT_EQ(count(), c.expect) << (int)c.revision << " " << c.rsdt << " " << c.xsdt;
    }
}

TEST_F(KaslrSrat, RootTooShort)
{
    put_bytes(phys, RSDP, make_rsdp(2, 0, RSDP + 0x100));
    put_bytes(phys, RSDP + 0x1000, make_table("SRAT", srat_body({mem_affinity(0, GiB, 0)})));
    bytes xsdt = make_table("XSDT", root_body({RSDP + 0x1000}, 8));
    xsdt[4] = 36 + 7;  // one byte short of an entry
    put_bytes(phys, RSDP + 0x100, xsdt);
    page.bp->acpi_rsdp_addr = RSDP;
    EXPECT_EQ(count(), 0);
    xsdt[4] = 36 + 8;
    put_bytes(phys, RSDP + 0x100, xsdt);
    EXPECT_EQ(count(), 1);
}

TEST_F(KaslrSrat, MalformedSubtablesGiveUp)
{
    page.bp->acpi_rsdp_addr = RSDP;
    // A zero-length subtable.
    bytes zero = {1, 0};
    put_srat(phys, RSDP, {mem_affinity(0, GiB, 0), zero, mem_affinity(2 * GiB, GiB, 0)});
    EXPECT_EQ(count(), 0);
    // A memory affinity shorter than its layout is not read past its length.
    put_srat(phys, RSDP, {mem_affinity(0, GiB, 0), mem_affinity(2 * GiB, GiB, 0, 24)});
    EXPECT_EQ(count(), 0);
    // One that runs past the table's end (the table's buffer ends there too,
    // so a read beyond it would abort this test).
    bytes cut = mem_affinity(2 * GiB, GiB, 0);
    cut.resize(30);
    put_srat(phys, RSDP, {mem_affinity(0, GiB, 0), cut});
    EXPECT_EQ(count(), 0);
    // A longer one is fine; other types may be short.
    put_srat(phys, RSDP, {mem_affinity(0, GiB, 0, 48), bytes{0, 2}, mem_affinity(2 * GiB, GiB, 0)});
    EXPECT_EQ(count(), 2);
    // A trailing fragment shorter than a subtable header is not read.
    put_srat(phys, RSDP, {mem_affinity(0, GiB, 0), bytes{1}});
    EXPECT_EQ(count(), 1);
}

TEST_F(KaslrSrat, GivesUpAt2048Ranges)
{
    page.bp->acpi_rsdp_addr = RSDP;
    std::vector<bytes> subs;
    for (int i = 0; i < 2047; i++)
        subs.push_back(mem_affinity((uint64_t)i * GiB, GiB, 0));
    subs.push_back(mem_affinity(0, GiB, 2));  // hot-pluggable: not counted
    put_srat(phys, RSDP, subs);
    EXPECT_EQ(count(), 2047);
    subs.push_back(mem_affinity(3000 * GiB, GiB, 0));
    put_srat(phys, RSDP, subs);
    EXPECT_EQ(count(), 0);
}

}  // namespace
