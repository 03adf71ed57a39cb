/*
 * Plays the hypervisor for guest code under test and records what the guest did wrong. The coco_
 * functions at the end stand for the guest's special instructions; coco_vmgexit() reads the GHCB
 * register and sends the exit to msr_protocol() or, for a page address, to page_exit(). Both work
 * on the global `hv`, which holds the configuration, the reverse map, the log and the violations.
 * A violation is noted and does not by itself stop the run, so a test checks the list afterwards.
 * Call reset() before each test, as it also hooks the CPUID callback.
 */
#include "standins/sev_hv/sev_hv.h"

#include <cstdio>
#include <cstring>

#include "boot/coco/vc.h"
#include "boot/extract/diag.h"
#include "standins/cpu_fake/cpu_fake.h"
#include "standins/phys_fake/phys_fake.h"
#include "standins/sev_hv/sev_hv_rules.h"

namespace sev_hv {

state hv;

namespace {

constexpr uint64_t PAGE_MASK = 0xfff;

std::string hex(uint64_t v)
{
    char b[32];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

void violation(const std::string& what) { hv.violations.push_back(what); }

uint64_t read_ghcb_msr()
{
    uint64_t v = 0;
    cpu_fake_get_msr(MSR_AMD64_SEV_ES_GHCB, &v);
    return v;
}

void write_ghcb_msr(uint64_t v) { cpu_fake_set_msr(MSR_AMD64_SEV_ES_GHCB, v); }

// A request is half built when the watched page's valid bits have changed
// since the hypervisor last answered and were not simply cleared.
bool half_built()
{
    const ghcb* g = hv.cfg.watched_page;
    if (g == nullptr)
        return false;
    const uint64_t* b = g->save.valid_bitmap;
    // An all-clear bitmap is a request not yet begun, even if the last answer left bits set.
    if (b[0] == 0 && b[1] == 0)
        return false;
    return b[0] != hv.quiet_bitmap[0] || b[1] != hv.quiet_bitmap[1];
}

// Installed by reset() to run on the guest's own CPUID instructions, as opposed to hv_cpuid(),
// which answers requests made through the GHCB or its register.
void on_cpuid(uint32_t leaf, uint32_t subleaf)
{
    if (half_built())
        violation("CPUID " + hex(leaf) + "." + hex(subleaf) + " while a GHCB request is half built");
    if (hv.cfg.on_guest_cpuid != nullptr)
        hv.cfg.on_guest_cpuid(leaf, subleaf);
}

// Looks for the exact subleaf, then for an entry stored under subleaf 0xffffffff, which matches
// all subleaves of the leaf. An unknown leaf reads as zeros.
cpuid_regs hv_cpuid(uint32_t leaf, uint32_t subleaf)
{
    auto it = hv.cpuid.find({leaf, subleaf});
    if (it == hv.cpuid.end())
        it = hv.cpuid.find({leaf, 0xffffffffu});
    return it == hv.cpuid.end() ? cpuid_regs{} : it->second;
}

// Creates the entry with the configured default on first use, so the result can be assigned to.
// rmp_at() is the lookup that leaves the map alone.
rmp_entry& frame(uint64_t gfn)
{
    auto it = hv.rmp.find(gfn);
    if (it == hv.rmp.end())
        it = hv.rmp.emplace(gfn, hv.cfg.rmp_default).first;
    return it->second;
}

constexpr uint64_t FRAMES_2M = 512;

// What the hypervisor's page-state change does to the reverse map: the
// frames change owner and lose their validation. A 4 KiB change inside a
// 2 MiB backing splits that backing first.
void assign_frames(uint64_t gfn, unsigned op, bool two_mb)
{
    // An operation other than private counts as shared here; the callers report unknown ones
    // beforehand.
    const rmp_state state = op == SNP_PAGE_PRIVATE ? rmp_state::private_page : rmp_state::shared;
    if (two_mb) {
        // With psc_split_2m the frames change owner but are recorded as 4 KiB backed, so a later 2
        // MiB pvalidate() reports a size mismatch.
        for (uint64_t i = 0; i < FRAMES_2M; ++i)
            frame(gfn + i) = {state, false, !hv.cfg.psc_split_2m};
        return;
    }
    // Clears the size flag on all 512 frames and leaves their owner and validation as they were:
    // for gfn 0x3ff the split covers 0x200 to 0x3ff.
    if (frame(gfn).size_2m) {
        const uint64_t base = gfn & ~(FRAMES_2M - 1);
        for (uint64_t i = 0; i < FRAMES_2M; ++i)
            frame(base + i).size_2m = false;
    }
    frame(gfn) = {state, false, false};
}

// The configured callback comes first, then queued values in order, then the port's fixed value,
// and all ones for a port nobody set up.
uint32_t port_read(uint16_t port, unsigned size)
{
    if (hv.cfg.port_read != nullptr)
        return hv.cfg.port_read(port, size);
    auto q = hv.port_in_queue.find(port);
    if (q != hv.port_in_queue.end() && !q->second.empty()) {
        const uint32_t v = q->second.front();
        q->second.erase(q->second.begin());
        return v;
    }
    return hv.port_in.count(port) ? hv.port_in[port] : 0xffffffffu;
}

void port_write(uint16_t port, uint32_t value, unsigned size)
{
    if (hv.cfg.port_write != nullptr) {
        hv.cfg.port_write(port, value, size);
        return;
    }
    // Stores the low byte first: 0x4142 written with size 2 appends 'B', then 'A'.
    for (unsigned i = 0; i < size; ++i)
        hv.port_out[port].push_back(static_cast<char>(value >> (8 * i)));
}

// The guest's scratch area for `bytes` bytes: it must lie in the page's
// shared buffer.
uint8_t* scratch_area(ghcb* g, const ghcb& in, uint64_t bytes)
{
    // Checks the copy of the request, because page_exit() has already cleared the valid bits in
    // the page itself.
    if (!GHCB_VALID(&in, sw_scratch)) {
        violation("exit without sw_scratch");
        return nullptr;
    }
    const uint64_t buf = reinterpret_cast<uint64_t>(g->shared_buffer);
    const uint64_t s = in.save.sw_scratch;
    // The size is tested before it is subtracted, so the last comparison cannot wrap. An area that
    // ends exactly at the end of the buffer is accepted.
    if (s < buf || bytes > GHCB_SHARED_BUF_SIZE || s - buf > GHCB_SHARED_BUF_SIZE - bytes) {
        violation("scratch area " + hex(s) + " + " + hex(bytes) + " outside the shared buffer");
        return nullptr;
    }
    return reinterpret_cast<uint8_t*>(s);
}

// Port I/O of a string instruction: `count` elements through the buffer.
bool string_io(ghcb* g, const ghcb& in, bool in_dir, uint16_t port, unsigned bytes)
{
    const uint64_t count = in.save.sw_exit_info_2;
    // Dividing the buffer size, not multiplying the count, keeps a huge guest count from
    // overflowing count * bytes below.
    if (count > GHCB_SHARED_BUF_SIZE / bytes) {
        violation("string port I/O of " + hex(count) + " elements");
        return false;
    }
    uint8_t* buf = scratch_area(g, in, count * bytes);
    if (buf == nullptr)
        return false;
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t v = 0;
        if (in_dir) {
            v = port_read(port, bytes);
            std::memcpy(buf + i * bytes, &v, bytes);
        } else {
            std::memcpy(&v, buf + i * bytes, bytes);
            port_write(port, v, bytes);
        }
    }
    return true;
}

// The descriptor whose end_entry is raised once the guest has read the
// answer, and the value.
snp_psc_desc* late_desc;
// Kept with late_desc until page_exit() has finished the answer and arms the watch, whose callback
// takes a single pointer.
uint16_t late_end;

void raise_end_late(void* desc)
{
    static_cast<snp_psc_desc*>(desc)->hdr.end_entry = late_end;
}

// A page-state change request: works through the entries from cur_entry
// on, as many as configured per exit. Returns the exit informations.
void page_state_change(ghcb* g, const ghcb& in, uint64_t* out_info1, uint64_t* out_info2)
{
    uint8_t* buf = scratch_area(g, in, sizeof(snp_psc_desc));
    if (buf == nullptr) {
        *out_info2 = 1;
        return;
    }
    auto* desc = reinterpret_cast<snp_psc_desc*>(buf);
    // Saves the header as the guest sent it, since the loop below advances cur_entry in place and
    // the injected faults are computed from the original values.
    psc_exit rec{desc->hdr.cur_entry, desc->hdr.end_entry, desc->hdr.reserved, {}};
    if (rec.end_entry >= VMGEXIT_PSC_MAX_ENTRY || rec.reserved != 0) {
        violation("malformed page-state descriptor");
        hv.psc_exits.push_back(rec);
        *out_info2 = 1;
        return;
    }
    // The guest is to stop sending once every entry is done: a request
    // with none left is a round too many.
    if (rec.cur_entry > rec.end_entry)
        violation("page-state change with no entry left to do");
    for (unsigned i = rec.cur_entry; i <= rec.end_entry; ++i) {
        uint64_t w;
        std::memcpy(&w, &desc->entries[i], sizeof w);
        rec.entries.push_back(w);
    }
    hv.psc_exits.push_back(rec);
    // Counts from 1 and includes malformed requests, so psc_fault_at 2 hits the second page-state
    // exit and 0 hits none.
    const unsigned exit_no = static_cast<unsigned>(hv.psc_exits.size());

    unsigned done = 0;
    // Progress is left in the guest's header, and the guest has to exit again while entries
    // remain. For entries 0 to 9 at four per exit, cur_entry goes to 4, 8 and then 10, which is
    // past the end and means done.
    while (desc->hdr.cur_entry <= desc->hdr.end_entry &&
           (hv.cfg.psc_entries_per_exit == 0 || done < hv.cfg.psc_entries_per_exit)) {
        const psc_entry& e = desc->entries[desc->hdr.cur_entry];
        if (e.pagesize && (e.gfn & (FRAMES_2M - 1)) != 0)
            violation("2 MiB page-state entry at an unaligned frame " + hex(e.gfn));
        if (e.operation != SNP_PAGE_PRIVATE && e.operation != SNP_PAGE_SHARED)
            violation("page-state operation " + hex(e.operation));
        assign_frames(e.gfn, static_cast<unsigned>(e.operation), e.pagesize);
        ++desc->hdr.cur_entry;
        ++done;
    }

    // Faults are applied after the entries were worked through, so the reverse map has changed
    // even when the guest is told of an error.
    if (exit_no != hv.cfg.psc_fault_at)
        return;
    switch (hv.cfg.psc_fault_kind) {
    case psc_fault::none: break;
    case psc_fault::lower_cur: desc->hdr.cur_entry = static_cast<uint16_t>(rec.cur_entry - 1); break;
    case psc_fault::raise_end: desc->hdr.end_entry = static_cast<uint16_t>(rec.end_entry + 1); break;
    case psc_fault::reserved_set: desc->hdr.reserved = 1; break;
    case psc_fault::info2_error: *out_info2 = 0x100000001ull; break;
    case psc_fault::vmm_error: *out_info1 = 2; break;
    // Changing end_entry now would show in the guest's first look at the answer. Deferring it lets
    // the guest read the header once before the value moves.
    case psc_fault::raise_end_between_rounds:
        late_desc = desc;
        late_end = static_cast<uint16_t>(rec.end_entry + 1);
        break;
    }
}

// Returns the value for the GHCB register; vmgexit() writes it back after the test's script has
// seen it. Where a fault is configured, 0x00f takes the place of the expected response code.
uint64_t msr_protocol(uint64_t req)
{
    switch (ghcb_msr_info(req)) {
    case GHCB_MSR_SEV_INFO_REQ:
        return (static_cast<uint64_t>(hv.cfg.version_max) << 48) |
               (static_cast<uint64_t>(hv.cfg.version_min) << 32) |
               (hv.cfg.sev_info_bad_code ? 0x00f : GHCB_MSR_SEV_INFO_RESP);
    case GHCB_MSR_CPUID_REQ: {
        ++hv.cpuid_msr_requests;
        // The counter was raised first, so a setting of 1 fails the first request.
        if (hv.cfg.cpuid_msr_fail_at == hv.cpuid_msr_requests)
            return 0x00f;
        // Two bits pick the register, 0 to 3 for eax to edx, so a guest needs four requests for a
        // whole leaf. The request has no subleaf here, hence the 0.
        const unsigned reg = (req >> GHCB_MSR_CPUID_REG_SHIFT) & 3;
        const cpuid_regs r = hv_cpuid(static_cast<uint32_t>(req >> 32), 0);
        const uint32_t vals[4] = {r.eax, r.ebx, r.ecx, r.edx};
        return (static_cast<uint64_t>(vals[reg]) << 32) | GHCB_MSR_CPUID_RESP;
    }
    case GHCB_MSR_REG_GPA_REQ: {
        if (hv.cfg.refuse_registration)
            return 0x00f;
        hv.registered = true;
        // page_exit() compares later GHCB pages with this frame. The delta alters the answer
        // alone, so the guest can be told a different frame from the one recorded.
        hv.registered_gfn = req >> 12;
        return ((hv.registered_gfn + hv.cfg.registration_gfn_delta) << 12) | GHCB_MSR_REG_GPA_RESP;
    }
    case GHCB_MSR_PSC_REQ: {
        // The frame number is 40 bits from bit 12 and the operation 4 bits from bit 52. This form
        // changes one 4 KiB frame, and a configured error leaves it untouched.
        const uint64_t gfn = (req >> 12) & ((1ull << 40) - 1);
        const unsigned op = (req >> 52) & 0xf;
        if (op != SNP_PAGE_PRIVATE && op != SNP_PAGE_SHARED)
            violation("page-state operation " + hex(op));
        if (hv.cfg.psc_error == 0)
            assign_frames(gfn, op, false);
        return (static_cast<uint64_t>(hv.cfg.psc_error) << 32) | GHCB_MSR_PSC_RESP;
    }
    case GHCB_MSR_HV_FT_REQ:
        return (hv.cfg.features << 12) | (hv.cfg.features_bad_code ? 0x00f : GHCB_MSR_HV_FT_RESP);
    case GHCB_MSR_TERM_REQ:
        hv.terminations.push_back({static_cast<unsigned>((req >> GHCB_MSR_TERM_SET_SHIFT) & 0xf),
                                   static_cast<unsigned>((req >> GHCB_MSR_TERM_CODE_SHIFT) & 0xff)});
        // Recorded and echoed; control returns to the guest, which has to stop by itself.
        return req;
    default:
        violation("unknown MSR-protocol request " + hex(req));
        return req;
    }
}

void page_exit(ghcb* g)
{
    const uint64_t gfn = reinterpret_cast<uint64_t>(g) >> 12;
    // Has to run before the valid bits are cleared below, as it judges the request in the page.
    if (const char* problem = ghcb_request_problem(g, hv.cfg.version_min, hv.cfg.version_max))
        violation(problem);
    // Uses find() and not frame(), so the check adds no entry; a frame missing from the map is not
    // reported as private.
    const auto rmp = hv.rmp.find(gfn);
    if (hv.registered && hv.registered_gfn != gfn)
        violation("GHCB page " + hex(gfn) + " is not the registered one");
    if (rmp != hv.rmp.end() && rmp->second.state == rmp_state::private_page)
        violation("GHCB page " + hex(gfn) + " is private");

    const uint64_t code = g->save.sw_exit_code;
    const uint64_t info1 = g->save.sw_exit_info_1;
    hv.log.push_back({exit_kind::page, code, info1, g->save.sw_exit_info_2, {}});

    // The answer replaces the guest's valid bits.
    const ghcb in = *g;
    hv.last_request = in;
    // From here on the request is read from `in`, and the page's valid bits show just what
    // GHCB_SET marks for the answer.
    g->save.valid_bitmap[0] = g->save.valid_bitmap[1] = 0;
    uint64_t out_info1 = 0, out_info2 = 0;

    switch (code) {
    case SVM_EXIT_CPUID: {
        const cpuid_regs r = hv_cpuid(static_cast<uint32_t>(in.save.rax), static_cast<uint32_t>(in.save.rcx));
        GHCB_SET(g, rax, r.eax);
        // Leaving out rbx gives the guest an incomplete answer that it is expected to notice.
        if (!hv.cfg.cpuid_drop_rbx_valid)
            GHCB_SET(g, rbx, r.ebx);
        GHCB_SET(g, rcx, r.ecx);
        GHCB_SET(g, rdx, r.edx);
        break;
    }
    case SVM_EXIT_IOIO: {
        const ioio_access a = decode_ioio(info1);
        const bool in_dir = a.in;
        const uint16_t port = a.port;
        const unsigned bytes = a.bytes;
        const uint64_t mask = bytes == 4 ? 0xffffffffull : (1ull << (8 * bytes)) - 1;
        if (a.string) {
            if (!string_io(g, in, in_dir, port, bytes))
                out_info1 = 2;
        } else if (in_dir) {
            const uint32_t v = port_read(port, bytes);
            // Replaces the low bytes and keeps the rest of rax: a one-byte read of 0xab into
            // 0x11223344 gives 0x112233ab. io_in_high adds stray bits above the operand.
            GHCB_SET(g, rax, ((in.save.rax | hv.cfg.io_in_high) & ~mask) | (v & mask));
        } else {
            port_write(port, static_cast<uint32_t>(in.save.rax & mask), bytes);
        }
        break;
    }
    case SVM_EXIT_RDTSC:
    case SVM_EXIT_RDTSCP:
        // Each read moves the counter on by 0x100, so time passes in the same steps on each run.
        hv.tsc += 0x100;
        GHCB_SET(g, rax, hv.tsc & 0xffffffff);
        GHCB_SET(g, rdx, hv.tsc >> 32);
        if (code == SVM_EXIT_RDTSCP)
            GHCB_SET(g, rcx, hv.tsc_aux);
        break;
    case SVM_VMGEXIT_PSC:
        page_state_change(g, in, &out_info1, &out_info2);
        break;
    case SVM_VMGEXIT_TERM_REQUEST:
        // Bits 0 to 3 are the set and bits 4 to 11 the code: 0x21 is recorded as set 1, code 2.
        hv.terminations.push_back({static_cast<unsigned>(info1 & 0xf), static_cast<unsigned>((info1 >> 4) & 0xff)});
        break;
    default:
        violation("unsimulated GHCB exit " + hex(code));
        out_info1 = 2;
        break;
    }
    // Overrides the reported result after the exit was served, so its effects on ports and frames
    // stand.
    if (hv.cfg.inject_exit_info) {
        out_info1 = hv.cfg.inject_info1;
        out_info2 = hv.cfg.inject_info2;
    }
    GHCB_SET(g, sw_exit_info_1, out_info1);
    GHCB_SET(g, sw_exit_info_2, out_info2);
    // Runs on the finished answer, so a test can change it at will, and before the bitmap is
    // saved, so bits the script sets are not taken for a half-built request.
    if (hv.cfg.script_page != nullptr)
        hv.cfg.script_page(g, in);
    if (g == hv.cfg.watched_page) {
        hv.quiet_bitmap[0] = g->save.valid_bitmap[0];
        hv.quiet_bitmap[1] = g->save.valid_bitmap[1];
    }
    // Armed last, because the accesses above would otherwise count as the guest's reads and could
    // set off the rewrite early.
    if (late_desc != nullptr) {
        phys_fake_watch(&late_desc->hdr, sizeof late_desc->hdr, raise_end_late, late_desc);
        late_desc = nullptr;
    }
}

} // namespace

void reset()
{
    // A watch left from the previous test would keep its page closed and its signal handlers in
    // place.
    phys_fake_unwatch();
    late_desc = nullptr;
    hv = state{};
    cpu_fake.on_cpuid = on_cpuid;
}

void set_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx)
{
    hv.cpuid[{leaf, subleaf}] = {eax, ebx, ecx, edx};
}

void note(const std::string& text) { hv.log.push_back({exit_kind::event, 0, 0, 0, text}); }

std::vector<std::string> log_lines()
{
    std::vector<std::string> out;
    for (const exit_record& r : hv.log) {
        switch (r.kind) {
        case exit_kind::msr: out.push_back("msr " + hex(r.value)); break;
        case exit_kind::page: out.push_back("page " + hex(r.value)); break;
        case exit_kind::pvalidate: out.push_back("pvalidate " + hex(r.value)); break;
        case exit_kind::rmpadjust: out.push_back("rmpadjust " + hex(r.value)); break;
        case exit_kind::event: out.push_back(r.text); break;
        }
    }
    return out;
}

// Gives the configured default for a frame not touched so far, without adding it to the map.
rmp_entry rmp_at(uint64_t gfn)
{
    auto it = hv.rmp.find(gfn);
    return it == hv.rmp.end() ? hv.cfg.rmp_default : it->second;
}

size_t count(exit_kind kind)
{
    size_t n = 0;
    for (const exit_record& r : hv.log)
        n += r.kind == kind;
    return n;
}

} // namespace sev_hv

using namespace sev_hv;

// ---- the seam -------------------------------------------------------------------

namespace {

void vmgexit()
{
    // The hypervisor runs: what it does to the page now is its answer.
    phys_fake_unwatch();
    const uint64_t v = read_ghcb_msr();
    // A page address has its low 12 bits clear, so a nonzero value there marks a request carried
    // in the register itself.
    if ((v & PAGE_MASK) != 0) {
        if (half_built())
            violation("MSR-protocol request " + hex(v) + " while a GHCB request is half built");
        hv.log.push_back({exit_kind::msr, v, 0, 0, {}});
        uint64_t answer = msr_protocol(v);
        if (hv.cfg.script_msr != nullptr)
            answer = hv.cfg.script_msr(v, answer);
        write_ghcb_msr(answer);
        return;
    }
    if (v == 0) {
        violation("VMGEXIT with an empty GHCB register");
        return;
    }
    page_exit(reinterpret_cast<ghcb*>(v));
}

pvalidate_result pvalidate(uint64_t vaddr, int page_size, bool validate);

// Marks the time the guest is not running.
struct serving_scope {
    // The destructor clears the flag on each way out, including the early returns in vmgexit().
    serving_scope() { hv.serving = true; }
    ~serving_scope() { hv.serving = false; }
};

} // namespace

void coco_vmgexit()
{
    serving_scope s;
    vmgexit();
}

pvalidate_result coco_pvalidate(uint64_t vaddr, int page_size, bool validate)
{
    serving_scope s;
    pvalidate_result r = pvalidate(vaddr, page_size, validate);
    // The script can replace the result the guest sees; a change already made to the reverse map
    // stays.
    if (hv.cfg.script_pvalidate != nullptr)
        hv.cfg.script_pvalidate(vaddr, page_size, validate, &r);
    return r;
}

namespace {

pvalidate_result pvalidate(uint64_t vaddr, int page_size, bool validate)
{
    hv.log.push_back({exit_kind::pvalidate, vaddr, static_cast<uint64_t>(page_size), validate, {}});
    ++hv.pvalidate_calls;
    // pvalidate_rc fails each call, while pvalidate_fault_at picks one by its number, counted from
    // 1. Both return before the reverse map is looked at.
    if (hv.cfg.pvalidate_rc != 0)
        return {hv.cfg.pvalidate_rc, false};
    if (hv.cfg.pvalidate_fault_at == hv.pvalidate_calls)
        return {hv.cfg.pvalidate_fault_rc, hv.cfg.pvalidate_fault_carry};

    const uint64_t gfn = vaddr >> 12;
    if (page_size == RMP_PAGE_2M) {
        if (gfn & (FRAMES_2M - 1))
            return {PVALIDATE_FAIL_INPUT, false};
        // Stays true when all 512 frames are already in the requested state. A mixed range counts
        // as changed.
        bool all_same = true;
        for (uint64_t i = 0; i < FRAMES_2M; ++i) {
            const rmp_entry& e = frame(gfn + i);
            if (e.state != rmp_state::private_page)
                return {PVALIDATE_FAIL_INPUT, false};  // not assigned to the guest
            all_same = all_same && e.validated == validate;
        }
        // A separate pass, so that a frame not owned by the guest is reported ahead of a size
        // mismatch, wherever in the range it lies.
        for (uint64_t i = 0; i < FRAMES_2M; ++i) {
            if (!frame(gfn + i).size_2m)
                return {PVALIDATE_FAIL_SIZEMISMATCH, false};
        }
        if (all_same)
            return {0, true};
        // Reached after all checks have passed, so a failed call leaves no frame partly updated.
        for (uint64_t i = 0; i < FRAMES_2M; ++i)
            frame(gfn + i).validated = validate;
        return {0, false};
    }
    rmp_entry& e = frame(gfn);
    if (e.state != rmp_state::private_page)
        return {PVALIDATE_FAIL_INPUT, false};
    if (e.size_2m)
        return {PVALIDATE_FAIL_SIZEMISMATCH, false};
    // The second member reports that nothing changed. The return code is still success, so a guest
    // that ignores the flag misses a repeated validation.
    if (e.validated == validate)
        return {0, true};
    e.validated = validate;
    return {0, false};
}

} // namespace

// Logs the call and returns a result without touching the reverse map.
int coco_rmpadjust(uint64_t vaddr, int page_size, uint64_t attrs)
{
    hv.log.push_back({exit_kind::rmpadjust, vaddr, static_cast<uint64_t>(page_size), attrs, {}});
    // Only a VMPL-0 guest may change another level's permissions.
    return hv.cfg.vmpl == 0 ? 0 : 2;
}

bool coco_rdrand64(uint64_t* value)
{
    // Injected failures come first and leave both *value and the generator state unchanged.
    if (hv.rdrand_failures > 0) {
        --hv.rdrand_failures;
        return false;
    }
    // A xorshift generator kept in `hv`, so a run repeats the same numbers after reset(). The
    // state must not be zero, since zero maps to itself.
    uint64_t& x = hv.rdrand_state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    *value = x;
    return true;
}

uint64_t coco_xgetbv(uint32_t index)
{
    return index == 0 ? hv.xcr0 : 0;
}

void coco_park(uint64_t sp)
{
    // Logged before the halt, so a test can find the stack pointer in log_lines().
    hv.log.push_back({exit_kind::event, sp, 0, 0, "park " + hex(sp)});
    boot_halt("");
}
