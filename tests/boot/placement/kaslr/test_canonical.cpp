// Addresses from outside that are not canonical stop the boot with a message
// naming them, at the place they would first be read; addresses up to the end
// of the canonical lower half are still read. Without the checks each stop
// case would read a non-canonical address (a crash here, #GP and a reset on
// the machine).
#include <gtest/gtest.h>

#include <string.h>

#include <functional>

#include "boot/extract/canonical.h"
#include "boot/placement/acpi.h"
#include "boot/placement/fwtables.h"
#include "boot/placement/kaslr.h"
#include "tests/boot/placement/kaslr/fixture.h"

// Each case writes boot parameters and fake physical memory in its arrange step, calls one lookup
// or placement routine in its run step, and has the fatal message compared with an exact text. The
// cases share one fixture, so the loop resets placement state, fake memory, address limit and boot
// page before arranging the next. The limit is the global canonical_end, which the five-level
// cases raise after that reset.
extern "C" int pgtable_l5_enabled;

namespace {

constexpr uint64_t RSDP = 0x10000000;
// Far enough past RSDP that the 36-byte root pointer and the table placed here do not overlap.
constexpr uint64_t ROOT = RSDP + 0x100;
constexpr uint64_t EDGE = CANONICAL_END_4LEVEL;  // 0x800000000000
// Must fit in 32 bits: put_systab writes only the low half of the address and leaves efi_systab_hi
// as it is.
constexpr uint64_t SYSTAB = 0x7f000000;

// The members are public because run_srat and the lambdas in the case table reach them through a
// KaslrCanonical reference, which protected access would refuse.
class KaslrCanonical : public ::testing::Test {
public:
    void SetUp() override
    {
        phys.install();
        page.bp->hdr.init_size = 0x4000000;
        canonical_end = CANONICAL_END_4LEVEL;
    }
    void TearDown() override
    {
        FakePhys::uninstall();
        // The limit is global and the last case leaves it at the five-level value, so later tests
        // in the same binary would otherwise inherit it.
        canonical_end = CANONICAL_END_4LEVEL;
    }
    // RSDP (revision 2) at RSDP naming an XSDT at `xsdt`.
    void put_rsdp(uint64_t xsdt) { put_bytes(phys, RSDP, make_rsdp(2, 0, xsdt)); }
    void put_xsdt(uint64_t at, const std::vector<uint64_t>& entries)
    {
        put_bytes(phys, at, make_table("XSDT", root_body(entries, 8)));
    }
    // A 64-bit system table at SYSTAB whose configuration array is at `tables`.
    void put_systab(uint64_t tables, uint64_t count)
    {
        memcpy(&page.bp->efi_info.efi_loader_signature, "EL64", 4);
        page.bp->efi_info.efi_systab = (uint32_t)SYSTAB;
        uint8_t* st = phys.add(SYSTAB, 0x78);
        memcpy(st + EFI_SYSTAB64_NR_TABLES, &count, 8);
        memcpy(st + EFI_SYSTAB64_TABLES, &tables, 8);
    }
    void put_bytes_at(uint64_t pa, const bytes& b) { put_bytes(phys, pa, b); }
    // Backs the header and a 32-byte payload. next is stored as given, so a case can plant a link
    // to an address that has no memory behind it.
    void put_setup_node(uint64_t at, uint64_t next, uint32_t type)
    {
        auto* sd = reinterpret_cast<setup_data*>(phys.add(at, sizeof(setup_data) + 32));
        sd->next = next;
        sd->type = type;
        sd->len = 32;
    }
    // The chosen addresses are dropped, since the cases using this look only at whether the choice
    // stops.
    void pick()
    {
        uint64_t out = 0x1000000, virt = KERNEL_PHYS_BASE;
        pick_kernel_location(ps, 0x1400000, 0x1000, &out, 0x3c00000, &virt);
    }
    PlacementCase pc;
    // Bound to the storage inside pc, so pc must be declared first. Assigning a new PlacementCase
    // to pc refills that storage and leaves this reference valid.
    placement_state& ps = pc.st;
    BootPage page;
    FakePhys phys;
};

struct stop_case {
    const char* name;
    std::function<void(KaslrCanonical&)> arrange;
    std::function<void(KaslrCanonical&)> run;
    const char* message;  // nullptr: no stop
};

void run_srat(KaslrCanonical& t) { count_fixed_memory_ranges(t.ps); }
// Takes the fixture only to match the signature of stop_case::run.
void run_locate(KaslrCanonical&) { locate_rsdp(); }

TEST_F(KaslrCanonical, OutsideAddressesStopWhereFirstRead)
{
    const stop_case cases[] = {
        {"acpi_rsdp just past the lower half",
         [](KaslrCanonical& t) { t.page.set_cmdline("acpi_rsdp=0x800000000000"); }, run_srat,
         "Non-canonical address 0x800000000000 for acpi_rsdp"},
        {"acpi_rsdp in the upper half",
         [](KaslrCanonical& t) { t.page.set_cmdline("quiet acpi_rsdp=0xffff800000001000"); }, run_srat,
         "Non-canonical address 0xffff800000001000 for acpi_rsdp"},
        {"acpi_rsdp whose record crosses the end of the lower half",
         [](KaslrCanonical& t) { t.page.set_cmdline("acpi_rsdp=0x7ffffffffff0"); }, run_srat,
         "Non-canonical address 0x800000000000 for acpi_rsdp"},
        {"preset acpi_rsdp_addr",
         [](KaslrCanonical& t) { t.page.bp->acpi_rsdp_addr = 0x8000000000000000ull; }, run_srat,
         "Non-canonical address 0x8000000000000000 for acpi_rsdp_addr"},
        {"XSDT address in the root pointer",
         [](KaslrCanonical& t) {
             // No memory is added at this address, so the stop has to come before the XSDT header
             // is read.
             t.put_rsdp(0x0000900000000000ull);
             t.page.bp->acpi_rsdp_addr = RSDP;
         },
         run_srat, "Non-canonical address 0x900000000000 for XSDT"},
        {"XSDT whose length runs past the lower half",
         [](KaslrCanonical& t) {
             // The table starts 48 bytes below the limit, so its 36-byte header can be read. The
             // length of 0x1000 then carries it past, and the message names the limit, not the
             // start of the table.
             t.put_rsdp(EDGE - 0x30);
             uint8_t* x = t.phys.add(EDGE - 0x30, 0x30);
             memcpy(x, "XSDT", 4);
             uint32_t length = 0x1000;
             memcpy(x + 4, &length, 4);
             t.page.bp->acpi_rsdp_addr = RSDP;
         },
         run_srat, "Non-canonical address 0x800000000000 for XSDT"},
        {"XSDT entry",
         [](KaslrCanonical& t) {
             t.put_rsdp(ROOT);
             // The first entry leads to a valid table of another kind, so the search has to move
             // on to the second entry before it meets the bad address.
             t.put_xsdt(ROOT, {RSDP + 0x800, 0x123456789abcdef0ull});
             t.put_bytes_at(RSDP + 0x800, make_table("FACP", {}));
             t.page.bp->acpi_rsdp_addr = RSDP;
         },
         run_srat, "Non-canonical address 0x123456789abcdef0 for an XSDT entry"},
        {"SRAT whose length runs past the lower half",
         [](KaslrCanonical& t) {
             t.put_rsdp(ROOT);
             t.put_xsdt(ROOT, {EDGE - 0x1000});
             uint8_t* s = t.phys.add(EDGE - 0x1000, 0x1000);
             memcpy(s, "SRAT", 4);
             // The table starts 0x1000 bytes below the limit: a length of 0x1000 would end exactly
             // there, and 0x1001 is one byte too long.
             uint32_t length = 0x1001;
             memcpy(s + 4, &length, 4);
             t.page.bp->acpi_rsdp_addr = RSDP;
         },
         run_srat, "Non-canonical address 0x800000000000 for SRAT"},
        {"EFI system table",
         [](KaslrCanonical& t) {
             memcpy(&t.page.bp->efi_info.efi_loader_signature, "EL64", 4);
             // The two halves join as 0xffff8000 << 32 | 0x1000 = 0xffff800000001000. They are set
             // by hand because put_systab fills only the low one.
             t.page.bp->efi_info.efi_systab = 0x1000;
             t.page.bp->efi_info.efi_systab_hi = 0xffff8000;
         },
         run_locate, "Non-canonical address 0xffff800000001000 for the EFI system table"},
        {"EFI configuration tables",
         [](KaslrCanonical& t) { t.put_systab(0xa5a5a5a5a5a5a000ull, 2); }, run_locate,
         "Non-canonical address 0xa5a5a5a5a5a5a000 for the EFI configuration tables"},
        {"EFI configuration tables running past the lower half",
         [](KaslrCanonical& t) { t.put_systab(EDGE - 24, 2); }, run_locate,
         "Non-canonical address 0x800000000000 for the EFI configuration tables"},
        {"setup_data chain before the EFI tables",
         [](KaslrCanonical& t) {
             t.put_systab(0x5000, 0);
             // The system table and this node are readable and the node is not an EFI one, so the
             // lookup follows next and stops on the link.
             t.put_setup_node(0x9000, 0x0000800000000000ull, SETUP_DATA_PCI_ROM);
             t.page.bp->hdr.setup_data = 0x9000;
         },
         [](KaslrCanonical& t) {
             uint64_t addr;
             uint32_t count;
             boot_params_config_tables(t.page.bp, &addr, &count);
         },
         "Non-canonical address 0x800000000000 for setup_data"},
        {"EFI memory map",
         [](KaslrCanonical& t) {
             t.put_systab(0x5000, 0);
             t.page.bp->efi_info.efi_memmap = 0x1000;
             // Joined with the low half this gives 0x1000000001000, which is below 2^56 but above
             // the four-level limit in force here.
             t.page.bp->efi_info.efi_memmap_hi = 0x00010000;
             t.page.bp->efi_info.efi_memdesc_size = 48;
             t.page.bp->efi_info.efi_memmap_size = 48 * 4;
         },
         [](KaslrCanonical& t) { t.pick(); }, "Non-canonical address 0x1000000001000 for the EFI memory map"},
        {"setup_data chain met by the slot walk",
         [](KaslrCanonical& t) {
             t.page.add_e820(0, 4 * GiB);
             // No EFI signature is set in this case, so the chain is first followed while memory
             // is searched for slots.
             t.put_setup_node(0x9000, 0xfffffffffffff000ull, SETUP_DATA_PCI_ROM);
             t.page.bp->hdr.setup_data = 0x9000;
         },
         [](KaslrCanonical& t) { t.pick(); }, "Non-canonical address 0xfffffffffffff000 for setup_data"},
        {"indirect setup_data node crossing the end of the lower half",
         [](KaslrCanonical& t) {
             t.page.add_e820(0, 4 * GiB);
             // The 16-byte header fits and ends 8 bytes below the limit. The indirect record that
             // follows it is longer than 8 bytes, so reading it would cross.
             t.put_setup_node(0x9000, EDGE - 0x18, SETUP_DATA_PCI_ROM);
             auto* sd = reinterpret_cast<setup_data*>(t.phys.add(EDGE - 0x18, 0x18));
             sd->type = SETUP_DATA_INDIRECT;
             t.page.bp->hdr.setup_data = 0x9000;
         },
         [](KaslrCanonical& t) { t.pick(); }, "Non-canonical address 0x800000000000 for setup_data"},
        // Reads that end exactly at the end of the lower half go ahead.
        {"root pointer ending at the end of the lower half",
         [](KaslrCanonical& t) {
             // 0x800000000000 - 36 = 0x7fffffffffdc, so the last byte of the record is the last
             // one below the limit. A check that refused an end equal to the limit would fail
             // here.
             t.put_bytes_at(EDGE - 36, make_rsdp(2, 0, 0));
             t.page.set_cmdline("acpi_rsdp=0x7fffffffffdc");
         },
         run_srat, nullptr},
        // Under five-level paging the lower half reaches 2^56.
        {"five levels: acpi_rsdp above 2^47",
         [](KaslrCanonical& t) {
             canonical_end = CANONICAL_END_5LEVEL;
             // The same address stops the first case under four levels. Here it must be read, so
             // the record has to exist.
             t.put_bytes_at(EDGE, make_rsdp(2, 0, 0));
             t.page.set_cmdline("acpi_rsdp=0x800000000000");
         },
         run_srat, nullptr},
        {"five levels: acpi_rsdp at 2^56",
         [](KaslrCanonical& t) {
             canonical_end = CANONICAL_END_5LEVEL;
             t.page.set_cmdline("acpi_rsdp=0x100000000000000");
         },
         run_srat, "Non-canonical address 0x100000000000000 for acpi_rsdp"},
    };
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.name);
        pc = PlacementCase();
        phys.clear();
        canonical_end = CANONICAL_END_4LEVEL;
        // This also wipes init_size from SetUp, which is why it is set again below.
        memset(page.bp, 0, sizeof(*page.bp));
        page.bp->hdr.init_size = 0x4000000;
        page.set_cmdline("");
        c.arrange(*this);
        // A run that returns normally yields no message. That result and a null c.message are
        // mapped to the same text, so one comparison covers both outcomes.
        const std::string stopped = fatal_stop_of([&] { c.run(*this); }).value_or("");
        EXPECT_EQ(stopped, c.message ? c.message : "");
    }
}

}  // namespace
