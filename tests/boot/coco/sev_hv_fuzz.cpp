// Fuzz target: the SEV guest against a hostile hypervisor. The input picks
// what the guest does (a #VC for a port instruction in any form, CPUID,
// RDTSC or RDTSCP; the early CPUID handler; an acceptance of a range; a
// single page through the MSR protocol), for CPUID an SNP CPUID table (one
// in eight to refuse) and the processor state its fix-ups read, and
// then scripts every answer the simulated hypervisor (standins/sev_hv)
// gives: GHCB exit informations, registers and their valid bits, the shared
// buffer, page-state headers and entries per round, writes to the shared
// page while the guest runs, PVALIDATE results and MSR-protocol answers.
// Once the input runs out the hypervisor answers honestly.
//
// After each input: the guest either completed, with its effect confined to
// the registers and operand memory the instruction names, or it sent one
// termination request and halted, with a reason its road allows and that
// something of the run earned: an answer it must not accept (after which it
// terminated at once), a table it must refuse or that cannot give the size
// asked, an exit it cannot serve. A CPUID answered from the table gives
// what an independent model of the table and its fix-ups gives
// (snp_reference.h), asking the hypervisor only the query a fix-up needs.
// The guest validated and asked to change only pages of its request, and
// every one of them once; it sent no more page-state rounds than the
// answers called for. The instruction bytes, the register frame and the
// operand buffers are exact allocations, so AddressSanitizer reports any
// access past them.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "boot/coco/ghcb.h"
#include "boot/coco/sev.h"
#include "boot/coco/snp.h"
#include "boot/coco/vc.h"
#include "boot/extract/cpuflags.h"
#include "standins/boot_platform/fake_platform.h"
#include "standins/cpu_fake/cpu_fake.h"
#include "standins/sev_hv/sev_hv.h"
#include "tests/boot/coco/snp_reference.h"
#include "tests/support/fuzz_script.h"
#include "tests/support/fatal_stop.h"

using sev_hv::hv;
using sev_hv::termination;

namespace {

constexpr uint64_t K4 = 0x1000;
constexpr uint64_t M2 = 0x200000;
constexpr uint64_t T1 = 1ull << 40;
constexpr uint64_t ES_GUEST = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
constexpr uint64_t SNP_GUEST = ES_GUEST | SEV_STATUS_SEV_SNP;
constexpr termination GENERAL{SEV_TERM_SET_GEN, GHCB_SEV_ES_GEN_REQ};
constexpr termination REGISTER{SEV_TERM_SET_GUEST, GHCB_TERM_REGISTER};
constexpr termination PSC{SEV_TERM_SET_GUEST, GHCB_TERM_PSC};
constexpr termination PVALIDATE{SEV_TERM_SET_GUEST, GHCB_TERM_PVALIDATE};
constexpr termination CPUID_HV{SEV_TERM_SET_GUEST, GHCB_TERM_CPUID_HV};
constexpr termination CPUID_TABLE{SEV_TERM_SET_GUEST, GHCB_TERM_CPUID};

fuzz_script in;
bool scripting;      // off while the target sets the guest up
bool guest_running;  // the guest's code is what runs (for the load watch)

enum scenario_kind { VC_GHCB, VC_EARLY, ACCEPT, MSR_PAGES, SCENARIOS };
scenario_kind scenario;

// ---- what the guest owes ---------------------------------------------------------

// Every termination a run may end in, with what earned it: an answer of the
// hypervisor's (or PVALIDATE's) the guest must not accept, a table entry or
// blob the guest must refuse, or a request the guest cannot serve. A halt
// that nothing earned is the guest's fault, whatever its road allows.
struct cause {
    termination t;
    const char* why;
};
std::vector<cause> earned;

void earn(termination t, const char* why)
{
    earned.push_back({t, why});
}

// After an answer the guest must not accept, the very next thing it does
// is this termination request.
bool owed_set;
termination owed;

void owe(termination t, const char* why)
{
    earn(t, why);
    if (!owed_set) {
        owed_set = true;
        owed = t;
    }
}

void psc_answer_settle();

// Every request or instruction the guest issues passes here first.
void guest_event(const termination* term)
{
    psc_answer_settle();
    if (!owed_set)
        return;
    if (term == nullptr)
        fail("the guest went on after an answer it must not accept (owed %u,%u)", owed.set, owed.code);
    if (!(*term == owed))
        fail("termination %u,%u where %u,%u was owed", term->set, term->code, owed.set, owed.code);
}

// ---- page-state changes over the GHCB page -----------------------------------------

// The batches an acceptance of [start, end) is made of, as the guest must
// build them: 2 MiB entries wherever a whole aligned 2 MiB remains.
std::vector<snp_psc_desc> batches;
std::vector<snpref::entry> entries;  // every batch's entries, in order
unsigned entries_sent;               // entries of the batches sent so far
unsigned batches_sent;
unsigned psc_rounds;
unsigned psc_lenient_answers;  // answers that may call for another round
unsigned built_end;            // end_entry of the batch in flight as built
unsigned progress;             // cur_entry of the last answer accepted in it
uint8_t psc_left[sizeof(snp_psc_desc)];  // the shared buffer as the hypervisor left it
bool psc_left_valid;

void build_batches(uint64_t start, uint64_t end)
{
    batches.clear();
    entries = snpref::entries(start, end);
    for (size_t at = 0; at < entries.size();) {
        snp_psc_desc d;
        memset(&d, 0, sizeof d);
        unsigned i = 0;
        for (; i < VMGEXIT_PSC_MAX_ENTRY && at < entries.size(); ++i, ++at) {
            d.entries[i].gfn = entries[at].address / K4;
            d.entries[i].operation = SNP_PAGE_PRIVATE;
            d.entries[i].pagesize = entries[at].big ? RMP_PAGE_2M : RMP_PAGE_4K;
        }
        d.hdr.end_entry = static_cast<uint16_t>(i - 1);
        batches.push_back(d);
    }
}

// The answer in flight: the header as handed back, and what the guest
// first read of each field (the hypervisor may write the page while the
// guest runs: at the n-th read of a field it can put another value there).
enum hdr_field { HDR_CUR, HDR_END, HDR_RESERVED, HDR_FIELDS };
constexpr unsigned HDR_OFF[HDR_FIELDS] = {0, 2, 4};
constexpr unsigned HDR_SIZE[HDR_FIELDS] = {2, 2, 4};

struct psc_answer {
    bool pending;
    uint8_t* hdr;  // the live header in the shared buffer
    uint32_t value[HDR_FIELDS];   // as handed back
    bool loaded[HDR_FIELDS];
    uint32_t first[HDR_FIELDS];   // as the guest first read it
    unsigned loads[HDR_FIELDS];
    uint64_t info1, info2;
    // One write while the guest runs: before its `at`-th read of `field`.
    bool late_armed;
    unsigned late_field, late_at;
    uint32_t late_value;
} ans;

__attribute__((no_sanitize("coverage"))) uint32_t hdr_get(const uint8_t* hdr, unsigned f)
{
    uint32_t v = 0;
    memcpy(&v, hdr + HDR_OFF[f], HDR_SIZE[f]);
    return v;
}

// The guest's reads of the shared header, seen through the compiler's load
// instrumentation (-fsanitize-coverage=trace-loads).
__attribute__((no_sanitize("coverage"))) void guest_load(const void* p, size_t size)
{
    if (!guest_running || !ans.pending || hv.serving)
        return;
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    const uintptr_t h = reinterpret_cast<uintptr_t>(ans.hdr);
    if (a + size <= h || a >= h + sizeof(psc_hdr))
        return;
    for (unsigned f = 0; f < HDR_FIELDS; ++f) {
        const uintptr_t fs = h + HDR_OFF[f];
        if (a + size <= fs || a >= fs + HDR_SIZE[f])
            continue;
        if (ans.late_armed && ans.late_field == f && ans.loads[f] == ans.late_at) {
            memcpy(ans.hdr + HDR_OFF[f], &ans.late_value, HDR_SIZE[f]);
            memcpy(psc_left + HDR_OFF[f], &ans.late_value, HDR_SIZE[f]);
            ans.late_armed = false;
        }
        ++ans.loads[f];
        if (!ans.loaded[f]) {
            ans.loaded[f] = true;
            ans.first[f] = hdr_get(ans.hdr, f);
        }
    }
}

// An answer the guest must hold against its own request: ES_OK with no
// error, the reserved word 0, the batch not widened beyond what the guest
// built, cur_entry not below the progress already accepted (whatever the
// page held when the round went out: the hypervisor may have written it).
// Anything else must end the guest with reason (1, 1) before it does
// anything more.
void psc_answer_settle()
{
    if (!ans.pending)
        return;
    ans.pending = false;
    uint32_t v[HDR_FIELDS];
    for (unsigned f = 0; f < HDR_FIELDS; ++f)
        v[f] = ans.loaded[f] ? ans.first[f] : ans.value[f];
    const bool bad = static_cast<uint32_t>(ans.info1) != 0 || ans.info2 != 0 || v[HDR_RESERVED] != 0 ||
                     v[HDR_END] > built_end || v[HDR_CUR] < progress;
    if (bad)
        owe(PSC, "a page-state answer with an error, the reserved word set, the batch widened or progress undone");
    else
        progress = v[HDR_CUR];
}

// Objections of the simulation up to the last answer.
size_t violations_seen;
// The hypervisor made the GHCB page private through a resent buffer.
bool hv_took_ghcb_page;

void psc_request(ghcb* g, const ghcb& request)
{
    const size_t violations = violations_seen;
    const uint8_t* sent = request.shared_buffer;
    const bool fresh = !psc_left_valid || memcmp(sent, psc_left, sizeof psc_left) != 0;
    if (fresh) {
        if (batches_sent >= batches.size())
            fail("page-state request beyond the range");
        const snp_psc_desc& want = batches[batches_sent];
        if (memcmp(sent, &want, sizeof want) != 0)
            fail("page-state request %u is not the batch the range needs", batches_sent);
        built_end = want.hdr.end_entry;
        progress = 0;
        entries_sent += built_end + 1;
        ++batches_sent;
    } else {
        // A resent buffer holds what the hypervisor left in it: the
        // simulation's objections to its entries are the hypervisor's own
        // doing. That a round had nothing left to do stays the guest's.
        std::vector<std::string>& v = hv.violations;
        for (size_t i = v.size(); i-- > violations;) {
            if (v[i].rfind("page-state operation", 0) == 0 || v[i].rfind("2 MiB page-state entry", 0) == 0)
                v.erase(v.begin() + static_cast<long>(i));
        }
        // So is an entry there that made the GHCB page itself private (the
        // guest's own batches never name it): the objection to every exit
        // through that page from then on is the hypervisor's too.
        const auto page = hv.rmp.find(reinterpret_cast<uint64_t>(g) / K4);
        hv_took_ghcb_page |= page != hv.rmp.end() && page->second.state == sev_hv::rmp_state::private_page;
    }
    ++psc_rounds;
    if (psc_rounds > batches_sent + psc_lenient_answers)
        fail("page-state round %u: more than the %u batches and %u partial answers call for", psc_rounds,
             batches_sent, psc_lenient_answers);

    auto* live = reinterpret_cast<snp_psc_desc*>(g->shared_buffer);
    const psc_hdr* sent_hdr = reinterpret_cast<const psc_hdr*>(sent);
    memset(&ans, 0, sizeof ans);
    const uint8_t mode = scripting ? in.u8() : 0;
    if (mode & 1) {
        // Partial progress: the simulation did every entry, the answer
        // claims k of them.
        const unsigned todo = sent_hdr->end_entry >= sent_hdr->cur_entry
                                  ? sent_hdr->end_entry - sent_hdr->cur_entry + 1u : 0u;
        live->hdr.cur_entry = static_cast<uint16_t>(sent_hdr->cur_entry + in.u8() % (todo + 1));
    }
    if (mode & 2) {
        live->hdr.cur_entry = in.u16();
        live->hdr.end_entry = in.u16();
    }
    if (mode & 4)
        live->hdr.reserved = in.u32();
    if (mode & 8)
        GHCB_SET(g, sw_exit_info_1, in.u64());
    if (mode & 16)
        GHCB_SET(g, sw_exit_info_2, in.u64());
    if (mode & 32) {
        const unsigned i = in.u8() % VMGEXIT_PSC_MAX_ENTRY;
        const uint64_t w = in.u64();
        memcpy(&live->entries[i], &w, sizeof w);
    }
    if (mode & 64) {
        // A value for cur_entry or end_entry, written while the guest
        // runs; kept to what a descriptor can hold, so that a buffer the
        // guest sends again stays well-formed.
        ans.late_armed = true;
        ans.late_field = in.u8() % 2;
        ans.late_at = in.u8() % 8;
        ans.late_value = ans.late_field == HDR_CUR ? in.u8() % (VMGEXIT_PSC_MAX_ENTRY + 1)
                                                   : in.u8() % VMGEXIT_PSC_MAX_ENTRY;
    }
    if (mode & 128) {
        // An entry aimed at the GHCB page itself, for the guest to send
        // again: the hypervisor may change any page's state, the page the
        // guest talks to it through included.
        psc_entry& e = live->entries[in.u8() % VMGEXIT_PSC_MAX_ENTRY];
        e.gfn = reinterpret_cast<uint64_t>(g) / K4;
        e.operation = SNP_PAGE_PRIVATE;
        e.pagesize = RMP_PAGE_4K;
    }
    if (mode != 0)
        ++psc_lenient_answers;

    ans.pending = true;
    ans.hdr = g->shared_buffer;
    for (unsigned f = 0; f < HDR_FIELDS; ++f)
        ans.value[f] = hdr_get(ans.hdr, f);
    ans.info1 = g->save.sw_exit_info_1;
    ans.info2 = g->save.sw_exit_info_2;
    memcpy(psc_left, g->shared_buffer, sizeof psc_left);
    psc_left_valid = true;
    violations_seen = hv.violations.size();
}

// ---- validation --------------------------------------------------------------------

// The pages of the request, each to be validated once.
uint64_t req_start, req_end;
std::vector<uint8_t> validated;
// Acceptance validates the entries in order, each once; a 2 MiB entry
// answered "size mismatch" in its 512 pages of 4 KiB, in order.
unsigned next_entry;
unsigned pieces_left;
uint64_t next_piece;
// MSR-protocol pages: the last page asked for, and the last one rescinded.
uint64_t msr_psc_page = ~0ull;
uint64_t rescinded_page = ~0ull;
unsigned msr_op;  // the operation the scenario asks for

bool in_request(uint64_t a, uint64_t size)
{
    return a >= req_start && a < req_end && size <= req_end - a;
}

void mark_validated(uint64_t a, uint64_t size)
{
    for (uint64_t p = a; p < a + size; p += K4) {
        uint8_t& v = validated[(p - req_start) / K4];
        if (v)
            fail("page %#llx validated twice", static_cast<unsigned long long>(p));
        v = 1;
    }
}

void script_pvalidate(uint64_t vaddr, int page_size, bool validate, pvalidate_result* r)
{
    guest_event(nullptr);
    const uint64_t size = page_size == RMP_PAGE_2M ? M2 : K4;
    if (!in_request(vaddr, size) || vaddr % size != 0)
        fail("PVALIDATE of %#llx (%s) outside the request", static_cast<unsigned long long>(vaddr),
             size == M2 ? "2 MiB" : "4 KiB");
    if (scenario == ACCEPT) {
        if (!validate)
            fail("acceptance rescinds a page");
        if (pieces_left > 0) {
            if (vaddr != next_piece || size != K4)
                fail("PVALIDATE other than the next 4 KiB piece of a 2 MiB entry");
        } else {
            if (next_entry >= entries_sent)
                fail("PVALIDATE of a page whose page-state change was never asked");
            const snpref::entry& e = entries[next_entry];
            if (vaddr != e.address || (size == M2) != e.big)
                fail("PVALIDATE other than the next entry of the request");
        }
    } else {
        if (validate != (msr_op == SNP_PAGE_PRIVATE))
            fail("PVALIDATE with the wrong validate flag");
        if (validate && msr_psc_page != vaddr)
            fail("page validated before its page-state change");
    }

    const uint8_t mode = scripting ? in.u8() : 0;
    if (mode != 0) {
        static const int RCS[4] = {0, PVALIDATE_FAIL_INPUT, PVALIDATE_FAIL_SIZEMISMATCH, 0};
        r->rc = (mode >> 1 & 3) == 3 ? in.u8() : RCS[mode >> 1 & 3];
        r->unchanged = mode & 1;
    }
    if (r->unchanged) {
        owe(PVALIDATE, "PVALIDATE left the page as it was");
    } else if (r->rc == PVALIDATE_FAIL_SIZEMISMATCH && size == M2 && scenario == ACCEPT) {
        pieces_left = M2 / K4;
        next_piece = vaddr;
    } else if (r->rc != 0) {
        owe(PVALIDATE, "PVALIDATE failed");
    } else if (validate) {
        mark_validated(vaddr, size);
        if (scenario == ACCEPT && pieces_left > 0) {
            next_piece += K4;
            next_entry += --pieces_left == 0;
        } else if (scenario == ACCEPT) {
            ++next_entry;
        }
    } else {
        rescinded_page = vaddr;
    }
}

// ---- the CPUID table's answers --------------------------------------------------------

// The table as the firmware handed it over (not the guest's copy of it):
// count 0 when there is none.
constexpr unsigned TABLE_MAX = 8;
snp_cpuid_fn table_given[TABLE_MAX];
uint32_t table_given_count;
// The CPUID in hand is answered from the table: every CPUID the hypervisor
// is asked is a fix-up's query, the one `table_plan` names.
bool cpuid_from_table;
snpref::table_answer table_plan;

// What the guest enables XSAVE for: XCR0 under CR4.OSXSAVE, else its reset
// value.
uint64_t enabled_xcr0()
{
    return (cpu_fake.cr4 & X86_CR4_OSXSAVE) ? hv.xcr0 : 1;
}

// The answer the table owes for (fn, subfn), by the independent model
// (tests/boot/coco/snp_reference.h); `query` is what the hypervisor answered
// the fix-up's query.
snpref::table_answer table_expect(uint32_t fn, uint32_t subfn, const snpref::regs32& query)
{
    uint64_t xss = 0;
    cpu_fake_get_msr(MSR_IA32_XSS, &xss);
    const snpref::cpuid_cpu cpu{(cpu_fake.cr4 & X86_CR4_OSXSAVE) != 0, (cpu_fake.cr4 & X86_CR4_PKE) != 0, hv.xcr0,
                                xss};
    return snpref::table_cpuid(table_given, table_given_count, fn, subfn, cpu, query);
}

bool same_regs(const pt_regs* r, const snpref::regs32& v)
{
    return r->ax == v.eax && r->bx == v.ebx && r->cx == v.ecx && r->dx == v.edx;
}

[[noreturn]] void fail_regs(const char* what, const pt_regs* r, const snpref::regs32& v)
{
    fail("%s: %llx %llx %llx %llx where %x %x %x %x is owed", what, static_cast<unsigned long long>(r->ax),
         static_cast<unsigned long long>(r->bx), static_cast<unsigned long long>(r->cx),
         static_cast<unsigned long long>(r->dx), v.eax, v.ebx, v.ecx, v.edx);
}

// ---- MSR protocol --------------------------------------------------------------------

// The early handler's CPUID answers, per register, and the requests in order.
bool cpuid_msr_bad;
uint32_t cpuid_msr_value[4];
unsigned cpuid_msr_requests;
uint32_t cpuid_fn;

uint64_t script_msr(uint64_t request, uint64_t answer)
{
    const uint64_t code = ghcb_msr_info(request);
    if (code == GHCB_MSR_TERM_REQ) {
        const termination t{static_cast<unsigned>(request >> GHCB_MSR_TERM_SET_SHIFT & 0xf),
                            static_cast<unsigned>(request >> GHCB_MSR_TERM_CODE_SHIFT & 0xff)};
        guest_event(&t);
        return answer;
    }
    guest_event(nullptr);
    switch (code) {
    case GHCB_MSR_REG_GPA_REQ:
        break;
    case GHCB_MSR_PSC_REQ: {
        if (scenario != MSR_PAGES)
            fail("MSR-protocol page-state change where the GHCB page serves");
        const uint64_t a = request & GHCB_MSR_PSC_GFN_MASK;
        const unsigned op = request >> GHCB_MSR_PSC_OP_SHIFT & 0xf;
        if (!in_request(a, K4) || op != msr_op || (request >> 56) != 0)
            fail("MSR-protocol page-state change %#llx outside the request", static_cast<unsigned long long>(request));
        if (op == SNP_PAGE_SHARED && rescinded_page != a)
            fail("page made shared while still validated");
        msr_psc_page = a;
        break;
    }
    case GHCB_MSR_CPUID_REQ: {
        if (scenario != VC_EARLY)
            fail("MSR-protocol CPUID where the GHCB page serves");
        if (static_cast<uint32_t>(request >> 32) != cpuid_fn)
            fail("MSR-protocol CPUID of another function");
        if (cpuid_from_table && !table_plan.query.asked)
            fail("MSR-protocol CPUID for a leaf the table answers alone");
        const unsigned reg = request >> GHCB_MSR_CPUID_REG_SHIFT & 3;
        if ((request & 0xffffffffull) != ghcb_msr_cpuid_req(0, reg) || reg != cpuid_msr_requests)
            fail("MSR-protocol CPUID request %#llx out of order or malformed", static_cast<unsigned long long>(request));
        ++cpuid_msr_requests;
        break;
    }
    default:
        fail("unexpected MSR-protocol request %#llx", static_cast<unsigned long long>(request));
    }

    if (scripting) {
        switch (in.u8() % 4) {
        case 0: break;
        case 1: answer = in.u64(); break;
        case 2: answer = (answer & ~GHCB_MSR_INFO_MASK) | (in.u16() & GHCB_MSR_INFO_MASK); break;
        case 3: answer = (answer & 0xffffffffull) | static_cast<uint64_t>(in.u32()) << 32; break;
        }
    }
    switch (code) {
    case GHCB_MSR_REG_GPA_REQ:
        if (ghcb_msr_info(answer) != GHCB_MSR_REG_GPA_RESP || (answer >> 12) != (request >> 12))
            owe(REGISTER, "the GHCB registration refused or answered with another frame");
        break;
    case GHCB_MSR_PSC_REQ:
        if (ghcb_msr_info(answer) != GHCB_MSR_PSC_RESP || (answer >> 32) != 0)
            owe(PSC, "an MSR-protocol page-state change refused");
        break;
    case GHCB_MSR_CPUID_REQ:
        if (ghcb_msr_info(answer) != GHCB_MSR_CPUID_RESP) {
            cpuid_msr_bad = true;
            if (cpuid_from_table)
                owe(CPUID_HV, "a fix-up's MSR-protocol CPUID answered with another response code");
            else
                owe(GENERAL, "an MSR-protocol CPUID answered with another response code");
        }
        cpuid_msr_value[request >> GHCB_MSR_CPUID_REG_SHIFT & 3] = static_cast<uint32_t>(answer >> 32);
        break;
    }
    return answer;
}

// ---- the GHCB page's other exits -------------------------------------------------------

ghcb answered;  // the page as the last answer left it
unsigned page_exits;

enum insn_kind : uint8_t { K_IN, K_OUT, K_INS, K_OUTS, K_CPUID, K_RDTSC, K_RDTSCP, K_OTHER };
insn_kind vc_kind;  // the instruction the #VC is for

// An answer the guest may use: a success that marks valid every register
// the instruction takes from it (a fix-up's query takes all four).
bool answer_usable(const ghcb* g)
{
    if (static_cast<uint32_t>(g->save.sw_exit_info_1) != 0)
        return false;
    const bool ax = GHCB_VALID(g, rax), bx = GHCB_VALID(g, rbx), cx = GHCB_VALID(g, rcx), dx = GHCB_VALID(g, rdx);
    switch (cpuid_from_table ? K_CPUID : vc_kind) {
    case K_IN: return ax;
    case K_CPUID: return ax && bx && cx && dx;
    case K_RDTSC: return ax && dx;
    case K_RDTSCP: return ax && cx && dx;
    default: return true;
    }
}

void set_valid(ghcb* g, unsigned bit, bool on)
{
    if (on)
        g->save.valid_bitmap[bit / 64] |= 1ull << (bit % 64);
    else
        g->save.valid_bitmap[bit / 64] &= ~(1ull << (bit % 64));
}

void script_page(ghcb* g, const ghcb& request)
{
    if (request.save.sw_exit_code == SVM_VMGEXIT_TERM_REQUEST) {
        const termination t{static_cast<unsigned>(request.save.sw_exit_info_1 & 0xf),
                            static_cast<unsigned>(request.save.sw_exit_info_1 >> 4 & 0xff)};
        guest_event(&t);
        return;
    }
    guest_event(nullptr);
    if (request.save.sw_exit_code == SVM_VMGEXIT_PSC) {
        if (scenario != ACCEPT)
            fail("page-state change outside an acceptance");
        psc_request(g, request);
        return;
    }
    if (scenario != VC_GHCB)
        fail("GHCB exit %#llx outside a #VC", static_cast<unsigned long long>(request.save.sw_exit_code));
    ++page_exits;
    if (request.save.sw_exit_code == SVM_EXIT_CPUID && request.save.xcr0 != enabled_xcr0())
        fail("CPUID exit with XCR0 %#llx, not the one enabled", static_cast<unsigned long long>(request.save.xcr0));
    if (cpuid_from_table) {
        if (request.save.sw_exit_code != SVM_EXIT_CPUID || !table_plan.query.asked)
            fail("GHCB exit %#llx for a CPUID the table answers alone",
                 static_cast<unsigned long long>(request.save.sw_exit_code));
        if (request.save.rax != table_plan.query.fn || request.save.rcx != table_plan.query.subfn)
            fail("fix-up query of %#llx.%#llx where %#x.%#x is owed", static_cast<unsigned long long>(request.save.rax),
                 static_cast<unsigned long long>(request.save.rcx), table_plan.query.fn, table_plan.query.subfn);
    }

    const uint8_t mode = scripting ? in.u8() : 0;
    if (mode & 1) {
        const uint8_t sel = in.u8();
        GHCB_SET(g, sw_exit_info_1, sel < 3 ? sel : in.u64());
    }
    if (mode & 2) {
        // Exceptions the guest could be asked to take: valid #UD, #GP
        // with an error code, an invalid vector, anything.
        static const uint64_t EXC[3] = {0x80000306ull, 0x0000000580000b0dull, 0x8000030eull};
        const uint8_t sel = in.u8() % 4;
        GHCB_SET(g, sw_exit_info_2, sel < 3 ? EXC[sel] : in.u64());
    }
    static const unsigned REGS[4] = {GHCB_FIELD_BIT(rax), GHCB_FIELD_BIT(rbx), GHCB_FIELD_BIT(rcx),
                                     GHCB_FIELD_BIT(rdx)};
    if (mode & 4) {
        const uint8_t m = in.u8();
        for (unsigned k = 0; k < 4; ++k) {
            if (m & (1u << k))
                set_valid(g, REGS[k], false);
            if (m & (16u << k))
                set_valid(g, REGS[k], true);
        }
    }
    if (mode & 8) {
        GHCB_SET(g, rax, in.u64());
        GHCB_SET(g, rbx, in.u64());
        GHCB_SET(g, rcx, in.u64());
        GHCB_SET(g, rdx, in.u64());
    }
    if (mode & 16)
        memset(g->shared_buffer, in.u8(), sizeof g->shared_buffer);
    if (mode & 32) {
        g->save.sw_exit_code = in.u64();
        g->save.sw_scratch = in.u64();
        g->protocol_version = in.u16();
    }
    answered = *g;
    if (answer_usable(g))
        return;
    if (cpuid_from_table)
        owe(CPUID_HV, "a fix-up's CPUID answered with an error or registers not marked valid");
    else
        owe(GENERAL, "an answer with an error or without the registers the instruction takes");
}

// ---- the guest -----------------------------------------------------------------------

void reset_guest(uint64_t status)
{
    cpu_fake_reset();
    sev_hv::reset();
    hv.cfg.watched_page = &early_ghcb_page;
    hv.cfg.script_page = script_page;
    hv.cfg.script_msr = script_msr;
    hv.cfg.script_pvalidate = script_pvalidate;
    cpu_fake_set_vendor(0xd, "AuthenticAMD");
    cpu_fake_set_msr(MSR_IA32_XSS, 0);

    sev_status = status;
    sme_me_mask = 0;
    negotiated_ghcb_version = 2;
    active_ghcb = nullptr;
    memset(&early_ghcb_page, 0, sizeof early_ghcb_page);
    memset(&snp_cpuid_copy, 0, sizeof snp_cpuid_copy);
    cpuid_max_std = cpuid_max_hyp = cpuid_max_ext = 0;
    cpu_features_collected = 0;
    memset(&cpu_feature_record, 0, sizeof cpu_feature_record);

    owed_set = false;
    memset(&ans, 0, sizeof ans);
    batches.clear();
    entries.clear();
    batches_sent = entries_sent = psc_rounds = psc_lenient_answers = built_end = progress = 0;
    next_entry = pieces_left = 0;
    next_piece = 0;
    psc_left_valid = false;
    validated.clear();
    req_start = req_end = 0;
    msr_psc_page = rescinded_page = ~0ull;
    earned.clear();
    memset(table_given, 0, sizeof table_given);
    table_given_count = 0;
    cpuid_from_table = false;
    table_plan = {};
    vc_kind = K_OTHER;
    cpuid_fn = 0;
    cpuid_msr_requests = 0;
    cpuid_msr_bad = false;
    memset(cpuid_msr_value, 0, sizeof cpuid_msr_value);
    page_exits = 0;
    memset(&answered, 0, sizeof answered);
    violations_seen = 0;
    hv_took_ghcb_page = false;
}

// The page set up beforehand, answered honestly.
void ghcb_ready()
{
    scripting = false;
    if (!setup_early_ghcb())
        fail("GHCB set-up failed");
    scripting = true;
}

// Runs the guest; true when it ended in the halt. The guest's own frames
// hold nothing to release, so the halt may unwind them.
template <class F>
bool run_guest(F&& f)
{
    guest_running = true;
    const bool halted = fatal_stop_of(f).has_value();
    guest_running = false;
    return halted;
}

// The stops a #VC may end in: a general one; the registration's refusal
// only while the GHCB page is still to be set up; a fix-up's hypervisor
// query only for CPUID answered from a table.
std::vector<termination> vc_reasons(bool registering, bool from_table)
{
    std::vector<termination> reasons = {GENERAL};
    if (registering)
        reasons.push_back(REGISTER);
    if (from_table)
        reasons.push_back(CPUID_HV);
    return reasons;
}

// The end of every run: a halt is the termination request's, sent once,
// with a reason from `allowed` that something the run met earned; no halt,
// no request; nothing owed.
void check_end(bool halted, const std::vector<termination>& allowed)
{
    for (const std::string& v : hv.violations) {
        const bool own_doing =
            hv_took_ghcb_page && v.rfind("GHCB page ", 0) == 0 && v.find(" is private") != std::string::npos;
        if (!own_doing)
            fail("hypervisor: %s", v.c_str());
    }
    if (!halted) {
        psc_answer_settle();
        if (owed_set)
            fail("the guest returned although it owed termination %u,%u", owed.set, owed.code);
        check(hv.terminations.empty(), "termination request without the halt");
        return;
    }
    check(fake_platform::halt_message().empty(), "a stop other than the termination's halt");
    check(hv.terminations.size() == 1, "not exactly one termination request");
    const termination t = hv.terminations.back();
    bool known = false;
    for (const termination& a : allowed)
        known |= a == t;
    if (!known)
        fail("termination %u,%u not among the reasons of this road", t.set, t.code);
    bool caused = false;
    for (const cause& c : earned)
        caused |= c.t == t;
    if (!caused) {
        std::string others;
        for (const cause& c : earned)
            others += std::string("; ") + std::to_string(c.t.set) + "," + std::to_string(c.t.code) + " for " + c.why;
        fail("termination %u,%u that nothing earned: no answer, table entry or request of this run calls for it%s",
             t.set, t.code, others.c_str());
    }
    const sev_hv::exit_record& last = hv.log.back();
    check(last.kind == sev_hv::exit_kind::msr && ghcb_msr_info(last.value) == GHCB_MSR_TERM_REQ,
          "the termination request is not the guest's last exit");
}

// ---- CPUID table -------------------------------------------------------------------------

constexpr uint32_t LEAVES[] = {0x0, 0x1, 0x7, 0xb, 0xd, 0x80000000, 0x8000001f, 0x8000001e,
                               0x40000000, 0x80000001, 0x20000000, 0x4};

uint32_t pick_leaf()
{
    const uint8_t sel = in.u8();
    return sel < sizeof LEAVES / sizeof LEAVES[0] ? LEAVES[sel] : in.u32();
}

// A small table such as firmware hands over, taken in by the guest's own
// loader: entries of the leaves the fix-ups touch, leaf 0xD's size entries
// computed for one of a few XCR0 and XSS values. An entry's sub-leaf is
// below 64 but for one entry in eight, whose sub-leaf lies in 64..95 (for
// leaf 0xD it names no component, though taken as a bit number it would
// stand for one). One table in eight comes in a blob the guest must refuse:
// no table address, table memory short of a page, or a count of 0 or above
// 64. False when the guest ended there (checked).
enum table_refusal { TAKEN, NO_ADDRESS, SHORT, COUNT_0, COUNT_OVER };

bool cpuid_table()
{
    // The table fills a page, as the firmware's does.
    static union {
        snp_cpuid_table table;
        uint8_t bytes[SNP_CPUID_MIN_LEN];
    } page;
    memset(&page, 0, sizeof page);
    snp_cpuid_table& table = page.table;
    // Bits 0-2: the count less one; bits 3-7: a refusal (1 to 4 of 32).
    const uint8_t shape = in.u8();
    table.count = 1 + shape % TABLE_MAX;
    const unsigned refusal = shape >> 3;
    for (unsigned i = 0; i < table.count; ++i) {
        static const uint64_t XCR0_IN[4] = {1, 3, 7, 0};
        snp_cpuid_fn& e = table.fn[i];
        e.eax_in = LEAVES[in.u8() % (sizeof LEAVES / sizeof LEAVES[0])];
        const uint8_t sub = in.u8();
        e.ecx_in = sub < 0xe0 ? sub % 64 : 64 + (sub - 0xe0);
        const uint8_t computed_for = in.u8();
        e.xcr0_in = XCR0_IN[computed_for & 3];
        e.xss_in = computed_for & 4 ? 0x800 : 0;
        e.eax = in.u32();
        e.ebx = in.u32();
        e.ecx = in.u32();
        e.edx = in.u32();
    }
    memcpy(table_given, table.fn, table.count * sizeof(snp_cpuid_fn));
    table_given_count = table.count;

    cc_blob_sev_info blob{};
    blob.magic = CC_BLOB_SEV_HDR_MAGIC;
    blob.cpuid_phys = reinterpret_cast<uint64_t>(&page);
    blob.cpuid_len = sizeof page;
    const bool refuse = refusal >= NO_ADDRESS && refusal <= COUNT_OVER;
    if (refusal == NO_ADDRESS)
        blob.cpuid_phys = 0;
    if (refusal == SHORT)
        blob.cpuid_len = SNP_CPUID_MIN_LEN - 1 - in.u8();
    if (refusal == COUNT_0)
        table.count = 0;
    if (refusal == COUNT_OVER)
        table.count = SNP_CPUID_COUNT_MAX + 1 + in.u8();
    if (refuse)
        earn(CPUID_TABLE, "a blob without a table, table memory short of a page, or a count of 0 or above 64");

    const bool halted = run_guest([&] { load_snp_cpuid_table(&blob); });
    if (!refuse && !halted)
        return true;
    check_end(halted, {CPUID_TABLE});
    check(halted, "the guest took a table it must refuse");
    return false;
}

// ---- #VC through the GHCB page -------------------------------------------------------------

struct insn_template {
    uint8_t bytes[3];
    uint8_t len;
    insn_kind kind;
    bool imm;
    uint64_t exit_code;
};

constexpr insn_template TEMPLATES[16] = {
    {{0xe4}, 1, K_IN, true, SVM_EXIT_IOIO},     {{0xe5}, 1, K_IN, true, SVM_EXIT_IOIO},
    {{0xe6}, 1, K_OUT, true, SVM_EXIT_IOIO},    {{0xe7}, 1, K_OUT, true, SVM_EXIT_IOIO},
    {{0xec}, 1, K_IN, false, SVM_EXIT_IOIO},    {{0xed}, 1, K_IN, false, SVM_EXIT_IOIO},
    {{0xee}, 1, K_OUT, false, SVM_EXIT_IOIO},   {{0xef}, 1, K_OUT, false, SVM_EXIT_IOIO},
    {{0x6c}, 1, K_INS, false, SVM_EXIT_IOIO},   {{0x6d}, 1, K_INS, false, SVM_EXIT_IOIO},
    {{0x6e}, 1, K_OUTS, false, SVM_EXIT_IOIO},  {{0x6f}, 1, K_OUTS, false, SVM_EXIT_IOIO},
    {{0x0f, 0xa2}, 2, K_CPUID, false, SVM_EXIT_CPUID},
    {{0x0f, 0x31}, 2, K_RDTSC, false, SVM_EXIT_RDTSC},
    {{0x0f, 0x01, 0xf9}, 3, K_RDTSCP, false, SVM_EXIT_RDTSCP},
    {{0x90}, 1, K_OTHER, false, SVM_EXIT_IOIO},  // no port instruction: the guest must end
};
constexpr uint8_t PREFIXES[11] = {0x66, 0x67, 0xf2, 0xf3, 0x2e, 0x3e, 0x26, 0x64, 0x65, 0x36, 0xf0};
// Exit codes other than the instruction's: none is served.
constexpr uint64_t OTHER_EXITS[8] = {0x7c, 0x40, 0x4d, 0x5f, 0x0, 0x400, SVM_VMGEXIT_PSC, 0x88};

constexpr unsigned MAX_INSN = 15;

void vc_ghcb()
{
    const uint8_t flags = in.u8();
    const bool snp = flags & 1, ready = flags & 2, df = flags & 4, table = flags & 8, rexw = flags & 32;
    reset_guest(snp ? SNP_GUEST : ES_GUEST);
    if (flags & 16)
        cpu_fake.cr4 |= X86_CR4_OSXSAVE;
    if (flags & 64)
        cpu_fake.cr4 |= X86_CR4_PKE;
    hv.xcr0 = 7;
    if (flags & 128) {
        // Other XSAVE components for the size fix-up.
        hv.xcr0 = in.u16() | 1u;
        cpu_fake_set_msr(MSR_IA32_XSS, in.u16());
    }

    const insn_template& t = TEMPLATES[in.u8() % 16];
    vc_kind = t.kind;
    uint8_t code[MAX_INSN];
    memset(code, 0xcc, sizeof code);
    unsigned len = 0;
    bool p66 = false, p67 = false, rep = false;
    const unsigned nprefix = in.u8() % 5;
    for (unsigned i = 0; i < nprefix; ++i) {
        const uint8_t p = PREFIXES[in.u8() % sizeof PREFIXES];
        p66 |= p == 0x66;
        p67 |= p == 0x67;
        rep |= p == 0xf2 || p == 0xf3;
        code[len++] = p;
    }
    if (rexw)
        code[len++] = 0x48;
    const uint8_t imm = in.u8();
    memcpy(code + len, t.bytes, t.len);
    len += t.len;
    if (t.imm)
        code[len++] = imm;
    if (t.kind == K_OTHER && (imm & 1)) {
        // Undecodable: prefixes fill all fifteen bytes.
        memset(code, 0x66, sizeof code);
    }
    const uint8_t exit_sel = in.u8();
    const uint64_t exit_code = exit_sel < 0xf8 ? t.exit_code : OTHER_EXITS[exit_sel - 0xf8];
    const bool served = exit_code == t.exit_code && t.kind != K_OTHER;

    pt_regs* regs = static_cast<pt_regs*>(malloc(sizeof(pt_regs)));
    memset(regs, 0x5a, sizeof *regs);
    regs->ax = in.u64();
    regs->cx = in.u64();
    regs->dx = in.u64();
    regs->flags = 0x2 | (df ? X86_EFLAGS_DF : 0);
    const unsigned exceptions = 1 + in.u8() % 4;
    if (table && !cpuid_table()) {
        free(regs);
        return;
    }
    if (ready)
        ghcb_ready();

    // Besides the answers: an exit the handler does not serve, and a table
    // that cannot give the leaf-0xD size asked for, end the guest.
    if (!served)
        earn(GENERAL, "an exit #VC does not serve, or no port instruction where the exit names one");
    const uint32_t fn = static_cast<uint32_t>(regs->ax), subfn = static_cast<uint32_t>(regs->cx);
    cpuid_from_table = table && exit_code == SVM_EXIT_CPUID;
    if (cpuid_from_table) {
        table_plan = table_expect(fn, subfn, {});
        if (table_plan.einval)
            earn(GENERAL, "a leaf-0xD size the table cannot give");
    }

    uint8_t* insn_bytes = static_cast<uint8_t*>(malloc(MAX_INSN));
    memcpy(insn_bytes, code, MAX_INSN);

    const bool string = t.kind == K_INS || t.kind == K_OUTS;
    const unsigned size = (t.bytes[0] & 1) == 0 && t.kind <= K_OUTS ? 1 : (p66 && !rexw ? 2 : 4);
    const uint64_t amask = p67 ? 0xffffffffull : ~0ull;
    const uint64_t omask = size == 4 ? 0xffffffffull : (1ull << (8 * size)) - 1;
    const int64_t step = df ? -static_cast<int64_t>(size) : size;

    bool halted = false;
    for (unsigned x = 0; x < exceptions && !halted; ++x) {
        regs->ip = reinterpret_cast<uint64_t>(insn_bytes);
        const uint64_t count = !string ? 0 : rep ? std::min<uint64_t>(GHCB_SHARED_BUF_SIZE / size, regs->cx & amask) : 1;
        // The operand: exactly the elements this exception may move.
        uint8_t* operand = static_cast<uint8_t*>(malloc(count * size));
        for (uint64_t i = 0; i < count * size; ++i)
            operand[i] = static_cast<uint8_t>(i * 13 + x);
        const uint64_t first = reinterpret_cast<uint64_t>(operand) + (df && count ? (count - 1) * size : 0);
        if (t.kind == K_INS)
            regs->di = first;
        if (t.kind == K_OUTS)
            regs->si = first;
        const pt_regs before = *regs;
        const unsigned exits_before = page_exits;

        halted = run_guest([&] { vc_handle_ghcb(regs, exit_code); });
        if (halted || !served) {
            free(operand);
            if (!halted)
                fail("#VC served an exit it has no business with");
            break;
        }

        // Completed: the last answer was a success with what the guest used.
        // CPUID answered from the table asks the hypervisor only what a
        // fix-up needs.
        const unsigned exits_owed = cpuid_from_table ? (table_plan.query.asked ? 1 : 0) : 1;
        check(page_exits == exits_before + exits_owed, "one GHCB exit per emulated instruction");
        check(static_cast<uint32_t>(answered.save.sw_exit_info_1) == 0, "completed on a failed answer");
        const uint64_t left = string && rep ? (before.cx & amask) - count : 0;
        pt_regs want = before;
        want.ip = before.ip + (left ? 0 : len);
        switch (t.kind) {
        case K_IN:
            check(GHCB_VALID(&answered, rax), "input completed without a valid rax");
            want.ax = answered.save.rax & omask;
            break;
        case K_INS:
            want.di = before.di + static_cast<uint64_t>(step) * count;
            for (uint64_t i = 0; i < count; ++i) {
                if (memcmp(reinterpret_cast<const uint8_t*>(first + static_cast<uint64_t>(step) * i),
                           answered.shared_buffer + i * size, size) != 0)
                    fail("INS element %llu is not what the hypervisor answered", static_cast<unsigned long long>(i));
            }
            break;
        case K_OUTS:
            want.si = before.si + static_cast<uint64_t>(step) * count;
            for (uint64_t i = 0; i < count; ++i) {
                if (memcmp(reinterpret_cast<const uint8_t*>(first + static_cast<uint64_t>(step) * i),
                           hv.last_request.shared_buffer + i * size, size) != 0)
                    fail("OUTS element %llu not sent", static_cast<unsigned long long>(i));
            }
            break;
        case K_CPUID:
            if (cpuid_from_table) {
                // The table's entry with the fix-ups, by the model; a
                // fix-up takes what the hypervisor answered its query.
                const snpref::regs32 query = {static_cast<uint32_t>(answered.save.rax),
                                              static_cast<uint32_t>(answered.save.rbx),
                                              static_cast<uint32_t>(answered.save.rcx),
                                              static_cast<uint32_t>(answered.save.rdx)};
                const snpref::table_answer a = table_expect(fn, subfn, table_plan.query.asked ? query : snpref::regs32{});
                check(!a.einval, "CPUID completed where the table cannot give leaf 0xD's size");
                if (!same_regs(regs, a.regs))
                    fail_regs("CPUID from the table", regs, a.regs);
                want.ax = a.regs.eax;
                want.bx = a.regs.ebx;
                want.cx = a.regs.ecx;
                want.dx = a.regs.edx;
                break;
            }
            check(GHCB_VALID(&answered, rax) && GHCB_VALID(&answered, rbx) && GHCB_VALID(&answered, rcx) &&
                      GHCB_VALID(&answered, rdx),
                  "CPUID completed on registers not marked valid");
            want.ax = answered.save.rax;
            want.bx = answered.save.rbx;
            want.cx = answered.save.rcx;
            want.dx = answered.save.rdx;
            break;
        case K_RDTSCP:
            check(GHCB_VALID(&answered, rcx), "RDTSCP completed without a valid rcx");
            want.cx = answered.save.rcx;
            [[fallthrough]];
        case K_RDTSC:
            check(GHCB_VALID(&answered, rax) && GHCB_VALID(&answered, rdx), "RDTSC completed without rax and rdx");
            want.ax = answered.save.rax;
            want.dx = answered.save.rdx;
            break;
        default:
            break;
        }
        if (string && rep)
            want.cx = (before.cx & ~amask) | left;
        if (memcmp(&want, regs, sizeof want) != 0)
            fail("#VC left registers other than the instruction's effect");
        free(operand);
        if (!left)
            break;
    }

    check_end(halted, vc_reasons(snp && !ready, table && exit_code == SVM_EXIT_CPUID));
    if (!served)
        check(halted, "an exit the handler does not serve did not end the guest");
    free(insn_bytes);
    free(regs);
}

// ---- the early handler ------------------------------------------------------------------------

void vc_early()
{
    const uint8_t flags = in.u8();
    reset_guest(ES_GUEST);
    const bool table = flags & 1;
    const uint64_t exit_code = flags & 2 ? SVM_EXIT_IOIO : SVM_EXIT_CPUID;
    if (flags & 4)
        cpu_fake.cr4 |= X86_CR4_OSXSAVE;
    if (flags & 8)
        cpu_fake.cr4 |= X86_CR4_PKE;
    if (flags & 16) {
        // XSAVE components for the size fix-up.
        hv.xcr0 = in.u16() | 1u;
        cpu_fake_set_msr(MSR_IA32_XSS, in.u16());
    }
    cpuid_fn = pick_leaf();
    const uint32_t subfn = in.u8() % 3;
    pt_regs* regs = static_cast<pt_regs*>(malloc(sizeof(pt_regs)));
    memset(regs, 0x5a, sizeof *regs);
    regs->ax = static_cast<uint64_t>(in.u32()) << 32 | cpuid_fn;
    regs->cx = static_cast<uint64_t>(in.u32()) << 32 | subfn;
    const pt_regs before = *regs;
    if (table && !cpuid_table()) {
        free(regs);
        return;
    }

    // Besides the answers: an exit other than CPUID, a sub-leaf the MSR
    // protocol cannot carry, a table that cannot give the leaf-0xD size
    // asked for, end the guest.
    cpuid_from_table = table && exit_code == SVM_EXIT_CPUID;
    if (exit_code != SVM_EXIT_CPUID) {
        earn(GENERAL, "an exit other than CPUID");
    } else if (cpuid_from_table) {
        table_plan = table_expect(cpuid_fn, subfn, {});
        if (table_plan.einval)
            earn(GENERAL, "a leaf-0xD size the table cannot give");
    } else if (snpref::cpuid_indexed(cpuid_fn) && subfn != 0) {
        earn(GENERAL, "a sub-leaf the MSR protocol cannot carry");
    }

    const bool halted = run_guest([&] { vc_handle_early(regs, exit_code); });

    // The answer the guest is to believe, once every register it asked for
    // came back: the hypervisor's, or the table's with the fix-ups by the
    // model. What it says about SEV itself must hold up.
    const unsigned asked = cpuid_from_table && !table_plan.query.asked ? 0 : 4;
    const bool complete = exit_code == SVM_EXIT_CPUID && !cpuid_msr_bad && cpuid_msr_requests == asked &&
                          !(cpuid_from_table && table_plan.einval);
    snpref::regs32 answer = {cpuid_msr_value[0], cpuid_msr_value[1], cpuid_msr_value[2], cpuid_msr_value[3]};
    if (cpuid_from_table)
        answer = table_expect(cpuid_fn, subfn, table_plan.query.asked ? answer : snpref::regs32{}).regs;
    if (complete && cpuid_fn == CPUID_EXT_MAX && answer.eax < CPUID_AMD_MEM_ENCRYPT)
        earn(GENERAL, "an answer that hides the encryption leaf");
    if (complete && cpuid_fn == CPUID_AMD_MEM_ENCRYPT && !(answer.eax & CPUID_AMD_MEM_ENCRYPT_SEV))
        earn(GENERAL, "an answer that denies SEV");

    check_end(halted, vc_reasons(false, cpuid_from_table));
    if (!halted) {
        check(exit_code == SVM_EXIT_CPUID, "the early handler served an exit other than CPUID");
        check(complete, "CPUID completed without every answer it needs, or with a failed one");
        pt_regs want = before;
        want.ip += 2;
        want.ax = regs->ax;
        want.bx = regs->bx;
        want.cx = regs->cx;
        want.dx = regs->dx;
        check(memcmp(&want, regs, sizeof want) == 0, "the early handler changed more than CPUID's registers");
        if (!same_regs(regs, answer))
            fail_regs(cpuid_from_table ? "CPUID from the table" : "CPUID other than the hypervisor's answers", regs,
                      answer);
        if (cpuid_fn == CPUID_EXT_MAX)
            check(regs->ax >= CPUID_AMD_MEM_ENCRYPT, "the guest believes the encryption leaf absent");
        if (cpuid_fn == CPUID_AMD_MEM_ENCRYPT)
            check(regs->ax & CPUID_AMD_MEM_ENCRYPT_SEV, "the guest believes SEV absent");
    }
    free(regs);
}

// ---- acceptance of a range --------------------------------------------------------------------

void accept()
{
    const uint8_t flags = in.u8();
    reset_guest(SNP_GUEST);
    uint64_t start = (in.u32() % (1u << 20)) * K4;
    if (flags & 4)
        start &= ~(M2 - 1);
    if (flags & 2)
        start += T1;
    const uint64_t pages = in.u16() % 1537;
    req_start = start;
    req_end = start + pages * K4;
    validated.assign(pages, 0);
    build_batches(req_start, req_end);
    if (flags & 1)
        ghcb_ready();

    const bool halted = run_guest([&] { snp_accept_range(req_start, req_end); });
    check_end(halted, flags & 1 ? std::vector<termination>{PSC, PVALIDATE}
                                : std::vector<termination>{REGISTER, PSC, PVALIDATE});
    if (!halted) {
        check(batches_sent == batches.size(), "acceptance completed with batches never sent");
        for (uint64_t i = 0; i < pages; ++i) {
            if (!validated[i])
                fail("acceptance completed with page %#llx not validated",
                     static_cast<unsigned long long>(req_start + i * K4));
        }
    }
}

// ---- single pages and the UEFI road, through the MSR protocol -----------------------------------

void msr_pages()
{
    const uint8_t op = in.u8() % 3;
    const uint64_t page = (in.u32() % (1u << 28)) * K4;
    const uint64_t pages = op == 2 ? 1 + in.u8() % 16 : 1;
    reset_guest(op == 2 ? 0 : SNP_GUEST);
    msr_op = op == 1 ? SNP_PAGE_SHARED : SNP_PAGE_PRIVATE;
    req_start = page;
    req_end = page + pages * K4;
    validated.assign(pages, 0);

    const bool halted = run_guest([&] {
        if (op == 0)
            make_page_private(page);
        else if (op == 1)
            make_page_shared(page);
        else
            snp_accept_range(req_start, req_end);
    });
    check_end(halted, std::vector<termination>{PSC, PVALIDATE});
    check(active_ghcb == nullptr, "the MSR-protocol road set up the GHCB page");
    if (!halted) {
        if (op == 1) {
            check(rescinded_page == page && msr_psc_page == page, "page made shared without rescind and request");
        } else {
            for (uint64_t i = 0; i < pages; ++i)
                check(validated[i], "page accepted without validation");
        }
    }
}

} // namespace

// The boot address space's page-attribute changers: the GHCB page's mapping
// is always changed as asked.
extern "C" int mark_page_decrypted(uint64_t) { return 0; }
extern "C" int mark_page_encrypted(uint64_t) { return 0; }
extern "C" int mark_page_not_present(uint64_t) { return 0; }
extern "C" void map_identity_range(uint64_t, uint64_t) {}

extern "C" __attribute__((no_sanitize("coverage"))) void __sanitizer_cov_load1(uint8_t* p) { guest_load(p, 1); }
extern "C" __attribute__((no_sanitize("coverage"))) void __sanitizer_cov_load2(uint16_t* p) { guest_load(p, 2); }
extern "C" __attribute__((no_sanitize("coverage"))) void __sanitizer_cov_load4(uint32_t* p) { guest_load(p, 4); }
extern "C" __attribute__((no_sanitize("coverage"))) void __sanitizer_cov_load8(uint64_t* p) { guest_load(p, 8); }
extern "C" __attribute__((no_sanitize("coverage"))) void __sanitizer_cov_load16(__int128* p) { guest_load(p, 16); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    in = {data, size};
    scripting = true;
    switch (in.u8() % SCENARIOS) {
    case VC_GHCB: scenario = VC_GHCB; vc_ghcb(); break;
    case VC_EARLY: scenario = VC_EARLY; vc_early(); break;
    case ACCEPT: scenario = ACCEPT; accept(); break;
    default: scenario = MSR_PAGES; msr_pages(); break;
    }
    return 0;
}
