// The GHCB protocol: termination, the page's set-up and release, the request
// funnel and its reading of the hypervisor's answer; and the simulated
// hypervisor's own re-entrancy detector.
#include <cstring>

#include "boot/coco/inat.h"
#include "boot/extract/cpuflags.h"
#include "tests/boot/coco/sev_fixture.h"

using namespace sevtest;
using sev_hv::hv;
using sev_hv::termination;

namespace {

// Kept as an integer because the tests do arithmetic on it. It has to stay above REG, whose
// initializer reads it: within one source file, globals are initialized in order of definition.
const uint64_t PAGE = reinterpret_cast<uint64_t>(&early_ghcb_page);

TEST_F(SevGuest, TerminateSendsSetAndCodeThenHalts)
{
    const outcome o = run([] { ghcb_msr_terminate(1, 5); });
    EXPECT_TRUE(o.halted);
    EXPECT_EQ(o.term, (termination{1, 5}));
    // The code sits from bit 16, the set from bit 12 and the request number 0x100 in the low bits:
    // 5 << 16 | 1 << 12 | 0x100 = 0x51100.
    EXPECT_EQ(exits(), std::vector<std::string>{"msr 0x51100"});
}

struct setup_case {
    const char* name;
    uint64_t status;
    bool fail_decrypt;
    bool refuse;
    uint64_t gfn_delta;
    // expected
    bool ready;
    // Empty means the guest must run to the end: the test derives the expected halt from this
    // field.
    std::optional<termination> term;
    std::vector<std::string> exits;
};

// The registration request as it appears in the exit log. The page is 4K aligned, so its low 12
// bits are free to carry the request number 0x12. SETUP_CASES copies this string, so it must be
// defined before that table.
const std::string REG = "msr " + [] {
    char b[32];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(PAGE | 0x12));
    return std::string(b);
}();

class GhcbSetup : public SevGuest, public ::testing::WithParamInterface<setup_case> {};

TEST_P(GhcbSetup, SharesZeroesPublishesAndRegisters)
{
    const setup_case& c = GetParam();
    sev_status = c.status;
    pages.fail_decrypt = c.fail_decrypt;
    hv.cfg.refuse_registration = c.refuse;
    hv.cfg.registration_gfn_delta = c.gfn_delta;
    // A non-zero fill tells a page that was zeroed from one that was never written.
    std::memset(&early_ghcb_page, 0xaa, sizeof early_ghcb_page);
    // Emptied first, so that a non-null entry after the call proves that set-up filled the
    // directories.
    std::memset(escape_attr_dir, 0, sizeof escape_attr_dir);

    bool ready = false;
    // If the guest halts inside the call, the assignment is not reached and ready keeps its
    // initial false, which is what the terminating cases expect.
    const outcome o = run([&] { ready = setup_early_ghcb(); });

    EXPECT_EQ(ready, c.ready);
    EXPECT_EQ(o.term, c.term);
    EXPECT_EQ(o.halted, c.term.has_value());
    EXPECT_EQ(exits(), c.exits);
    if (c.fail_decrypt) {
        EXPECT_EQ(active_ghcb, nullptr);
        EXPECT_EQ(early_ghcb_page.save.rax, 0xaaaaaaaaaaaaaaaaull);  // never written while private
    } else {
        EXPECT_EQ(active_ghcb, &early_ghcb_page);
        EXPECT_EQ(early_ghcb_page.save.rax, 0u);
        EXPECT_EQ(early_ghcb_page.ghcb_usage, 0u);
        EXPECT_NE(escape_attr_dir[1][0], nullptr);  // the decoder can run
    }
}

// The exit list shows how far set-up got: sharing comes first, then registration (SNP only), then
// termination. A refusal and an answer naming another frame both end in set 1, code 0, sent as
// 0x1100. A failed share returns false without halting.
const setup_case SETUP_CASES[] = {
    {"es_guest_no_registration", SEV_STATUS_SEV | SEV_STATUS_SEV_ES, false, false, 0, true, {}, {"decrypt ghcb"}},
    {"snp_guest_registers", 7, false, false, 0, true, {}, {"decrypt ghcb", REG}},
    {"snp_registration_refused", 7, false, true, 0, false, termination{1, 0}, {"decrypt ghcb", REG, "msr 0x1100"}},
    {"snp_registration_other_frame", 7, false, false, 1, false, termination{1, 0}, {"decrypt ghcb", REG, "msr 0x1100"}},
    {"page_cannot_be_shared", 7, true, false, 0, false, {}, {"decrypt ghcb"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, GhcbSetup, ::testing::ValuesIn(SETUP_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- release ----------------------------------------------------------------------------

TEST_F(SevGuest, TeardownWithoutSetUpDoesNothing)
{
    const outcome o = run([] { teardown_early_ghcb(); });
    EXPECT_FALSE(o.halted);
    EXPECT_EQ(cpu_fake.cpuid_calls, 0u);  // not even the RDRAND question
    EXPECT_TRUE(exits().empty());
}

struct teardown_case {
    const char* name;
    bool rdrand;
    bool fail_encrypt;
    bool fail_not_present;
    // Null when the release succeeds; otherwise the exact text, trailing newline included.
    const char* fatal;
    std::vector<std::string> exits;
};

const teardown_case TEARDOWN_CASES[] = {
    {"releases", true, false, false, nullptr, {"encrypt ghcb", "not present ghcb"}},
    {"no_rdrand", false, false, false,
     "RDRAND instruction not supported - no trusted source of randomness available\n", {}},
    {"encrypt_fails", true, true, false, "Can't map GHCB page encrypted", {"encrypt ghcb"}},
    {"unmap_fails", true, false, true, "Can't unmap GHCB page", {"encrypt ghcb", "not present ghcb"}},
};

class GhcbTeardown : public SevGuest, public ::testing::WithParamInterface<teardown_case> {};

TEST_P(GhcbTeardown, ReEncryptsAndUnmaps)
{
    const teardown_case& c = GetParam();
    // RDRAND is reported in bit 30 of ECX for leaf 1.
    cpu_fake_set_cpuid(1, CPU_FAKE_ANY_SUBLEAF, 0, 0, c.rdrand ? 1u << 30 : 0, 0);
    // Set by hand, since teardown returns at once when no page is active.
    active_ghcb = &early_ghcb_page;
    pages.fail_encrypt = c.fail_encrypt;
    pages.fail_not_present = c.fail_not_present;

    const outcome o = run([] { teardown_early_ghcb(); });

    EXPECT_EQ(o.halted, c.fatal != nullptr);
    EXPECT_EQ(o.message, c.fatal ? c.fatal : "");
    EXPECT_FALSE(o.term.has_value());  // the hypervisor is not told
    // The order matters: the page is encrypted again before it is unmapped, and a failure stops
    // the sequence there. Without RDRAND neither step is tried.
    EXPECT_EQ(exits(), c.exits);
    // The pointer survives even a successful release, so a non-null active_ghcb does not prove
    // that the page is still mapped.
    EXPECT_EQ(active_ghcb, &early_ghcb_page);
}

INSTANTIATE_TEST_SUITE_P(Cases, GhcbTeardown, ::testing::ValuesIn(TEARDOWN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SevGuest, EarlyGhcbPageCoversExactlyThePage)
{
    EXPECT_TRUE(is_early_ghcb_page(PAGE));
    EXPECT_TRUE(is_early_ghcb_page(PAGE + 0x7ff));
    EXPECT_TRUE(is_early_ghcb_page(PAGE + 0xfff));
    // The range is half open: offset 0xfff is the last byte inside, 0x1000 the first outside.
    EXPECT_FALSE(is_early_ghcb_page(PAGE + 0x1000));
    EXPECT_FALSE(is_early_ghcb_page(PAGE - 1));
}

// ---- the request funnel -------------------------------------------------------------------

struct request_case {
    const char* name;
    uint64_t info1, info2;
    es_result result;
    uint64_t vector, error_code;
};

// Marks a field the funnel must leave alone; it differs from every vector and error code in the
// table.
constexpr uint64_t UNTOUCHED = 0xdeadbeef;

// Only the low half of info1 counts: 0 is success, 1 an exception to read from info2. There bits
// 0-7 hold the vector, 8-10 the type (3 for an exception), bit 11 says an error code is present,
// bit 31 marks the word valid, and the high half is the error code. So 0x580000b0d gives vector
// 0x0d = 13, type 3 and error code 5. Vector 14 is refused even when well formed.
const request_case REQUEST_CASES[] = {
    {"ok", 0, 0, ES_OK, UNTOUCHED, UNTOUCHED},
    {"ok_high_half_ignored", 0x500000000ull, 0, ES_OK, UNTOUCHED, UNTOUCHED},
    {"gp_without_error_code", 1, 0x8000030d, ES_EXCEPTION, 13, UNTOUCHED},
    {"gp_with_error_code", 1, 0x0000000580000b0dull, ES_EXCEPTION, 13, 5},
    {"ud", 1, 0x80000306, ES_EXCEPTION, 6, UNTOUCHED},
    {"page_fault_refused", 1, 0x8000030e, ES_VMM_ERROR, UNTOUCHED, UNTOUCHED},
    {"not_valid", 1, 0x0000030d, ES_VMM_ERROR, UNTOUCHED, UNTOUCHED},
    {"not_an_exception", 1, 0x8000020d, ES_VMM_ERROR, UNTOUCHED, UNTOUCHED},
    {"info1_2", 2, 0, ES_VMM_ERROR, UNTOUCHED, UNTOUCHED},
};

class GhcbRequest : public SevGuest, public ::testing::WithParamInterface<request_case> {};

TEST_P(GhcbRequest, ReadsTheAnswer)
{
    const request_case& c = GetParam();
    negotiated_ghcb_version = 2;
    hv.cfg.inject_exit_info = true;
    hv.cfg.inject_info1 = c.info1;
    hv.cfg.inject_info2 = c.info2;
    early_ghcb_page.ghcb_usage = 7;  // the funnel sets the standard format
    es_em_ctxt ctxt{};
    ctxt.fi.vector = ctxt.fi.error_code = UNTOUCHED;

    // Clearing must come before the register is set, because it wipes the valid bits that mark
    // which fields the request supplies.
    ghcb_clear(&early_ghcb_page);
    GHCB_SET(&early_ghcb_page, rax, 0x80);
    const es_result r = ghcb_request(&early_ghcb_page, &ctxt, SVM_EXIT_RDTSC, 0, 0);

    EXPECT_EQ(r, c.result);
    EXPECT_EQ(ctxt.fi.vector, c.vector);
    EXPECT_EQ(ctxt.fi.error_code, c.error_code);
    EXPECT_EQ(early_ghcb_page.protocol_version, 2u);
    // Exactly one exit, made through the page and not the MSR; 0x6e is the SVM exit code for
    // RDTSC.
    EXPECT_EQ(exits(), std::vector<std::string>{"page 0x6e"});
}

INSTANTIATE_TEST_SUITE_P(Cases, GhcbRequest, ::testing::ValuesIn(REQUEST_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SevGuest, ClearDropsExitCodeAndValidBits)
{
    std::memset(&early_ghcb_page, 0xff, sizeof early_ghcb_page);
    ghcb_clear(&early_ghcb_page);
    EXPECT_EQ(early_ghcb_page.save.sw_exit_code, 0u);
    EXPECT_EQ(early_ghcb_page.save.valid_bitmap[0], 0u);
    EXPECT_EQ(early_ghcb_page.save.valid_bitmap[1], 0u);
    // Old register values survive a clear, so a field may be trusted only if its valid bit is set.
    EXPECT_EQ(early_ghcb_page.save.rax, ~0ull);  // the rest stays
}

// The simulated hypervisor must notice a guest that executes CPUID or an
// MSR-protocol request while a page request is half built; otherwise the
// tests above could not catch such a guest.
TEST_F(SevGuest, HypervisorCatchesAHalfBuiltRequest)
{
    ghcb_clear(&early_ghcb_page);
    // From here the page holds an unsent request, so each of the next two calls must add one
    // violation.
    GHCB_SET(&early_ghcb_page, rax, 1);
    cpuid_regs r;
    cpu_cpuid(1, 0, &r);
    (void)ghcb_msr_exchange(GHCB_MSR_SEV_INFO_REQ);
    EXPECT_EQ(hv.violations.size(), 2u);
    // Both violations were provoked on purpose, so they are dropped from the shared hv once
    // counted.
    hv.violations.clear();
}

} // namespace
