// SEV guest detection: what detect_sev records and which requests it sends,
// over the processor, status register and hypervisor combinations; the
// early status probe; the encryption-bit proof of new page tables.
#include <cstring>
#include <memory>

#include "tests/boot/coco/sev_fixture.h"
#include "tests/support/boot_page.h"

using namespace sevtest;
using sev_hv::hv;
using sev_hv::termination;

namespace {

constexpr uint64_t SEV = SEV_STATUS_SEV;
constexpr uint64_t ES = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
constexpr uint64_t SNP = SEV_STATUS_SEV | SEV_STATUS_SEV_ES | SEV_STATUS_SEV_SNP;
// With CBIT at 47 this is 0x800000000000, the mask detect_sev must derive from the position that
// sev_cpu puts in EBX of leaf 0x8000001f.
constexpr uint64_t MASK = 1ull << CBIT;

// One row of DETECT_CASES. The fields down to vmpl configure the fake processor and hypervisor,
// the rest are compared after the run. Rows are initialised by position, so a field added or moved
// here shifts the meaning of every row.
struct detect_case {
    const char* name;
    uint32_t ext_max;
    bool sev_bit;
    uint64_t status;
    uint16_t vmin, vmax;
    bool info_bad;
    uint64_t features;
    bool features_bad;
    unsigned vmpl;
    // expected
    uint64_t sev_status;
    uint64_t sme_me_mask;
    uint16_t version;
    // Empty means the guest must neither halt nor send a termination request.
    std::optional<termination> term;
    // The whole log in order, compared exactly, so one extra request fails the row.
    std::vector<std::string> exits;
};

// A termination {set, code} appears in the log as code << 16 | set << 12 | 0x100: {0, 1} is
// 0x10100 and {1, 3} is 0x31100. Rows that terminate expect a zero mask. The version tells how far
// the guest got: it stays 0 when negotiation itself fails, but is already 1 or 2 when a later SNP
// check ends the run. An offered range of 1 to 5 settles on 2, while 3 to 5 has nothing the guest
// accepts.
const detect_case DETECT_CASES[] = {
    {"ext_leaf_too_low", 0x8000001e, true, SNP, 1, 2, false, 1, false, 0, 0, 0, 0, {}, {}},
    {"no_sev_bit", 0x8000001f, false, SNP, 1, 2, false, 1, false, 0, 0, 0, 0, {}, {}},
    {"sev_capable_not_active", 0x8000001f, true, 0x30, 1, 2, false, 1, false, 0, 0x30, 0, 0, {}, {}},
    {"sev_without_es", 0x80000021, true, SEV, 1, 2, false, 1, false, 0, SEV, MASK, 0, {}, {}},
    {"es_versions_1_to_5", 0x8000001f, true, ES, 1, 5, false, 1, false, 0, ES, MASK, 2, {}, {"msr 0x2"}},
    {"es_version_1_only", 0x8000001f, true, ES, 1, 1, false, 1, false, 0, ES, MASK, 1, {}, {"msr 0x2"}},
    {"es_lowest_version_3", 0x8000001f, true, ES, 3, 5, false, 1, false, 0, ES, 0, 0, termination{0, 1}, {"msr 0x2", "msr 0x10100"}},
    {"es_highest_version_0", 0x8000001f, true, ES, 0, 0, false, 1, false, 0, ES, 0, 0, termination{0, 1}, {"msr 0x2", "msr 0x10100"}},
    {"es_info_bad_response", 0x8000001f, true, ES, 1, 2, true, 1, false, 0, ES, 0, 0, termination{0, 1}, {"msr 0x2", "msr 0x10100"}},
    {"snp_at_vmpl0", 0x8000001f, true, SNP, 1, 2, false, 1, false, 0, SNP, MASK, 2, {}, {"msr 0x2", "msr 0x80", "rmpadjust ghcb"}},
    {"snp_version_1_only", 0x8000001f, true, SNP, 1, 1, false, 1, false, 0, SNP, 0, 1, termination{0, 2}, {"msr 0x2", "msr 0x20100"}},
    {"snp_feature_missing", 0x8000001f, true, SNP, 1, 2, false, 0x2, false, 0, SNP, 0, 2, termination{0, 2}, {"msr 0x2", "msr 0x80", "msr 0x20100"}},
    {"snp_features_bad_response", 0x8000001f, true, SNP, 1, 2, false, 1, true, 0, SNP, 0, 2, termination{0, 2}, {"msr 0x2", "msr 0x80", "msr 0x20100"}},
    {"snp_not_vmpl0", 0x8000001f, true, SNP, 1, 2, false, 1, false, 1, SNP, 0, 2, termination{1, 3}, {"msr 0x2", "msr 0x80", "rmpadjust ghcb", "msr 0x31100"}},
};

class DetectSev : public SevGuest, public ::testing::WithParamInterface<detect_case> {};

TEST_P(DetectSev, RecordsStatusMaskVersionAndRequests)
{
    const detect_case& c = GetParam();
    sev_cpu(c.status, c.ext_max, c.sev_bit);
    hv.cfg.version_min = c.vmin;
    hv.cfg.version_max = c.vmax;
    hv.cfg.sev_info_bad_code = c.info_bad;
    hv.cfg.features = c.features;
    hv.cfg.features_bad_code = c.features_bad;
    hv.cfg.vmpl = c.vmpl;

    BootPage page(BootPage::below_4g);
    boot_params* bp = page.bp;
    bp->cc_blob_address = 0xdead000;  // a loader's stale value
    // run catches the halt, so the expectations below are also checked for rows that terminate.
    const outcome o = run([&] { detect_sev(bp); });

    // No row supplies a blob, so the stale address must be gone in each of them, including those
    // where detection stops at the first CPUID check.
    EXPECT_EQ(bp->cc_blob_address, 0u);
    EXPECT_EQ(sev_status, c.sev_status);
    EXPECT_EQ(sme_me_mask, c.sme_me_mask);
    EXPECT_EQ(negotiated_ghcb_version, c.version);
    EXPECT_EQ(o.halted, c.term.has_value());
    EXPECT_EQ(o.message, "");
    EXPECT_EQ(o.term, c.term);
    EXPECT_EQ(exits(), c.exits);
    // The status register holds the SNP bits even in this row, so a zero sev_status alone would
    // not show whether the guest had read it. On a processor without that MSR the read would
    // fault.
    if (c.ext_max < 0x8000001f)
        EXPECT_EQ(cpu_fake.msr_reads, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DetectSev, ::testing::ValuesIn(DETECT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- with a confidential-computing blob --------------------------------------------

struct blob_fixture {
    // Owns the boot page that bp points into, so bp is valid only as long as the fixture. blob and
    // table are separate low_alloc mappings, which are not released.
    std::unique_ptr<BootPage> page;
    boot_params* bp;
    cc_blob_sev_info* blob;
    snp_cpuid_table* table;
};

// A page whose setup_data names a blob with a CPUID table (in memory below
// 4 GiB, as the 32-bit fields need).
blob_fixture make_blob(bool table_reports_sev = true)
{
    blob_fixture f;
    f.page = std::make_unique<BootPage>(BootPage::below_4g);
    f.bp = f.page->bp;
    f.blob = static_cast<cc_blob_sev_info*>(low_alloc(4096));
    f.table = static_cast<snp_cpuid_table*>(low_alloc(4096));
    auto* node = static_cast<cc_setup_data*>(low_alloc(4096));
    // low_alloc memory starts zeroed, so node fields not set here stay 0.
    node->type = SETUP_DATA_CC_BLOB;
    node->len = 4;
    // The cast loses nothing because low_alloc returns addresses below 4 GiB.
    node->cc_blob_address = static_cast<uint32_t>(reinterpret_cast<uint64_t>(f.blob));
    f.bp->hdr.setup_data = reinterpret_cast<uint64_t>(node);
    f.blob->magic = CC_BLOB_SEV_HDR_MAGIC;
    f.blob->cpuid_phys = reinterpret_cast<uint64_t>(f.table);
    f.blob->cpuid_len = 4096;
    f.table->count = 2;
    f.table->fn[0] = {0x80000000, 0, 0, 0, 0x8000001f, 0, 0, 0, 0};
    // 0x10001 differs from 0x1000f in bits 1 to 3, the SEV bit among them. The leaf is still
    // listed, so the guest finds it and reads a denial.
    f.table->fn[1] = {0x8000001f, 0, 0, 0, table_reports_sev ? 0x1000fu : 0x10001u, CBIT, 0, 0, 0};
    return f;
}

// Once the guest has a table, its CPUID answers come from the table (in an
// SNP guest the #VC handler answers them so).
void answer_from_table(uint32_t leaf, uint32_t subleaf)
{
    // Until the guest has copied its table, the answers set by sev_cpu stand.
    if (snp_cpuid_copy.count == 0)
        return;
    cpuid_leaf l{leaf, subleaf, 0, 0, 0, 0};
    // A lookup that fails leaves the processor's previous answer in place.
    if (snp_table_cpuid(nullptr, nullptr, &l) == 0)
        cpu_fake_set_cpuid(leaf, subleaf, l.eax, l.ebx, l.ecx, l.edx);
}

struct blob_case {
    const char* name;
    uint64_t status;
    bool table_reports_sev;
    // False passes a null boot page to detect_sev, although the blob is still built.
    bool with_page;
    // expected
    const char* fatal;  // nullptr: none
    bool blob_recorded;
    bool table_loaded;
    uint64_t sme_me_mask;
};

// Both fatal rows expect the blob recorded and the table loaded but no mask, which fixes the
// order: load, compare with CPUID and the status register, then set the mask. A status of 0 is no
// contradiction and just ends detection.
const blob_case BLOB_CASES[] = {
    {"snp_guest", SNP, true, true, nullptr, true, true, MASK},
    {"status_without_sev", 0, true, true, nullptr, true, true, 0},
    {"status_without_snp", ES, true, true, "SEV-SNP supported indicated by CC blob, but not SEV status MSR.", true, true, 0},
    {"table_denies_sev", SNP, false, true, "SEV-SNP support indicated by CC blob, but not CPUID.", true, true, 0},
    {"no_page_no_search", SNP, true, false, nullptr, false, false, MASK},
};

class DetectSevBlob : public SevGuest, public ::testing::WithParamInterface<blob_case> {};

TEST_P(DetectSevBlob, LoadsTableAndChecksItAgainstTheGuest)
{
    const blob_case& c = GetParam();
    sev_cpu(c.status);
    // Needed for table_denies_sev: sev_cpu makes the processor report SEV, and only this hook lets
    // the table's denial replace that answer.
    hv.cfg.on_guest_cpuid = answer_from_table;
    blob_fixture f = make_blob(c.table_reports_sev);

    const outcome o = run([&] { detect_sev(c.with_page ? f.bp : nullptr); });

    EXPECT_EQ(o.halted, c.fatal != nullptr);
    EXPECT_EQ(o.message, c.fatal ? c.fatal : "");
    // These stops carry a message and send the hypervisor no termination request.
    EXPECT_FALSE(o.term.has_value());
    EXPECT_EQ(f.bp->cc_blob_address,
              c.blob_recorded ? static_cast<uint32_t>(reinterpret_cast<uint64_t>(f.blob)) : 0u);
    EXPECT_EQ(snp_cpuid_copy.count, c.table_loaded ? 2u : 0u);
    EXPECT_EQ(sme_me_mask, c.sme_me_mask);
}

INSTANTIATE_TEST_SUITE_P(Cases, DetectSevBlob, ::testing::ValuesIn(BLOB_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the early status probe -----------------------------------------------------------

TEST_F(SevGuest, ReadSevStatusNeedsBothCpuidChecks)
{
    // The extra 0x80 shows that the register's value comes back whole, not reduced to the known
    // SEV bits.
    struct {
        uint32_t ext_max;
        bool sev_bit;
        uint64_t expect;
    } cases[] = {{0x8000001e, true, 0}, {0x8000001f, false, 0}, {0x8000001f, true, SNP | 0x80}};
    for (const auto& c : cases) {
        cpu_fake_reset();
        sev_cpu(SNP | 0x80, c.ext_max, c.sev_bit);
        EXPECT_EQ(read_sev_status(), c.expect) << std::hex << c.ext_max << " " << c.sev_bit;
        EXPECT_EQ(cpu_fake.msr_reads, c.expect ? 1u : 0u);
    }
    EXPECT_TRUE(hv.log.empty());
}

// ---- the encryption-bit proof -----------------------------------------------------------

constexpr uint64_t NEW_TABLE = 0x5000;
// Must differ from NEW_TABLE, by which the CR3 hooks tell the switch to the new tables from the
// switch back.
constexpr uint64_t OLD_TABLE = 0x9000;

// Changes the word on the way in only. A second XOR on the way back would restore it and hide the
// mismatch.
void other_mapping(unsigned long cr3)
{
    // The new tables show another page (or ciphertext) at the probe word.
    if (cr3 == NEW_TABLE)
        c_bit_probe ^= 0x5a5a;
}

// Each call lacks just one condition, first the mask and then the status, so either one missing
// must be enough to skip the switch.
TEST_F(SevGuest, CBitProofWithoutMaskTouchesNothing)
{
    cpu_fake.cr3 = OLD_TABLE;
    sev_status = SEV;  // mask 0
    EXPECT_EQ(verify_c_bit_mapping(NEW_TABLE), NEW_TABLE);
    sme_me_mask = MASK;
    sev_status = 0;
    EXPECT_EQ(verify_c_bit_mapping(NEW_TABLE), NEW_TABLE);
    EXPECT_EQ(cpu_fake.cr3_writes, 0u);
    EXPECT_EQ(cpu_fake.cr4_writes, 0u);
}

TEST_F(SevGuest, CBitProofSwitchesAndRestores)
{
    cpu_fake.cr3 = OLD_TABLE;
    cpu_fake.cr4 = 0x3000a0;  // PGE among them
    sev_status = SEV;
    sme_me_mask = MASK;
    hv.rdrand_failures = 3;   // retried until a value comes
    uint64_t seen_cr4 = 0;
    // The hook below captures nothing, so it reaches the local through this static pointer.
    static uint64_t* seen;
    seen = &seen_cr4;
    cpu_fake.on_cr3_write = [](unsigned long v) {
        if (v == NEW_TABLE)
            *seen = cpu_fake.cr4;
    };
    EXPECT_EQ(verify_c_bit_mapping(NEW_TABLE), NEW_TABLE);
    // 0x3000a0 without bit 7 (PGE). Global translations survive a CR3 write, so with PGE on, the
    // probe could be read through the old mapping.
    EXPECT_EQ(seen_cr4, 0x300020u);  // no global pages across the switch
    EXPECT_EQ(cpu_fake.cr3, OLD_TABLE);
    EXPECT_EQ(cpu_fake.cr4, 0x3000a0u);
    // Zero left means that all three failed draws were consumed before the proof went on.
    EXPECT_EQ(hv.rdrand_failures, 0u);
}

TEST_F(SevGuest, CBitProofParksOnAMismatch)
{
    cpu_fake.cr3 = OLD_TABLE;
    sev_status = SEV;
    sme_me_mask = MASK;
    cpu_fake.on_cr3_write = other_mapping;
    const outcome o = run([] { verify_c_bit_mapping(NEW_TABLE); });
    EXPECT_TRUE(o.halted);
    EXPECT_EQ(o.message, "");
    // The park is the sole entry: no termination request goes out before it.
    EXPECT_EQ(exits(), std::vector<std::string>{"park 0xfffffffffffff000"});
}

} // namespace
