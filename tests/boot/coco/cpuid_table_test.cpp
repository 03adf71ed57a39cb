// The confidential-computing blob, the SNP CPUID table and the CPUID answers
// built from it or asked from the hypervisor.
#include <cpuid.h>

#include <cstring>
#include <string>

#include "boot/placement/fwtables.h"
#include "standins/phys_fake/phys_fake.h"
#include "tests/boot/coco/sev_fixture.h"
#include "tests/boot/coco/snp_reference.h"
#include "tests/support/boot_page.h"
#include "tests/support/setup_data_chain.h"

namespace snpref {
void PrintTo(const regs32& r, std::ostream* os)
{
    *os << std::hex << "{" << r.eax << ", " << r.ebx << ", " << r.ecx << ", " << r.edx << "}";
}
} // namespace snpref

using namespace sevtest;
using sev_hv::hv;
using sev_hv::termination;

namespace {

// ---- finding the blob ---------------------------------------------------------------

struct blob_place {
    boot_params* bp;
    cc_blob_sev_info* in_setup_data;
    cc_blob_sev_info* in_config_table;
};

cc_blob_sev_info* new_blob()
{
    auto* b = static_cast<cc_blob_sev_info*>(low_alloc(4096));
    b->magic = CC_BLOB_SEV_HDR_MAGIC;
    return b;
}

// Appends a setup_data node of `type` carrying a 32-bit address.
void add_node(boot_params* bp, uint32_t type, uint32_t address)
{
    auto* n = static_cast<cc_setup_data*>(low_alloc(4096));
    n->type = type;
    n->len = 4;
    n->cc_blob_address = address;
    uint64_t* link = &bp->hdr.setup_data;
    while (*link != 0)
        link = &reinterpret_cast<setup_data*>(*link)->next;
    *link = reinterpret_cast<uint64_t>(n);
}

uint32_t addr32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uint64_t>(p)); }

// 64-bit firmware whose configuration table holds the blob's GUID (after
// another entry).
void add_config_table(boot_params* bp, cc_blob_sev_info* blob)
{
    auto* systab = static_cast<uint8_t*>(low_alloc(4096));
    auto* rows = static_cast<uint8_t*>(low_alloc(4096));
    std::memset(rows, 0x11, EFI_GUID_SIZE);
    const uint64_t other = 0x1234000, mine = reinterpret_cast<uint64_t>(blob);
    std::memcpy(rows + EFI_GUID_SIZE, &other, 8);
    std::memcpy(rows + EFI_CONFIG_ROW64_SIZE, EFI_CC_BLOB_GUID, EFI_GUID_SIZE);
    std::memcpy(rows + EFI_CONFIG_ROW64_SIZE + EFI_GUID_SIZE, &mine, 8);
    const uint64_t n = 2, at = reinterpret_cast<uint64_t>(rows);
    std::memcpy(systab + EFI_SYSTAB64_NR_TABLES, &n, 8);
    std::memcpy(systab + EFI_SYSTAB64_TABLES, &at, 8);
    bp->efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
    bp->efi_info.efi_systab = addr32(systab);
}

TEST_F(SevGuest, BlobFromTheFirstCcNode)
{
    BootPage page(BootPage::below_4g);
    boot_params* bp = page.bp;
    cc_blob_sev_info* a = new_blob();
    cc_blob_sev_info* b = new_blob();
    add_node(bp, SETUP_DATA_E820_EXTENSION, addr32(b));
    add_node(bp, SETUP_DATA_CC_BLOB, addr32(a));
    add_node(bp, SETUP_DATA_CC_BLOB, addr32(b));
    EXPECT_EQ(locate_cc_blob(bp), a);
}

TEST_F(SevGuest, CcNodeWithAddressZeroEndsTheSearch)
{
    BootPage page(BootPage::below_4g);
    boot_params* bp = page.bp;
    add_node(bp, SETUP_DATA_CC_BLOB, 0);
    add_node(bp, SETUP_DATA_CC_BLOB, addr32(new_blob()));
    EXPECT_EQ(locate_cc_blob(bp), nullptr);
    BootPage empty(BootPage::below_4g);
    EXPECT_EQ(locate_cc_blob(empty.bp), nullptr);
}

// Over a chain that comes back on itself the search ends once every node was
// seen (on the 64-bit entry nothing can print yet; the extraction stops over
// the loop later): no blob without a CC node, the blob of a CC node last in
// the chain.
TEST_F(SevGuest, BlobSearchOverASetupDataLoopEndsAfterEveryNode)
{
    for (const setup_data_loop& l : SETUP_DATA_LOOPS) {
        for (bool cc_last : {false, true}) {
            SCOPED_TRACE(std::string(l.name) + (cc_last ? ", CC node last" : ""));
            BootPage page(BootPage::below_4g);
            boot_params* bp = page.bp;
            cc_blob_sev_info* blob = new_blob();
            for (int i = 0; i < SETUP_DATA_LOOP_NODES; i++) {
                const bool last = i == SETUP_DATA_LOOP_NODES - 1;
                add_node(bp, cc_last && last ? SETUP_DATA_CC_BLOB : SETUP_DATA_PCI_ROM, addr32(blob));
            }
            std::vector<uint64_t> at;
            for (uint64_t n = bp->hdr.setup_data; n; n = reinterpret_cast<setup_data*>(n)->next)
                at.push_back(n);
            link_setup_data(&bp->hdr.setup_data, at, l.back_to,
                            [](uint64_t pa) { return reinterpret_cast<setup_data*>(pa); });
            EXPECT_EQ(locate_cc_blob(bp), cc_last ? blob : nullptr);
        }
    }
}

TEST_F(SevGuest, FirmwareTableBlobIsPreferred)
{
    BootPage page(BootPage::below_4g);
    boot_params* bp = page.bp;
    cc_blob_sev_info* fw = new_blob();
    add_node(bp, SETUP_DATA_CC_BLOB, addr32(new_blob()));
    add_config_table(bp, fw);
    EXPECT_EQ(locate_cc_blob(bp), fw);
}

TEST_F(SevGuest, BlobWithBadMagicTerminates)
{
    BootPage page(BootPage::below_4g);
    boot_params* bp = page.bp;
    cc_blob_sev_info* b = new_blob();
    b->magic = 0x45444d40;
    add_node(bp, SETUP_DATA_CC_BLOB, addr32(b));
    const outcome o = run([&] { locate_cc_blob(bp); });
    EXPECT_TRUE(o.halted);
    EXPECT_EQ(o.term, (termination{0, 2}));
}

// ---- loading the table ---------------------------------------------------------------

struct table_fixture {
    cc_blob_sev_info* blob;
    snp_cpuid_table* table;
};

table_fixture new_table(uint32_t count = 1)
{
    table_fixture f{new_blob(), static_cast<snp_cpuid_table*>(low_alloc(8192))};
    f.blob->cpuid_phys = reinterpret_cast<uint64_t>(f.table);
    f.blob->cpuid_len = 4096;
    f.table->count = count;
    return f;
}

TEST_F(SevGuest, UnusableTablesTerminate)
{
    struct {
        const char* name;
        uint64_t phys_zero;
        uint32_t len;
        uint32_t count;
    } cases[] = {{"phys_0", 1, 4096, 1},     {"len_4095", 0, 4095, 1}, {"count_0", 0, 4096, 0},
                 {"count_65", 0, 0x100000, 65}};
    for (const auto& c : cases) {
        table_fixture f = new_table(c.count);
        f.blob->cpuid_len = c.len;
        if (c.phys_zero)
            f.blob->cpuid_phys = 0;
        const outcome o = run([&] { load_snp_cpuid_table(f.blob); });
        EXPECT_EQ(o.term, (termination{1, 4})) << c.name;
        EXPECT_EQ(snp_cpuid_copy.count, 0u) << c.name;
    }
    const outcome o = run([] { load_snp_cpuid_table(nullptr); });
    EXPECT_EQ(o.term, (termination{1, 4}));
}

TEST_F(SevGuest, TableCopiedWithItsMaxima)
{
    cpuid_max_hyp = 0x40000005;  // absent leaf: the old value stays
    table_fixture f = new_table(64);
    for (uint32_t i = 0; i < 64; ++i)
        f.table->fn[i] = {0x100 + i, 0, 0, 0, i, i, i, i, 0};
    f.table->fn[3] = {0, 0, 0, 0, 0xd, 0, 0, 0, 0};
    f.table->fn[10] = {0x80000000, 0, 0, 0, 0x80000008, 0, 0, 0, 0};
    f.table->fn[63] = {0x80000000, 0, 0, 0, 0x80000021, 0, 0, 0, 0};  // last occurrence wins
    load_snp_cpuid_table(f.blob);
    EXPECT_EQ(std::memcmp(&snp_cpuid_copy, f.table, sizeof(snp_cpuid_table)), 0);
    EXPECT_EQ(cpuid_max_std, 0xdu);
    EXPECT_EQ(cpuid_max_hyp, 0x40000005u);
    EXPECT_EQ(cpuid_max_ext, 0x80000021u);
}

// The firmware's table is not the guest's: its count may change after it was
// read. What the copy is used with must be what was checked.
TEST_F(SevGuest, TableCountReadOnce)
{
    table_fixture f = new_table(2);
    f.table->fn[0] = {0, 0, 0, 0, 0xd, 0, 0, 0, 0};
    f.table->fn[1] = {0x80000000, 0, 0, 0, 0x80000008, 0, 0, 0, 0};
    phys_fake_watch(&f.table->count, sizeof f.table->count,
                    [](void* t) { static_cast<snp_cpuid_table*>(t)->count = SNP_CPUID_COUNT_MAX + 1; }, f.table);
    const outcome o = run([&] { load_snp_cpuid_table(f.blob); });
    phys_fake_unwatch();
    EXPECT_TRUE(phys_fake_watch_fired());
    EXPECT_FALSE(o.halted);
    EXPECT_EQ(snp_cpuid_copy.count, 2u);
    EXPECT_EQ(cpuid_max_std, 0xdu);
    EXPECT_EQ(cpuid_max_ext, 0x80000008u);
}

// ---- asking the hypervisor -------------------------------------------------------------

TEST_F(SevGuest, MsrProtocolCpuid)
{
    hv.cfg.version_max = 2;
    sev_hv::set_cpuid(0x80000001, 0, 1, 2, 3, 4);
    cpuid_leaf l{7, 1, 0, 0, 0, 0};
    EXPECT_EQ(msr_proto_cpuid(&l), SEV_EINVAL);  // no field for a sub-leaf
    EXPECT_TRUE(exits().empty());

    l = {0x80000001, 5, 0, 0, 0, 0};  // not indexed: asked as sub-leaf 0
    EXPECT_EQ(msr_proto_cpuid(&l), 0);
    EXPECT_EQ((std::vector<uint32_t>{l.eax, l.ebx, l.ecx, l.edx}), (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(exits(), (std::vector<std::string>{"msr 0x8000000100000004", "msr 0x8000000140000004",
                                                 "msr 0x8000000180000004", "msr 0x80000001c0000004"}));

    hv.log.clear();
    hv.cfg.cpuid_msr_fail_at = hv.cpuid_msr_requests + 3;
    EXPECT_EQ(msr_proto_cpuid(&l), SEV_EIO);
    EXPECT_EQ(exits().size(), 3u);  // stops at the bad answer
}

TEST_F(SevGuest, GhcbProtocolCpuid)
{
    negotiated_ghcb_version = 2;
    sev_hv::set_cpuid(0xd, 1, 0x1f, 0x240, 0, 0);
    es_em_ctxt ctxt{};

    struct {
        unsigned long cr4;
        uint64_t xcr0_expected;
    } cases[] = {{0, 1}, {X86_CR4_OSXSAVE, 0x207}};
    for (const auto& c : cases) {
        cpu_fake.cr4 = c.cr4;
        hv.xcr0 = 0x207;
        ghcb_clear(&early_ghcb_page);
        cpuid_leaf l{0xd, 1, 0, 0, 0, 0};
        EXPECT_EQ(ghcb_proto_cpuid(&early_ghcb_page, &ctxt, &l), 0);
        EXPECT_EQ(l.eax, 0x1fu);
        EXPECT_EQ(l.ebx, 0x240u);
        EXPECT_EQ(early_ghcb_page.save.xcr0, c.xcr0_expected);
        EXPECT_EQ(early_ghcb_page.save.sw_exit_code, SVM_EXIT_CPUID);
    }

    hv.cfg.cpuid_drop_rbx_valid = true;
    ghcb_clear(&early_ghcb_page);
    cpuid_leaf l{0xd, 1, 0, 0, 0, 0};
    EXPECT_EQ(ghcb_proto_cpuid(&early_ghcb_page, &ctxt, &l), ES_VMM_ERROR);

    hv.cfg.inject_exit_info = true;
    hv.cfg.inject_info1 = 2;
    ghcb_clear(&early_ghcb_page);
    EXPECT_EQ(ghcb_proto_cpuid(&early_ghcb_page, &ctxt, &l), ES_VMM_ERROR);
    EXPECT_EQ(sev_hv::count(sev_hv::exit_kind::page), 4u);
    EXPECT_EQ(sev_hv::count(sev_hv::exit_kind::msr), 0u);

    // Without a page: the MSR protocol.
    sev_hv::set_cpuid(0xd, 0, 9, 8, 7, 6);
    cpuid_leaf m{0xd, 0, 0, 0, 0, 0};
    EXPECT_EQ(ghcb_proto_cpuid(nullptr, &ctxt, &m), 0);
    EXPECT_EQ(m.ebx, 8u);
    EXPECT_EQ(sev_hv::count(sev_hv::exit_kind::msr), 4u);
}

// ---- answers from the table ---------------------------------------------------------------

void load(std::vector<snp_cpuid_fn> entries)
{
    std::memset(&snp_cpuid_copy, 0, sizeof snp_cpuid_copy);
    snp_cpuid_copy.count = static_cast<uint32_t>(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        snp_cpuid_copy.fn[i] = entries[i];
    for (const snp_cpuid_fn& e : entries) {
        if (e.eax_in == 0)
            cpuid_max_std = e.eax;
        if (e.eax_in == 0x40000000)
            cpuid_max_hyp = e.eax;
        if (e.eax_in == 0x80000000)
            cpuid_max_ext = e.eax;
    }
}

snp_cpuid_fn entry(uint32_t fn, uint32_t sub, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint64_t xcr0 = 0)
{
    return {fn, sub, xcr0, 0, a, b, c, d, 0};
}

const std::vector<snp_cpuid_fn> BASE = {
    entry(0, 0, 0x1f, 0x68747541, 0x444d4163, 0x69746e65),
    entry(0x40000000, 0, 0x40000001, 0, 0, 0),
    entry(0x80000000, 0, 0x80000021, 0, 0, 0),
    entry(1, 0, 0xa20f12, 0x00000800 | 0x11000000, 0x7ed8320b, 0x178bfbff & ~(1u << 9)),
    entry(7, 0, 0, 0x219c97a9, 0x0040068c | (1u << 4), 0),  // OSPKE as the firmware saw it
    entry(0xb, 0, 1, 2, 0x100, 0x77),
    entry(0xb, 1, 4, 8, 0x201, 0x77),
    entry(0x8000001e, 0, 0x11, 0x0101, 0x0300, 0),
    entry(0xd, 0, 0x7, 0x340, 0x340, 0, 1),
    entry(0xd, 0, 0x7, 0x999, 0x999, 0, 7),  // computed for other features: never matched
    {0xd, 1, 3, 0x800, 0xf, 0x999, 0x999, 0x999, 0},  // computed with supervisor state: never matched
    entry(0xd, 1, 0xf, 0x340, 0, 0, 3),
    entry(0xd, 2, 256, 576, 0, 0),
    entry(0xd, 2, 512, 999, 0, 0),           // a second entry for component 2 counts not
    entry(0xd, 5, 64, 1088, 0, 0),
    entry(0xd, 11, 16, 0, 1, 0),             // a supervisor component
};

struct table_case {
    const char* name;
    uint32_t fn, subfn;
    unsigned long cr4;
    uint64_t xcr0;
    uint64_t xss;
    int result;
    cpuid_leaf expect;
    size_t msr_exits;
    std::vector<snp_cpuid_fn> ahead = {};  // entries ahead of the base's: the first that matches answers
    std::vector<snp_cpuid_fn> base = BASE;
};
void PrintTo(const table_case& c, std::ostream* os) { *os << c.name; }

constexpr unsigned long OSXSAVE = X86_CR4_OSXSAVE;

const table_case TABLE_CASES[] = {
    {"absent_in_ext_range", 0x80000008, 0, 0, 1, 0, 0, {0x80000008, 0, 0, 0, 0, 0}, 0},
    {"outside_every_range", 0x20000000, 0, 0, 1, 0, 0, {0x20000000, 0, 0, 0, 0, 0}, 0},
    {"plain_leaf_from_table", 0, 0, 0, 1, 0, 0, {0, 0, 0x1f, 0x68747541, 0x444d4163, 0x69746e65}, 0},
    {"not_indexed_any_subleaf", 0x80000000, 9, 0, 1, 0, 0, {0x80000000, 9, 0x80000021, 0, 0, 0}, 0},
    {"leaf1_apic_from_hv", 1, 0, 0, 1, 0, 0,
     {1, 0, 0xa20f12, 0x2a000800, 0x7ed8320b, 0x178bfbff}, 4},
    {"leaf1_osxsave", 1, 0, OSXSAVE, 1, 0, 0,
     {1, 0, 0xa20f12, 0x2a000800, 0x76d8320b | (1u << 27), 0x178bfbff}, 4,
     {entry(1, 0, 0xa20f12, 0x11000800, 0x76d8320b, 0x178bfbff & ~(1u << 9))}},  // OSXSAVE clear in the table
    {"leaf7_ospke_off", 7, 0, 0, 1, 0, 0, {7, 0, 0, 0x219c97a9, 0x0040068c, 0}, 0},
    {"leaf7_ospke_on", 7, 0, X86_CR4_PKE, 1, 0, 0, {7, 0, 0, 0x219c97a9, 0x0040068c | (1u << 4), 0}, 0},
    {"leaf7_absent_subleaf", 7, 1, 0, 1, 0, 0, {7, 1, 0, 0, 0, 0}, 0},
    {"leafb_x2apic_id", 0xb, 1, 0, 1, 0, 0, {0xb, 1, 4, 8, 0x201, 0xabcd}, 4},
    {"ext_topology", 0x8000001e, 0, 0, 1, 0, 0, {0x8000001e, 0, 0x55, 0x0107, 0x0309, 0}, 4},
    // A range's top leaf lies inside it: absent from the table, it is fixed
    // up all the same; the leaf past the top is not.
    {"leafb_absent_at_the_standard_top", 0xb, 0, 0, 1, 0, 0, {0xb, 0, 0, 0, 0, 0xabcd}, 4, {},
     {entry(0, 0, 0xb, 0x68747541, 0x444d4163, 0x69746e65)}},
    {"leafb_past_the_standard_top", 0xb, 0, 0, 1, 0, 0, {0xb, 0, 0, 0, 0, 0}, 0, {},
     {entry(0, 0, 0xa, 0x68747541, 0x444d4163, 0x69746e65)}},
    {"ext_topology_absent_at_the_extended_top", 0x8000001e, 0, 0, 1, 0, 0, {0x8000001e, 0, 0x55, 0x07, 0x09, 0}, 4,
     {}, {entry(0x80000000, 0, 0x8000001e, 0, 0, 0)}},
    {"ext_topology_past_the_extended_top", 0x8000001e, 0, 0, 1, 0, 0, {0x8000001e, 0, 0, 0, 0, 0}, 0, {},
     {entry(0x80000000, 0, 0x8000001d, 0, 0, 0)}},
    {"xsave_legacy_only", 0xd, 0, 0, 1, 0, 0, {0xd, 0, 0x7, 0x240, 0x340, 0}, 0},
    {"xsave_xcr0_unread_without_osxsave", 0xd, 0, 0, 0x7, 0, 0, {0xd, 0, 0x7, 0x240, 0x340, 0}, 0},
    {"xsave_avx", 0xd, 0, OSXSAVE, 7, 0, 0, {0xd, 0, 0x7, 832, 0x340, 0}, 0},
    {"xsave_avx_and_5", 0xd, 0, OSXSAVE, 0x27, 0, 0, {0xd, 0, 0x7, 1152, 0x340, 0}, 0},
    {"xsave_component_missing", 0xd, 0, OSXSAVE, 0x207, 0, SEV_EINVAL, {0xd, 0, 0x7, 0x340, 0x340, 0}, 0},
    {"xsave_compacted", 0xd, 1, OSXSAVE, 0x27, 0, 0, {0xd, 1, 0xf, 0x240 + 256 + 64, 0, 0}, 0},
    {"xsave_compacted_xss", 0xd, 1, OSXSAVE, 0x7, 0x800, 0, {0xd, 1, 0xf, 0x240 + 256 + 16, 0, 0}, 0},
    // XSAVEOPT and XSAVEC without XSAVES: the supervisor state stays out.
    {"xsave_compacted_xsavec_without_xsaves", 0xd, 1, OSXSAVE, 0x7, 0x800, 0, {0xd, 1, 0x3, 0x240 + 256, 0, 0}, 0,
     {entry(0xd, 1, 0x3, 0x340, 0, 0, 3)}},
    // A size EBX cannot hold is no size; summed in 32 bits these would read
    // 576, 64 and 576, less than the components need.
    {"xsave_end_past_32_bits", 0xd, 0, OSXSAVE, 0x7, 0, SEV_EINVAL, {0xd, 0, 0x7, 0x340, 0x340, 0}, 0,
     {entry(0xd, 2, 0xfffffe00, 0x240, 0, 0)}},
    {"xsave_end_at_32_bit_top", 0xd, 0, OSXSAVE, 0x7, 0, 0, {0xd, 0, 0x7, 0xffffffff, 0x340, 0}, 0,
     {entry(0xd, 2, 0xfffffdbf, 0x240, 0, 0)}},
    {"xsave_compacted_past_32_bits", 0xd, 1, OSXSAVE, 0x7, 0, SEV_EINVAL, {0xd, 1, 0xf, 0x340, 0, 0}, 0,
     {entry(0xd, 2, 0xfffffe00, 0x240, 0, 0)}},
    {"xsave_compacted_sum_past_32_bits", 0xd, 1, OSXSAVE, 0x27, 0, SEV_EINVAL, {0xd, 1, 0xf, 0x340, 0, 0}, 0,
     {entry(0xd, 2, 0x80000000, 0x240, 0, 0), entry(0xd, 5, 0x80000000, 0x80000240, 0, 0)}},
    // Sub-leaf 64 is the first that names no component (as a shift count
    // it is out of range; the processor would take it as 0, the x87 state).
    {"xsave_subleaf_above_63_ignored", 0xd, 0, OSXSAVE, 0x7, 0, 0, {0xd, 0, 0x7, 832, 0x340, 0}, 0,
     {entry(0xd, 64, 0x1000, 0x1000, 0, 0)}},
    {"xsave_other_subleaf", 0xd, 2, OSXSAVE, 0x7, 0, 0, {0xd, 2, 256, 576, 0, 0}, 0},
};

// What the hypervisor answers the fix-ups' queries with: this processor's
// APIC ID and APIC bit, x2APIC ID, extended APIC ID, compute unit and node.
const struct {
    uint32_t fn, subfn;
    snpref::regs32 r;
} HV_CPUID[] = {
    {1, 0, {0, 0x2a000000 | 0x00ffffff, 0, 0xffffffff}},
    {0xb, 0, {0, 0, 0, 0xabcd}},
    {0x8000001e, 0, {0x55, 0xff07, 0xff09, 0}},
};

// The model of what the guest owes (snp_reference.h), which the fuzz target
// judges the guest by, for a request over `table`; its fix-up's query, if
// any, answered as HV_CPUID has it.
snpref::table_answer model_answer(const std::vector<snp_cpuid_fn>& table, uint32_t fn, uint32_t subfn,
                                  unsigned long cr4, uint64_t xcr0, uint64_t xss)
{
    const snpref::cpuid_cpu cpu{(cr4 & X86_CR4_OSXSAVE) != 0, (cr4 & X86_CR4_PKE) != 0, xcr0, xss};
    const auto count = static_cast<uint32_t>(table.size());
    const snpref::cpuid_query q = snpref::table_cpuid(table.data(), count, fn, subfn, cpu, {}).query;
    snpref::regs32 answer{};
    for (const auto& h : HV_CPUID) {
        if (q.asked && h.fn == q.fn && h.subfn == q.subfn)
            answer = h.r;
    }
    return snpref::table_cpuid(table.data(), count, fn, subfn, cpu, answer);
}

std::vector<snp_cpuid_fn> table_of(const table_case& c)
{
    std::vector<snp_cpuid_fn> t = c.ahead;
    t.insert(t.end(), c.base.begin(), c.base.end());
    return t;
}

class SnpTableCpuid : public SevGuest, public ::testing::WithParamInterface<table_case> {};

TEST_P(SnpTableCpuid, AnswersAndFixesUp)
{
    const table_case& c = GetParam();
    load(table_of(c));
    cpu_fake.cr4 = c.cr4;
    hv.xcr0 = c.xcr0;
    cpu_fake_set_msr(MSR_IA32_XSS, c.xss);
    for (const auto& h : HV_CPUID)
        sev_hv::set_cpuid(h.fn, h.subfn, h.r.eax, h.r.ebx, h.r.ecx, h.r.edx);

    cpuid_leaf l{c.fn, c.subfn, 0xee, 0xee, 0xee, 0xee};
    EXPECT_EQ(snp_table_cpuid(nullptr, nullptr, &l), c.result);
    EXPECT_EQ(l.eax, c.expect.eax);
    EXPECT_EQ(l.ebx, c.expect.ebx);
    EXPECT_EQ(l.ecx, c.expect.ecx);
    EXPECT_EQ(l.edx, c.expect.edx);
    EXPECT_EQ(sev_hv::count(sev_hv::exit_kind::msr), c.msr_exits);
}

// The model must give every worked answer the guest is held to above: where
// it shares a misreading with the guest's code, the fuzz target would pass
// the guest on it.
TEST_P(SnpTableCpuid, ModelGivesTheWorkedAnswer)
{
    const table_case& c = GetParam();
    const snpref::table_answer a = model_answer(table_of(c), c.fn, c.subfn, c.cr4, c.xcr0, c.xss);
    EXPECT_EQ(a.einval, c.result == SEV_EINVAL);
    EXPECT_EQ(a.query.asked ? 4u : 0u, c.msr_exits);  // four registers over the MSR protocol
    if (c.result == 0) {
        EXPECT_EQ(a.regs, (snpref::regs32{c.expect.eax, c.expect.ebx, c.expect.ecx, c.expect.edx}));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SnpTableCpuid, ::testing::ValuesIn(TABLE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SevGuest, TableCpuidWithoutTable)
{
    cpuid_leaf l{1, 0, 0, 0, 0, 0};
    EXPECT_EQ(snp_table_cpuid(nullptr, nullptr, &l), SEV_EOPNOTSUPP);
}

TEST_F(SevGuest, CompactedSizeNeedsXsavecOrXsaves)
{
    std::vector<snp_cpuid_fn> t = BASE;
    t[11].eax = 0x1;  // XSAVEOPT only
    load(t);
    cpuid_leaf l{0xd, 1, 0, 0, 0, 0};
    EXPECT_EQ(snp_table_cpuid(nullptr, nullptr, &l), SEV_EINVAL);
    EXPECT_TRUE(model_answer(t, 0xd, 1, 0, 1, 0).einval);
}

TEST_F(SevGuest, FailedFixUpQueryTerminates)
{
    load(BASE);
    hv.cfg.cpuid_msr_fail_at = 2;
    cpuid_leaf l{1, 0, 0, 0, 0, 0};
    const outcome o = run([&] { snp_table_cpuid(nullptr, nullptr, &l); });
    EXPECT_EQ(o.term, (termination{1, 5}));

    // Through the GHCB page as well.
    hv.cfg.cpuid_msr_fail_at = 0;
    hv.cfg.cpuid_drop_rbx_valid = true;
    negotiated_ghcb_version = 2;
    ghcb_clear(&early_ghcb_page);
    es_em_ctxt ctxt{};
    const outcome p = run([&] { snp_table_cpuid(&early_ghcb_page, &ctxt, &l); });
    EXPECT_EQ(p.term, (termination{1, 5}));
}

// The standard-format size computed from a table built out of this
// machine's own leaf-0xD answers equals what the processor reports for the
// XCR0 it runs with.
TEST_F(SevGuest, XsaveSizeMatchesThisMachine)
{
    unsigned a, b, c, d;
    if (!__get_cpuid_count(1, 0, &a, &b, &c, &d) || !(c & (1u << 27)))
        GTEST_SKIP() << "no OSXSAVE on this machine";
    uint32_t lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    const uint64_t xcr0 = (static_cast<uint64_t>(hi) << 32) | lo;

    std::vector<snp_cpuid_fn> t;
    __get_cpuid_count(0xd, 0, &a, &b, &c, &d);
    const uint32_t expected = b;
    t.push_back(entry(0xd, 0, a, 0x240, c, d, 1));
    for (unsigned bit = 2; bit < 63; ++bit) {
        if (!(xcr0 & (1ull << bit)))
            continue;
        __get_cpuid_count(0xd, bit, &a, &b, &c, &d);
        t.push_back(entry(0xd, bit, a, b, c, d));
    }
    ASSERT_LE(t.size(), SNP_CPUID_COUNT_MAX);
    load(t);
    cpu_fake.cr4 = X86_CR4_OSXSAVE;
    hv.xcr0 = xcr0;
    cpuid_leaf l{0xd, 0, 0, 0, 0, 0};
    ASSERT_EQ(snp_table_cpuid(nullptr, nullptr, &l), 0);
    EXPECT_EQ(l.ebx, expected) << "xcr0 " << std::hex << xcr0;
    const snpref::table_answer m = model_answer(t, 0xd, 0, X86_CR4_OSXSAVE, xcr0, 0);
    ASSERT_FALSE(m.einval);
    EXPECT_EQ(m.regs.ebx, expected) << "the model, xcr0 " << std::hex << xcr0;
}

} // namespace
