// UEFI configuration tables through the boot parameters.
#include <gtest/gtest.h>

#include <string.h>

#include "boot/placement/fwtables.h"
#include "tests/boot/placement/kaslr/fixture.h"
#include "tests/support/setup_data_chain.h"

namespace {

// Checks how the UEFI configuration tables are found from the boot parameters, for 64-bit and
// 32-bit firmware, and how a vendor table is then looked up by its GUID. A test writes the loader
// signature and addresses into the boot page, lays out tables byte by byte in fake physical
// memory, and calls the lookup on page.bp. The fake must be installed before a lookup reads those
// addresses, and is removed after each test.
class KaslrFwTables : public ::testing::Test {
protected:
    void SetUp() override
    {
        phys.install();
    }
    void TearDown() override { FakePhys::uninstall(); }
    // Copies exactly four bytes, so a three-letter literal such as "EL6" brings its terminating
    // NUL along as the fourth.
    void sig(const char* s) { memcpy(&page.bp->efi_info.efi_loader_signature, s, 4); }
    PlacementCase pc;
    BootPage page;
    FakePhys phys;
};

TEST_F(KaslrFwTables, Kind)
{
    // The match is exact: lower case, a short signature and an unknown width all count as no EFI
    // firmware.
    struct {
        const char* sig;
        efi_firmware_kind kind;
    } cases[] = {{"EL64", EFI_FIRMWARE_64BIT}, {"EL32", EFI_FIRMWARE_32BIT}, {"el64", EFI_FIRMWARE_NONE},
                 {"EL6", EFI_FIRMWARE_NONE},   {"\0\0\0\0", EFI_FIRMWARE_NONE}, {"EL16", EFI_FIRMWARE_NONE}};
    for (auto& c : cases) {
        sig(c.sig);
        EXPECT_EQ(boot_efi_kind(page.bp), c.kind) << c.sig;
    }
}

TEST_F(KaslrFwTables, SystemTableAddress)
{
    page.bp->efi_info.efi_systab = 0x7f000000;
    // The high half supplies bit 32: 1 << 32 | 0x7f000000 = 0x17f000000.
    page.bp->efi_info.efi_systab_hi = 1;
    EXPECT_EQ(boot_efi_systab(page.bp), 0x17f000000ull);  // the signature is not looked at
}

TEST_F(KaslrFwTables, ConfigTables64WithSetupDataOverride)
{
    sig("EL64");
    page.bp->efi_info.efi_systab = 0x7f000000;
    page.bp->efi_info.efi_systab_hi = 1;
    uint8_t* st = phys.add(0x17f000000ull, 0x78);
    uint64_t n = 0x100000003ull, t = 0x5000;
    // In the 64-bit system table the number of rows is at 0x68 and the array address at 0x70, the
    // last field of the 0x78 bytes.
    memcpy(st + 0x68, &n, 8);
    memcpy(st + 0x70, &t, 8);

    uint64_t addr = 0;
    uint32_t count = 0;
    ASSERT_EQ(boot_params_config_tables(page.bp, &addr, &count), 0);
    EXPECT_EQ(addr, 0x5000u);
    EXPECT_EQ(count, 3u);  // low 32 bits

    // Chain: a PCI ROM node, an EFI node with tables 0, a second EFI node.
    auto node = [&](uint64_t pa, uint64_t next, uint32_t type, uint64_t tables) {
        // The payload starts right after the 16-byte setup_data header, hence the 16 in the
        // offsets here and below.
        uint8_t* p = phys.add(pa, 16 + sizeof(efi_setup_data));
        setup_data* sd = reinterpret_cast<setup_data*>(p);
        sd->next = next;
        sd->type = type;
        sd->len = sizeof(efi_setup_data);
        memcpy(p + 16 + offsetof(efi_setup_data, tables), &tables, 8);
    };
    // The tables value 0x1111 is a marker: it would come back as the address if the node type were
    // not checked.
    node(0x9000, 0xa000, SETUP_DATA_PCI_ROM, 0x1111);
    // Zero tables means no override, and the search must end here and not go on to 0x2222 in the
    // next node.
    node(0xa000, 0xb000, SETUP_DATA_EFI, 0);
    node(0xb000, 0, SETUP_DATA_EFI, 0x2222);
    page.bp->hdr.setup_data = 0x9000;
    ASSERT_EQ(boot_params_config_tables(page.bp, &addr, &count), 0);
    EXPECT_EQ(addr, 0x5000u);  // only the first EFI node counts
    // Patches the first EFI node in place with little-endian 0x3333, so the same chain now
    // overrides the array address.
    memcpy(phys.host(0xa000 + 16 + offsetof(efi_setup_data, tables)), "\x33\x33\0\0\0\0\0\0", 8);
    ASSERT_EQ(boot_params_config_tables(page.bp, &addr, &count), 0);
    EXPECT_EQ(addr, 0x3333u);
}

// Over a chain that comes back on itself the lookup ends once every node was
// seen (the SEV blob lookup makes it before anything can print): with no EFI
// node the system table's array is used, an EFI node last in the chain still
// counts.
TEST_F(KaslrFwTables, ConfigTables64OverASetupDataLoop)
{
    sig("EL64");
    page.bp->efi_info.efi_systab = 0x7f000000;
    uint8_t* st = phys.add(0x7f000000, 0x78);
    uint64_t t = 0x5000;
    memcpy(st + 0x70, &t, 8);
    for (const setup_data_loop& l : SETUP_DATA_LOOPS) {
        for (uint32_t last_type : {SETUP_DATA_PCI_ROM, SETUP_DATA_EFI}) {
            SCOPED_TRACE(std::string(l.name) + (last_type == SETUP_DATA_EFI ? ", EFI node last" : ""));
            std::vector<uint64_t> at;
            for (int i = 0; i < SETUP_DATA_LOOP_NODES; i++) {
                at.push_back(0x9000 + i * 0x1000);
                // Fake memory lasts through all rounds and the nodes keep their addresses, so a
                // node is added only the first time.
                uint8_t* p = phys.has(at.back()) ? phys.host(at.back())
                                                 : phys.add(at.back(), 16 + sizeof(efi_setup_data));
                // Resets the type, because an earlier round may have left the last node as an EFI
                // one.
                reinterpret_cast<setup_data*>(p)->type = SETUP_DATA_PCI_ROM;
                // PCI ROM nodes carry 0x6666 too, so taking one for an EFI node shows up in the
                // rounds that expect 0x5000.
                memcpy(p + 16 + offsetof(efi_setup_data, tables), "\x66\x66\0\0\0\0\0\0", 8);
            }
            reinterpret_cast<setup_data*>(phys.host(at.back()))->type = last_type;
            // Runs after the loop above because the links are written through phys.host, which
            // needs the nodes to be backed.
            link_setup_data(&page.bp->hdr.setup_data, at, l.back_to,
                            [&](uint64_t pa) { return reinterpret_cast<setup_data*>(phys.host(pa)); });
            uint64_t addr = 0;
            uint32_t count = 0;
            ASSERT_EQ(boot_params_config_tables(page.bp, &addr, &count), 0);
            EXPECT_EQ(addr, last_type == SETUP_DATA_EFI ? 0x6666u : 0x5000u);
        }
    }
}

TEST_F(KaslrFwTables, ConfigTables32)
{
    sig("EL32");
    page.bp->efi_info.efi_systab = 0x7f000000;
    uint8_t* st = phys.add(0x7f000000, 0x48);
    uint32_t n = 7, t = 0x6000;
    // The 32-bit table has 4-byte fields: the count at 0x40 and the array address at 0x44, ending
    // at 0x48.
    memcpy(st + 0x40, &n, 4);
    memcpy(st + 0x44, &t, 4);
    // A SETUP_DATA_EFI node does not apply to 32-bit firmware.
    uint8_t* p = phys.add(0x9000, 16 + sizeof(efi_setup_data));
    reinterpret_cast<setup_data*>(p)->type = SETUP_DATA_EFI;
    memcpy(p + 16 + offsetof(efi_setup_data, tables), "\x44\x44\0\0\0\0\0\0", 8);
    page.bp->hdr.setup_data = 0x9000;
    uint64_t addr = 0;
    uint32_t count = 0;
    ASSERT_EQ(boot_params_config_tables(page.bp, &addr, &count), 0);
    EXPECT_EQ(addr, 0x6000u);
    EXPECT_EQ(count, 7u);
}

TEST_F(KaslrFwTables, ConfigTablesRefusals)
{
    // Marker values, checked at the end to show that a refused call leaves both outputs untouched.
    uint64_t addr = 0xdead;
    uint32_t count = 0xbeef;
    sig("EL64");
    EXPECT_EQ(boot_params_config_tables(page.bp, &addr, &count), -22);  // no system table
    page.bp->efi_info.efi_systab = 0x7f000000;
    EXPECT_EQ(boot_params_config_tables(page.bp, nullptr, &count), -22);
    EXPECT_EQ(boot_params_config_tables(page.bp, &addr, nullptr), -22);
    // The system table address is set by now, so the signature alone causes this refusal.
    sig("el64");
    EXPECT_EQ(boot_params_config_tables(page.bp, &addr, &count), -22);
    EXPECT_EQ(addr, 0xdeadu);
    EXPECT_EQ(count, 0xbeefu);
}

TEST_F(KaslrFwTables, VendorTableSearch)
{
    const uint8_t g1[16] = {1}, g2[16] = {2}, g3[16] = {3};
    // 64-bit rows of 24 bytes; g2 twice.
    uint8_t* t = phys.add(0x5000, 24 * 3);
    uint64_t v;
    // A row is a 16-byte GUID followed by an 8-byte address, so the addresses sit at 16, 24 + 16 =
    // 40 and 48 + 16 = 64.
    memcpy(t, g1, 16), v = 0x1111111111ull, memcpy(t + 16, &v, 8);
    memcpy(t + 24, g2, 16), v = 0x2222222222ull, memcpy(t + 40, &v, 8);
    memcpy(t + 48, g2, 16), v = 0x3333ull, memcpy(t + 64, &v, 8);
    sig("EL64");
    // Both g2 rows match and the first one wins; 0x3333 would mean the search ran on.
    EXPECT_EQ(find_vendor_table_in(page.bp, 0x5000, 3, g2), 0x2222222222ull);
    EXPECT_EQ(find_vendor_table_in(page.bp, 0x5000, 3, g3), 0u);
    // The first g2 is in the second row, so a count of 1 must hide it.
    EXPECT_EQ(find_vendor_table_in(page.bp, 0x5000, 1, g2), 0u);
    EXPECT_EQ(find_vendor_table_in(page.bp, 0x5000, 0, g1), 0u);
    sig("XXXX");
    EXPECT_EQ(find_vendor_table_in(page.bp, 0x5000, 3, g1), 0u);

    // 32-bit rows of 20 bytes, table address read as 32 bits.
    uint8_t* t32 = phys.add(0x6000, 20 * 2);
    uint32_t w;
    memcpy(t32, g1, 16), w = 0x11110000u, memcpy(t32 + 16, &w, 4);
    // The top bit is set, so sign extension would give 0xfffffffffedcba98. The field also ends the
    // 40 bytes of backing, leaving nothing behind it for an 8-byte read.
    memcpy(t32 + 20, g3, 16), w = 0xfedcba98u, memcpy(t32 + 36, &w, 4);
    sig("EL32");
    EXPECT_EQ(find_vendor_table_in(page.bp, 0x6000, 2, g3), 0xfedcba98ull);
    EXPECT_EQ(find_vendor_table_in(page.bp, 0x6000, 2, g1), 0x11110000ull);
}

}  // namespace
