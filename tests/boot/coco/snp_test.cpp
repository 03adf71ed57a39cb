// SEV-SNP page state against the simulated hypervisor's reverse map: single
// pages through the MSR protocol, ranges in batches through the GHCB page
// (shapes, partial progress, every refusal), the 2 MiB-to-4 KiB validation
// fallback, and the feature checks and boot-data mapping.
#include <cstring>

#include "boot/coco/snp.h"
#include "standins/phys_fake/phys_fake.h"
#include "tests/boot/coco/sev_fixture.h"
#include "tests/boot/coco/snp_reference.h"
#include "tests/support/boot_page.h"

using namespace sevtest;
using sev_hv::hv;
using sev_hv::psc_fault;
using sev_hv::rmp_entry;
using sev_hv::rmp_state;
using sev_hv::termination;

namespace {

constexpr uint64_t K4 = 0x1000;
constexpr uint64_t M1 = 0x100000;
constexpr uint64_t M2 = 0x200000;
constexpr uint64_t T1 = 1ull << 40;
constexpr uint64_t SNP_GUEST = SEV_STATUS_SEV | SEV_STATUS_SEV_ES | SEV_STATUS_SEV_SNP;
const termination PSC_FAILED{1, 1};
const termination PVALIDATE_FAILED{1, 2};
const termination SNP_UNSUPPORTED{0, 2};

// What the image maps into its new tables.
std::vector<std::pair<uint64_t, uint64_t>> mapped;

class SnpGuest : public SevGuest {
protected:
    void SetUp() override
    {
        SevGuest::SetUp();
        sev_status = SNP_GUEST;
        negotiated_ghcb_version = 2;
        mapped.clear();
    }
};

// ---- the simple model ------------------------------------------------------------

uint64_t entry_word(const snpref::entry& e)
{
    return ((e.address / K4) << 12) | (1ull << 52) | (e.big ? 1ull << 56 : 0);
}

// The reverse map after an acceptance: every frame private and validated,
// backed as the hypervisor chose.
std::map<uint64_t, rmp_entry> model_rmp(const std::vector<snpref::entry>& entries, bool split_2m)
{
    std::map<uint64_t, rmp_entry> m;
    for (const snpref::entry& e : entries) {
        const uint64_t frames = e.big ? 512 : 1;
        for (uint64_t i = 0; i < frames; ++i)
            m[e.address / K4 + i] = {rmp_state::private_page, true, e.big && !split_2m};
    }
    return m;
}

// ---- batches ------------------------------------------------------------------------

struct shape_case {
    const char* name;
    uint64_t start, end;
    size_t batches;
};
void PrintTo(const shape_case& c, std::ostream* os) { *os << c.name; }

const shape_case SHAPE_CASES[] = {
    // 256 pages, one 2 MiB entry, 256 pages: 513 entries in 9 batches.
    {"one_to_five_mib", 1 * M1, 5 * M1, 9},
    {"aligned_128_mib", 0, 128 * M1, 1},
    {"aligned_130_mib", 0, 130 * M1, 2},
    {"single_page", 3 * M1, 3 * M1 + K4, 1},
    {"sixty_five_pages", 8 * K4, 73 * K4, 2},
    {"around_one_tib", T1 - 2 * K4, T1 + M2 + K4, 1},
};

class SnpAccept : public SnpGuest, public ::testing::WithParamInterface<shape_case> {};

TEST_P(SnpAccept, BatchesValidationAndReverseMap)
{
    const shape_case& c = GetParam();
    const outcome o = run([&] { snp_accept_range(c.start, c.end); });
    ASSERT_FALSE(o.halted) << c.name;

    const std::vector<snpref::entry> want = snpref::entries(c.start, c.end);
    ASSERT_EQ(hv.psc_exits.size(), c.batches) << c.name;
    size_t next = 0;
    for (const sev_hv::psc_exit& x : hv.psc_exits) {
        const size_t n = std::min<size_t>(64, want.size() - next);
        EXPECT_EQ(x.cur_entry, 0u) << c.name;
        EXPECT_EQ(x.end_entry, n - 1) << c.name;
        EXPECT_EQ(x.reserved, 0u) << c.name;
        ASSERT_EQ(x.entries.size(), n) << c.name;
        for (size_t i = 0; i < n; ++i)
            EXPECT_EQ(x.entries[i], entry_word(want[next + i])) << c.name << " entry " << next + i;
        next += n;
    }
    EXPECT_EQ(next, want.size()) << c.name;

    // Each entry validated once, at its own address and size, after its
    // batch was assigned.
    std::vector<std::pair<uint64_t, uint64_t>> validated;
    for (const sev_hv::exit_record& r : hv.log) {
        if (r.kind == sev_hv::exit_kind::pvalidate)
            validated.push_back({r.value, r.info1});
    }
    ASSERT_EQ(validated.size(), want.size()) << c.name;
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(validated[i], std::make_pair(want[i].address, uint64_t{want[i].big})) << c.name;

    EXPECT_TRUE(hv.rmp == model_rmp(want, false)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Ranges, SnpAccept, ::testing::ValuesIn(SHAPE_CASES),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(SnpGuest, EmptyRangeOnlySetsUpThePage)
{
    const outcome o = run([] { snp_accept_range(4 * M1, 4 * M1); });
    EXPECT_FALSE(o.halted);
    EXPECT_EQ(active_ghcb, &early_ghcb_page);
    EXPECT_TRUE(hv.psc_exits.empty());
    EXPECT_TRUE(hv.rmp.empty());
}

// The hypervisor returns after 10 entries at a time: the same buffer goes
// back until cur_entry passes end_entry.
TEST_F(SnpGuest, PartialProgressResendsTheBuffer)
{
    hv.cfg.psc_entries_per_exit = 10;
    const outcome o = run([] { snp_accept_range(M1, M1 + 64 * K4); });
    ASSERT_FALSE(o.halted);
    std::vector<unsigned> sent_cur;
    for (const sev_hv::psc_exit& x : hv.psc_exits) {
        sent_cur.push_back(x.cur_entry);
        EXPECT_EQ(x.end_entry, 63u);
    }
    EXPECT_EQ(sent_cur, (std::vector<unsigned>{0, 10, 20, 30, 40, 50, 60}));
    EXPECT_EQ(sev_hv::count(sev_hv::exit_kind::pvalidate), 64u);
    EXPECT_TRUE(hv.rmp == model_rmp(snpref::entries(M1, M1 + 64 * K4), false));
}

// The hypervisor answers the first round honestly, then raises end_entry in
// the page while the guest is between rounds: each round is held against the
// batch the guest built, not against what the page says by then.
TEST_F(SnpGuest, EndRaisedBetweenRoundsTerminates)
{
    hv.cfg.psc_entries_per_exit = 10;
    hv.cfg.psc_fault_kind = psc_fault::raise_end_between_rounds;
    hv.cfg.psc_fault_at = 1;
    const outcome o = run([] { snp_accept_range(M1, M1 + 40 * K4); });
    EXPECT_TRUE(phys_fake_watch_fired());
    EXPECT_EQ(o.term, PSC_FAILED);
    ASSERT_EQ(hv.psc_exits.size(), 2u);
    EXPECT_EQ(hv.psc_exits[1].end_entry, 40u);  // what the guest refused
}

// A 2 MiB entry the hypervisor backs in 4 KiB pieces answers "wrong size":
// its 512 pages are validated one by one.
TEST_F(SnpGuest, TwoMibAnsweredWrongSizeFallsBackTo4k)
{
    hv.cfg.psc_split_2m = true;
    const outcome o = run([] { snp_accept_range(2 * M2, 3 * M2 + K4); });
    ASSERT_FALSE(o.halted);

    std::vector<std::pair<uint64_t, uint64_t>> validated;
    for (const sev_hv::exit_record& r : hv.log) {
        if (r.kind == sev_hv::exit_kind::pvalidate)
            validated.push_back({r.value, r.info1});
    }
    ASSERT_EQ(validated.size(), 1u + 512u + 1u);
    EXPECT_EQ(validated[0], std::make_pair(2 * M2, uint64_t{RMP_PAGE_2M}));
    for (uint64_t i = 0; i < 512; ++i)
        EXPECT_EQ(validated[1 + i], std::make_pair(2 * M2 + i * K4, uint64_t{RMP_PAGE_4K}));
    EXPECT_EQ(validated[513], std::make_pair(3 * M2, uint64_t{RMP_PAGE_4K}));
    EXPECT_TRUE(hv.rmp == model_rmp(snpref::entries(2 * M2, 3 * M2 + K4), true));
}

// ---- refusals ---------------------------------------------------------------------------

struct refusal_case {
    const char* name;
    unsigned per_exit;
    psc_fault fault;
    unsigned fault_at;
    bool no_page;
    bool split_2m;
    unsigned pvalidate_fault_at;
    int pvalidate_rc;
    bool pvalidate_carry;
    termination term;
};
void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

const refusal_case REFUSALS[] = {
    {"cur_entry_goes_back", 10, psc_fault::lower_cur, 2, false, false, 0, 0, false, PSC_FAILED},
    {"end_entry_raised", 10, psc_fault::raise_end, 1, false, false, 0, 0, false, PSC_FAILED},
    {"reserved_word_set", 0, psc_fault::reserved_set, 1, false, false, 0, 0, false, PSC_FAILED},
    {"exit_info_2_error", 0, psc_fault::info2_error, 2, false, false, 0, 0, false, PSC_FAILED},
    {"vmm_error", 0, psc_fault::vmm_error, 1, false, false, 0, 0, false, PSC_FAILED},
    {"no_ghcb_page", 0, psc_fault::none, 0, true, false, 0, 0, false, PSC_FAILED},
    {"pvalidate_2m_fails", 0, psc_fault::none, 0, false, false, 1, 1, false, PVALIDATE_FAILED},
    {"pvalidate_2m_unchanged", 0, psc_fault::none, 0, false, false, 1, 0, true, PVALIDATE_FAILED},
    {"pvalidate_4k_fails", 0, psc_fault::none, 0, false, false, 2, 1, false, PVALIDATE_FAILED},
    {"fallback_piece_fails", 0, psc_fault::none, 0, false, true, 2, 1, false, PVALIDATE_FAILED},
    {"fallback_piece_unchanged", 0, psc_fault::none, 0, false, true, 300, 0, true, PVALIDATE_FAILED},
    // A size mismatch on a 4 KiB entry has nothing to fall back to.
    {"size_mismatch_on_4k", 0, psc_fault::none, 0, false, false, 2, PVALIDATE_FAIL_SIZEMISMATCH, false,
     PVALIDATE_FAILED},
};

class SnpRefusal : public SnpGuest, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(SnpRefusal, Terminates)
{
    const refusal_case& c = GetParam();
    hv.cfg.psc_entries_per_exit = c.per_exit;
    hv.cfg.psc_fault_kind = c.fault;
    hv.cfg.psc_fault_at = c.fault_at;
    hv.cfg.psc_split_2m = c.split_2m;
    hv.cfg.pvalidate_fault_at = c.pvalidate_fault_at;
    hv.cfg.pvalidate_fault_rc = c.pvalidate_rc;
    hv.cfg.pvalidate_fault_carry = c.pvalidate_carry;
    pages.fail_decrypt = c.no_page;

    // One 2 MiB entry and 64 pages: two batches.
    const outcome o = run([] { snp_accept_range(M2, 2 * M2 + 64 * K4); });

    EXPECT_TRUE(o.halted) << c.name;
    EXPECT_EQ(o.term, c.term) << c.name;
    // The failing PVALIDATE is the last: nothing else is validated, nor
    // retried in pieces, after it.
    if (c.pvalidate_fault_at != 0) {
        EXPECT_EQ(hv.pvalidate_calls, c.pvalidate_fault_at) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Hypervisor, SnpRefusal, ::testing::ValuesIn(REFUSALS),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- single pages through the MSR protocol ----------------------------------------------

struct page_case {
    const char* name;
    uint64_t status;
    bool make_private;
    uint32_t psc_error;
    unsigned pvalidate_fault_at;
    // expected
    std::optional<termination> term;
    std::vector<std::string> exits;
    rmp_state state;
};
void PrintTo(const page_case& c, std::ostream* os) { *os << c.name; }

constexpr uint64_t PAGE_ADDR = 0x12345000;
const page_case PAGE_CASES[] = {
    {"private", SNP_GUEST, true, 0, 0, {}, {"msr 0x10000012345014", "pvalidate 0x12345000"},
     rmp_state::private_page},
    {"shared", SNP_GUEST, false, 0, 0, {}, {"pvalidate 0x12345000", "msr 0x20000012345014"}, rmp_state::shared},
    {"private_refused", SNP_GUEST, true, 5, 0, PSC_FAILED, {"msr 0x10000012345014", "msr 0x11100"},
     rmp_state::private_page},
    {"private_not_validated", SNP_GUEST, true, 0, 1, PVALIDATE_FAILED,
     {"msr 0x10000012345014", "pvalidate 0x12345000", "msr 0x21100"}, rmp_state::private_page},
    {"shared_rescind_fails", SNP_GUEST, false, 0, 1, PVALIDATE_FAILED, {"pvalidate 0x12345000", "msr 0x21100"},
     rmp_state::private_page},
    {"not_snp_private", SEV_STATUS_SEV | SEV_STATUS_SEV_ES, true, 0, 0, {}, {}, rmp_state::private_page},
    {"not_snp_shared", SEV_STATUS_SEV | SEV_STATUS_SEV_ES, false, 0, 0, {}, {}, rmp_state::private_page},
};

class SnpPage : public SnpGuest, public ::testing::WithParamInterface<page_case> {};

TEST_P(SnpPage, ChangesStateAndValidation)
{
    const page_case& c = GetParam();
    sev_status = c.status;
    hv.cfg.psc_error = c.psc_error;
    hv.cfg.pvalidate_fault_at = c.pvalidate_fault_at;
    hv.cfg.pvalidate_fault_rc = 1;
    // A shared page about to become private, or a launched guest's private
    // and validated page about to be shared.
    hv.rmp[PAGE_ADDR / K4] = c.make_private ? rmp_entry{rmp_state::shared, false, false}
                                            : rmp_entry{rmp_state::private_page, true, false};

    const outcome o = run([&] {
        if (c.make_private)
            make_page_private(PAGE_ADDR);
        else
            make_page_shared(PAGE_ADDR);
    });

    EXPECT_EQ(o.term, c.term) << c.name;
    EXPECT_EQ(exits(), c.exits) << c.name;
    if (!c.term && !c.exits.empty()) {
        const rmp_entry e = sev_hv::rmp_at(PAGE_ADDR / K4);
        EXPECT_EQ(e.state, c.state) << c.name;
        EXPECT_EQ(e.validated, c.make_private) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, SnpPage, ::testing::ValuesIn(PAGE_CASES),
                         [](const auto& i) { return std::string(i.param.name); });

// On the UEFI road detect_sev has not run: no GHCB page, each page through
// the MSR protocol.
TEST_F(SnpGuest, AcceptanceBeforeDetectionUsesTheMsrProtocol)
{
    sev_status = 0;
    const outcome o = run([] { snp_accept_range(M2 - K4, M2 + K4); });
    ASSERT_FALSE(o.halted);
    EXPECT_EQ(exits(), (std::vector<std::string>{"msr 0x100000001ff014", "pvalidate 0x1ff000",
                                                 "msr 0x10000000200014", "pvalidate 0x200000"}));
    EXPECT_EQ(active_ghcb, nullptr);
    EXPECT_TRUE(hv.rmp == model_rmp(snpref::entries(M2 - K4, M2 + K4), false));
}

// ---- unsupported features ----------------------------------------------------------------

struct feature_case {
    uint64_t status;
    uint64_t unsupported;
};

TEST(SnpFeatures, UnsupportedMask)
{
    const feature_case cases[] = {
        {0x7, 0},
        {0x207, 0},                 // bit 9 is supported
        {0x10007, 0x10000},         // bit 16 is not
        {0x10003, 0},               // not an SNP guest: nothing counts
        {0x24387, 0},               // every supported bit
        {0x4 | 0x8, 0x8},
        {~0ull, 0xfffffffffffdbc78},
        {~0ull & ~SEV_STATUS_SEV_SNP, 0},
        {0x8000000000000004, 0x8000000000000000},
    };
    for (const feature_case& c : cases)
        EXPECT_EQ(snp_unsupported_features(c.status), c.unsupported) << std::hex << c.status;
}

struct reject_case {
    const char* name;
    uint64_t status;
    uint16_t version;
    bool no_page;
    // expected
    std::optional<termination> term;
    std::vector<std::string> page_exits;  // "page <code> <info1> <info2>"
};
void PrintTo(const reject_case& c, std::ostream* os) { *os << c.name; }

const reject_case REJECT_CASES[] = {
    {"not_snp", SEV_STATUS_SEV | SEV_STATUS_SEV_ES | 0x10000, 2, false, {}, {}},
    {"all_supported", SNP_GUEST | 0x24380, 2, false, {}, {}},
    {"version_1_msr_protocol", SNP_GUEST | 0x10000, 1, false, SNP_UNSUPPORTED, {}},
    {"no_page_msr_protocol", SNP_GUEST | 0x10000, 2, true, SNP_UNSUPPORTED, {}},
    {"version_2_reports_the_bits", SNP_GUEST | 0x10000 | 0x200, 2, false, SNP_UNSUPPORTED,
     {"page 0x8000fffe 0x20 0x10000"}},
};

class SnpReject : public SnpGuest, public ::testing::WithParamInterface<reject_case> {};

TEST_P(SnpReject, TerminatesWithTheBits)
{
    const reject_case& c = GetParam();
    sev_status = c.status;
    negotiated_ghcb_version = c.version;
    pages.fail_decrypt = c.no_page;

    const outcome o = run([] { snp_reject_unsupported(); });

    EXPECT_EQ(o.halted, c.term.has_value()) << c.name;
    EXPECT_EQ(o.term, c.term) << c.name;
    std::vector<std::string> page_exits;
    for (const sev_hv::exit_record& r : hv.log) {
        if (r.kind == sev_hv::exit_kind::page) {
            char b[96];
            std::snprintf(b, sizeof b, "page 0x%llx 0x%llx 0x%llx", static_cast<unsigned long long>(r.value),
                          static_cast<unsigned long long>(r.info1), static_cast<unsigned long long>(r.info2));
            page_exits.push_back(b);
        }
    }
    EXPECT_EQ(page_exits, c.page_exits) << c.name;
    if (!c.page_exits.empty()) {
        EXPECT_EQ(early_ghcb_page.protocol_version, 0u) << c.name;  // left as the fresh page had it
    }
}

INSTANTIATE_TEST_SUITE_P(Status, SnpReject, ::testing::ValuesIn(REJECT_CASES),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- boot data --------------------------------------------------------------------------------

struct boot_data_case {
    const char* name;
    uint64_t status;
    bool blob;
    size_t mappings;
};
void PrintTo(const boot_data_case& c, std::ostream* os) { *os << c.name; }

const boot_data_case BOOT_DATA_CASES[] = {
    {"snp_with_blob", SNP_GUEST, true, 2},
    // An SNP guest whose firmware gave no blob: nothing at address 0 is read.
    {"snp_without_blob", SNP_GUEST, false, 0},
    {"not_snp", SEV_STATUS_SEV | SEV_STATUS_SEV_ES, true, 0},
};

class SnpBootData : public SnpGuest, public ::testing::WithParamInterface<boot_data_case> {};

TEST_P(SnpBootData, MapsBlobAndTableThenProvesTheCBit)
{
    const boot_data_case& c = GetParam();
    sev_status = c.status;
    sme_me_mask = 1ull << CBIT;
    BootPage page(BootPage::below_4g);
    boot_params* bp = page.bp;
    auto* blob = static_cast<cc_blob_sev_info*>(low_alloc(sizeof(cc_blob_sev_info)));
    blob->magic = CC_BLOB_SEV_HDR_MAGIC;
    blob->cpuid_phys = 0x7f000000;
    blob->cpuid_len = 0x1000;
    bp->cc_blob_address = c.blob ? static_cast<uint32_t>(reinterpret_cast<uint64_t>(blob)) : 0;
    // Readable memory at address 0, so that a read of a record there shows
    // as mappings rather than a crash.
    PhysFake low;
    low.add(0, 4096, 0x11);
    low.install();

    uint64_t result = 0;
    const outcome o = run([&] { result = map_snp_boot_data(0x5000); });
    PhysFake::uninstall();

    EXPECT_FALSE(o.halted) << c.name;
    EXPECT_EQ(result, 0x5000u) << c.name;
    ASSERT_EQ(mapped.size(), c.mappings) << c.name;
    if (c.mappings) {
        const uint64_t b = reinterpret_cast<uint64_t>(blob);
        EXPECT_EQ(mapped[0], std::make_pair(b, b + 40)) << c.name;
        EXPECT_EQ(mapped[1], std::make_pair(uint64_t{0x7f000000}, uint64_t{0x7f001000})) << c.name;
    }
    // The C-bit proof ran on the new table: CR3 switched there and back.
    EXPECT_EQ(cpu_fake.cr3_writes, 2u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Guests, SnpBootData, ::testing::ValuesIn(BOOT_DATA_CASES),
                         [](const auto& i) { return std::string(i.param.name); });

} // namespace

// The identity-map set-up's range mapper, as map_snp_boot_data calls it.
extern "C" void map_identity_range(uint64_t start, uint64_t end)
{
    mapped.push_back({start, end});
}
