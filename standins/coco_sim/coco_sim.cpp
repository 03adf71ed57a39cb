// The simulated confidential-guest platform of the image's test flavour: the
// other side of the seams (boot/cpu_ops.h, boot/coco/coco_hw.h, the port
// routines of boot/extract/console.h and TDCALL) for a guest that QEMU's
// emulator cannot be.
//
// The test loader chooses the platform in the mailbox page
// (coco_sim_mailbox.h); without it every seam is the plain instruction.
//   SEV-ES / SEV-SNP: CPUID and port I/O raise a #VC through gate 29 of the
//     loaded interrupt table, with the frame the processor would push and
//     the instruction bytes at its RIP (coco_sim_insn.S). VMGEXIT reaches
//     the hypervisor below, which serves the MSR protocol and the GHCB page
//     and does the guest's port I/O on the real ports; the SEV registers are
//     kept in the mailbox. Page-state changes and PVALIDATE are recorded;
//     making the live shared GHCB page private or validating it (the guest
//     would lose its channel to the hypervisor, or on real hardware fault
//     on it) is refused, except its release through the MSR protocol.
//   TDX: CPUID leaf 0x21 names the TDX module; TDCALL reaches the module
//     below, whose I/O hypercalls do the port I/O for real and whose page
//     acceptance is recorded (refusing misaligned or repeated acceptance).
// A termination request is reported on the serial port, then the guest
// stops for good.
#include "standins/coco_sim/coco_sim_mailbox.h"

#include "boot/coco/coco_hw.h"
#include "boot/coco/ghcb.h"
#include "boot/coco/sev.h"
#include "boot/coco/snp.h"
#include "boot/coco/tdx.h"
#include "boot/coco/vc.h"
#include "boot/cpu_ops.h"
#include "boot/extract/console.h"
#include "standins/sev_hv/sev_hv_rules.h"
#include "standins/tdxmodule/tdx_rules.h"

extern "C" {
void coco_sim_vc_cpuid(uint64_t handler, uint32_t leaf, uint32_t subleaf, uint32_t out[4]);
uint8_t coco_sim_vc_in8(uint64_t handler, uint16_t port);
void coco_sim_vc_out8(uint64_t handler, uint8_t value, uint16_t port);
void coco_sim_vc_out16(uint64_t handler, uint16_t value, uint16_t port);
void coco_sim_tdcall_execute(uint64_t* regs);
}

namespace {

constexpr uint16_t SIM_SERIAL = 0x3f8;
constexpr unsigned VC_VECTOR = 29;
constexpr uint64_t PAGE_2M = 0x200000;

// The TDX module follows the host simulation's rules (tdx_rules.h).
using namespace tdxmodule;

// ---- the real instructions ---------------------------------------------------
inline void real_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t r[4])
{
    asm volatile("cpuid" : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3]) : "a"(leaf), "c"(subleaf));
}
inline uint64_t real_rdmsr(uint32_t msr)
{
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}
inline void real_wrmsr(uint32_t msr, uint64_t v)
{
    asm volatile("wrmsr" : : "c"(msr), "a"(static_cast<uint32_t>(v)), "d"(static_cast<uint32_t>(v >> 32)) : "memory");
}
inline uint32_t real_in(unsigned bytes, uint16_t port)
{
    if (bytes == 1) {
        uint8_t v;
        asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
        return v;
    }
    if (bytes == 2) {
        uint16_t v;
        asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
        return v;
    }
    uint32_t v;
    asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
inline void real_out(unsigned bytes, uint16_t port, uint32_t v)
{
    if (bytes == 1)
        asm volatile("outb %0, %1" : : "a"(static_cast<uint8_t>(v)), "Nd"(port));
    else if (bytes == 2)
        asm volatile("outw %0, %1" : : "a"(static_cast<uint16_t>(v)), "Nd"(port));
    else
        asm volatile("outl %0, %1" : : "a"(v), "Nd"(port));
}

coco_sim_mailbox* mailbox()
{
    uint64_t a = COCO_SIM_MAILBOX_ADDR;
    asm("" : "+r"(a));  // an address, not an object the compiler knows the size of
    return reinterpret_cast<coco_sim_mailbox*>(a);
}

uint32_t mode()
{
    const coco_sim_mailbox* mb = mailbox();
    return mb->magic == COCO_SIM_MAGIC ? mb->mode : COCO_SIM_NONE;
}

bool sev_mode()
{
    const uint32_t m = mode();
    return m == COCO_SIM_SEV_ES || m == COCO_SIM_SEV_SNP;
}

// ---- the simulation's own serial reports -----------------------------------
void sim_putc(char c)
{
    for (unsigned i = 0; i < 0xffff && !(real_in(1, SIM_SERIAL + 5) & 0x20); ++i) {
    }
    real_out(1, SIM_SERIAL, static_cast<uint8_t>(c));
}

void sim_puts(const char* s)
{
    for (; *s; ++s) {
        if (*s == '\n')
            sim_putc('\r');
        sim_putc(*s);
    }
}

void sim_putdec(uint64_t v)
{
    char b[24];
    int n = 0;
    do {
        b[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        sim_putc(b[--n]);
}

[[noreturn]] void stop_guest()
{
    for (;;)
        asm volatile("cli; hlt" ::: "memory");
}

[[noreturn]] void refuse(const char* what)
{
    ++mailbox()->faults;
    sim_puts("coco-sim: refused: ");
    sim_puts(what);
    sim_puts("\n");
    stop_guest();
}

void banner()
{
    coco_sim_mailbox* mb = mailbox();
    if (mode() == COCO_SIM_NONE || mb->banner_done)
        return;
    mb->banner_done = 1;
    sim_puts("coco-sim: simulated ");
    // A switch, not a table of pointers: the image has no load-time fix-ups.
    switch (mb->mode) {
    case COCO_SIM_SEV_ES: sim_puts("SEV-ES"); break;
    case COCO_SIM_SEV_SNP: sim_puts("SEV-SNP"); break;
    case COCO_SIM_TDX: sim_puts("TDX"); break;
    default: sim_puts("unknown"); break;
    }
    sim_puts(" guest\n");
}

// `features`: the unsupported features a GHCB-page termination names.
[[noreturn]] void terminate(unsigned set, unsigned code, uint64_t features = 0)
{
    coco_sim_mailbox* mb = mailbox();
    mb->terminated = 1;
    mb->term_set = set;
    mb->term_code = code;
    sim_puts("coco-sim: guest terminated: reason set ");
    sim_putdec(set);
    sim_puts(", code ");
    sim_putdec(code);
    if (features) {
        sim_puts(", features 0x");
        for (int shift = 60; shift >= 0; shift -= 4)
            sim_putc("0123456789abcdef"[(features >> shift) & 0xf]);
    }
    sim_puts("\n");
    stop_guest();
}

// ---- records ---------------------------------------------------------------------
bool overlaps(const coco_sim_run* runs, uint32_t n, uint64_t start, uint64_t end)
{
    for (uint32_t i = 0; i < n; ++i)
        if (runs[i].start < end && start < runs[i].end)
            return true;
    return false;
}

bool covered(const coco_sim_run* runs, uint32_t n, uint64_t start, uint64_t end)
{
    // Runs are kept merged, so one run holds the whole range or none does.
    for (uint32_t i = 0; i < n; ++i)
        if (runs[i].start <= start && end <= runs[i].end)
            return true;
    return false;
}

// Adds [start, end) to a sorted list of disjoint, non-touching runs.
void add_run(coco_sim_run* runs, uint32_t* n, uint64_t start, uint64_t end)
{
    uint32_t i = 0;
    while (i < *n && runs[i].end < start)
        ++i;
    if (i < *n && runs[i].start <= end) {
        if (start < runs[i].start)
            runs[i].start = start;
        if (end > runs[i].end)
            runs[i].end = end;
        // Swallow the runs the grown one now reaches.
        while (i + 1 < *n && runs[i + 1].start <= runs[i].end) {
            if (runs[i + 1].end > runs[i].end)
                runs[i].end = runs[i + 1].end;
            for (uint32_t j = i + 1; j + 1 < *n; ++j)
                runs[j] = runs[j + 1];
            --*n;
        }
        return;
    }
    if (*n == COCO_SIM_MAX_RUNS) {
        mailbox()->overflow = 1;
        return;
    }
    for (uint32_t j = *n; j > i; --j)
        runs[j] = runs[j - 1];
    runs[i] = {start, end};
    ++*n;
}

// The live shared GHCB page, when [start, end) holds it.
bool holds_live_ghcb(uint64_t start, uint64_t end)
{
    const uint64_t live = mailbox()->ghcb_live;
    return live != 0 && start <= live && live < end;
}

void make_private(uint64_t start, uint64_t end)
{
    coco_sim_mailbox* mb = mailbox();
    add_run(mb->private_runs, &mb->nr_private, start, end);
}

// ---- the SEV hypervisor -------------------------------------------------------------
// The hypervisor's CPUID answers: the processor's, with SEV reported.
void hv_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t r[4])
{
    real_cpuid(leaf, subleaf, r);
    if (leaf == CPUID_EXT_MAX && r[0] < CPUID_AMD_MEM_ENCRYPT)
        r[0] = CPUID_AMD_MEM_ENCRYPT;
    if (leaf == CPUID_AMD_MEM_ENCRYPT) {
        r[0] = mode() == COCO_SIM_SEV_SNP ? COCO_SIM_MEM_ENCRYPT_SNP : COCO_SIM_MEM_ENCRYPT_ES;
        r[1] = COCO_SIM_C_BIT;
        r[2] = r[3] = 0;
    }
}

uint64_t msr_protocol(uint64_t req)
{
    coco_sim_mailbox* mb = mailbox();
    ++mb->msr_exits;
    switch (ghcb_msr_info(req)) {
    case GHCB_MSR_SEV_INFO_REQ:
        return (static_cast<uint64_t>(mb->ghcb_max) << 48) | (static_cast<uint64_t>(mb->ghcb_min) << 32) |
               (static_cast<uint64_t>(COCO_SIM_C_BIT) << 24) | GHCB_MSR_SEV_INFO_RESP;
    case GHCB_MSR_CPUID_REQ: {
        uint32_t r[4];
        hv_cpuid(static_cast<uint32_t>(req >> 32), 0, r);
        return (static_cast<uint64_t>(r[(req >> GHCB_MSR_CPUID_REG_SHIFT) & 3]) << 32) | GHCB_MSR_CPUID_RESP;
    }
    case GHCB_MSR_REG_GPA_REQ:
        mb->ghcb_registered = 1;
        mb->ghcb_gpa = req & ~GHCB_MSR_INFO_MASK;
        mb->ghcb_live = mb->ghcb_gpa;
        return mb->ghcb_gpa | GHCB_MSR_REG_GPA_RESP;
    case GHCB_MSR_PSC_REQ: {
        const uint64_t page = req & GHCB_MSR_PSC_GFN_MASK;
        const unsigned op = (req >> GHCB_MSR_PSC_OP_SHIFT) & 0xf;
        if (op == SNP_PAGE_PRIVATE) {
            // The GHCB page given back: the guest has stopped using it (the
            // request itself travels in the register, not the page).
            if (holds_live_ghcb(page, page + PAGE_4K))
                mb->ghcb_live = 0;
            make_private(page, page + PAGE_4K);
        } else if (op == SNP_PAGE_SHARED)
            ++mb->psc_shared;
        else
            return (1ull << 32) | GHCB_MSR_PSC_RESP;
        return GHCB_MSR_PSC_RESP;
    }
    case GHCB_MSR_HV_FT_REQ:
        return (GHCB_HV_FT_SNP << 12) | GHCB_MSR_HV_FT_RESP;
    case GHCB_MSR_TERM_REQ:
        terminate((req >> GHCB_MSR_TERM_SET_SHIFT) & 0xf, (req >> GHCB_MSR_TERM_CODE_SHIFT) & 0xff);
    default:
        ++mb->faults;
        return 0;
    }
}

// The leaf entry that maps `va` in the running tables, or 0.
uint64_t leaf_entry(uint64_t va)
{
    uint64_t cr3, cr4;
    asm volatile("mov %%cr3, %0" : "=r"(cr3));
    asm volatile("mov %%cr4, %0" : "=r"(cr4));
    const int levels = (cr4 & (1ul << 12)) ? 5 : 4;
    uint64_t table = cr3 & 0x000ffffffffff000ull;
    for (int level = levels; level >= 1; --level) {
        const unsigned shift = 12 + 9 * (level - 1);
        const uint64_t e = reinterpret_cast<const uint64_t*>(table)[(va >> shift) & 511];
        if (!(e & 1))
            return 0;
        if (level == 1 || (level <= 3 && (e & (1u << 7))))
            return e;
        table = e & 0x000ffffffffff000ull;
    }
    return 0;
}

// Whether the guest marked a save-area field of its request valid.
bool was_valid(const ghcb_save_area& in, unsigned bit)
{
    return (in.valid_bitmap[bit / 64] >> (bit % 64)) & 1;
}

// What a hypervisor checks before it reads a GHCB page.
void check_page(const ghcb* g)
{
    coco_sim_mailbox* mb = mailbox();
    const uint64_t gpa = reinterpret_cast<uint64_t>(g);
    if (mode() == COCO_SIM_SEV_SNP && (!mb->ghcb_registered || mb->ghcb_gpa != gpa))
        refuse("GHCB page not registered");
    const uint64_t e = leaf_entry(gpa);
    if (e == 0 || (e & (1ull << COCO_SIM_C_BIT)))
        refuse("GHCB page not mapped shared");
    // Then what the host simulation checks too (sev_hv_rules.h).
    if (const char* problem = sev_hv::ghcb_request_problem(g, mb->ghcb_min, mb->ghcb_max))
        refuse(problem);
}

// The guest's buffer for a string or page-state request: inside the shared
// buffer, `bytes` long.
uint8_t* scratch(ghcb* g, const ghcb_save_area& in, uint64_t bytes)
{
    const uint64_t buf = reinterpret_cast<uint64_t>(g->shared_buffer);
    if (!was_valid(in, GHCB_FIELD_BIT(sw_scratch)) || in.sw_scratch < buf || bytes > GHCB_SHARED_BUF_SIZE ||
        in.sw_scratch - buf > GHCB_SHARED_BUF_SIZE - bytes)
        refuse("scratch area outside the shared buffer");
    return reinterpret_cast<uint8_t*>(in.sw_scratch);
}

void ioio(ghcb* g, const ghcb_save_area& in)
{
    const sev_hv::ioio_access a = sev_hv::decode_ioio(in.sw_exit_info_1);
    const uint16_t port = a.port;
    const unsigned bytes = a.bytes;
    if (a.string) {
        const uint64_t count = in.sw_exit_info_2;
        uint8_t* buf = scratch(g, in, count * bytes);
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t v = 0;
            if (a.in) {
                v = real_in(bytes, port);
                for (unsigned b = 0; b < bytes; ++b)
                    buf[i * bytes + b] = static_cast<uint8_t>(v >> (8 * b));
            } else {
                for (unsigned b = 0; b < bytes; ++b)
                    v |= static_cast<uint32_t>(buf[i * bytes + b]) << (8 * b);
                real_out(bytes, port, v);
            }
        }
        return;
    }
    if (a.in) {
        GHCB_SET(g, rax, real_in(bytes, port));
        return;
    }
    real_out(bytes, port, static_cast<uint32_t>(in.rax));
}

// Entries served per request: as a hypervisor may, far fewer than a
// descriptor holds, so the guest's resend loop runs even for a short range.
constexpr unsigned PSC_PER_REQUEST = 2;

void page_state_change(ghcb* g, const ghcb_save_area& in)
{
    coco_sim_mailbox* mb = mailbox();
    ++mb->psc_requests;
    auto* desc = reinterpret_cast<snp_psc_desc*>(scratch(g, in, sizeof(snp_psc_desc)));
    psc_hdr& hdr = desc->hdr;
    if (hdr.reserved != 0 || hdr.end_entry >= VMGEXIT_PSC_MAX_ENTRY)
        refuse("malformed page-state change");
    for (unsigned served = 0; served < PSC_PER_REQUEST && hdr.cur_entry <= hdr.end_entry; ++served) {
        const psc_entry e = desc->entries[hdr.cur_entry];
        const uint64_t page = static_cast<uint64_t>(e.gfn) << 12;
        const uint64_t size = e.pagesize ? PAGE_2M : PAGE_4K;
        if (e.cur_page != 0 || (page & (size - 1)) != 0 || e.reserved != 0)
            refuse("malformed page-state entry");
        if (e.operation == SNP_PAGE_PRIVATE && holds_live_ghcb(page, page + size))
            refuse("page-state change makes the live GHCB page private");
        if (e.operation == SNP_PAGE_PRIVATE)
            make_private(page, page + size);
        else if (e.operation == SNP_PAGE_SHARED)
            mb->psc_shared += static_cast<uint32_t>(size / PAGE_4K);
        else
            refuse("unknown page-state operation");
        ++hdr.cur_entry;
    }
}

void page_exit(ghcb* g)
{
    coco_sim_mailbox* mb = mailbox();
    ++mb->page_exits;
    check_page(g);
    // A registered page the guest made private again serves no request.
    if (mode() == COCO_SIM_SEV_SNP && mb->ghcb_live == 0)
        refuse("GHCB page made private again");
    if (!mb->ghcb_registered)
        mb->ghcb_gpa = reinterpret_cast<uint64_t>(g);
    mb->ghcb_live = reinterpret_cast<uint64_t>(g);
    const ghcb_save_area in = g->save;
    g->save.valid_bitmap[0] = g->save.valid_bitmap[1] = 0;
    uint64_t info1 = 0;
    switch (in.sw_exit_code) {
    case SVM_EXIT_CPUID: {
        uint32_t r[4];
        hv_cpuid(static_cast<uint32_t>(in.rax), static_cast<uint32_t>(in.rcx), r);
        GHCB_SET(g, rax, r[0]);
        GHCB_SET(g, rbx, r[1]);
        GHCB_SET(g, rcx, r[2]);
        GHCB_SET(g, rdx, r[3]);
        break;
    }
    case SVM_EXIT_IOIO:
        ioio(g, in);
        break;
    case SVM_EXIT_RDTSC:
    case SVM_EXIT_RDTSCP: {
        uint32_t lo, hi;
        asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
        GHCB_SET(g, rax, lo);
        GHCB_SET(g, rdx, hi);
        if (in.sw_exit_code == SVM_EXIT_RDTSCP)
            GHCB_SET(g, rcx, 0);
        break;
    }
    case SVM_VMGEXIT_PSC:
        page_state_change(g, in);
        break;
    case SVM_VMGEXIT_TERM_REQUEST:
        terminate(in.sw_exit_info_1 & 0xf, (in.sw_exit_info_1 >> 4) & 0xff,
                  was_valid(in, GHCB_FIELD_BIT(sw_exit_info_2)) ? in.sw_exit_info_2 : 0);
    default:
        ++mb->faults;
        info1 = 2;  // not served: the guest sees a hypervisor error
        break;
    }
    GHCB_SET(g, sw_exit_info_1, info1);
    GHCB_SET(g, sw_exit_info_2, 0);
}

// Handler of gate 29 in the loaded interrupt table; a #VC without one would
// shut the processor down.
uint64_t vc_gate()
{
    desc_ptr d;
    asm volatile("sidt %0" : "=m"(d));
    if (d.size < VC_VECTOR * 16 + 15)
        refuse("#VC without an interrupt table entry");
    const uint8_t* g = reinterpret_cast<const uint8_t*>(d.address) + VC_VECTOR * 16;
    if (!(g[5] & 0x80))
        refuse("#VC gate not present");
    uint16_t lo, mid;
    uint32_t hi;
    __builtin_memcpy(&lo, g, 2);
    __builtin_memcpy(&mid, g + 6, 2);
    __builtin_memcpy(&hi, g + 8, 4);
    return lo | (static_cast<uint64_t>(mid) << 16) | (static_cast<uint64_t>(hi) << 32);
}

// ---- the TDX module -----------------------------------------------------------------
void tdx_vmcall(uint64_t* r)
{
    coco_sim_mailbox* mb = mailbox();
    r[RAX] = 0;
    if (!vmcall_is_io(r) || (r[R12] != 1 && r[R12] != 2 && r[R12] != 4) || r[R13] > TDVMCALL_IO_OUT) {
        ++mb->faults;
        r[R10] = HV_STATUS_INVALID;
        return;
    }
    ++mb->tdcall_io;
    const uint16_t port = static_cast<uint16_t>(r[R14]);
    const unsigned bytes = static_cast<unsigned>(r[R12]);
    uint64_t read = 0;
    if (r[R13] == TDVMCALL_IO_IN)
        read = real_in(bytes, port);
    else
        real_out(bytes, port, static_cast<uint32_t>(r[R15]));
    r[R10] = 0;
    r[R11] = read;
}

void tdx_accept(uint64_t* r)
{
    coco_sim_mailbox* mb = mailbox();
    const accept_operand op = decode_accept(r[RCX]);
    uint64_t status = 0;
    if (!op.well_formed)
        status = STATUS_OPERAND_INVALID;
    else if (overlaps(mb->private_runs, mb->nr_private, op.address, op.address + op.size))
        status = STATUS_ALREADY_ACCEPTED;
    else
        make_private(op.address, op.address + op.size);
    if (status != 0)
        ++mb->faults;
    ++mb->tdcall_accept;
    r[RAX] = status;
    r[RCX] = r[RDX] = r[R8] = r[R9] = r[R10] = r[R11] = 0;
}

} // namespace

// ---- the seams ---------------------------------------------------------------------

void cpu_cpuid(uint32_t leaf, uint32_t subleaf, cpuid_regs* out)
{
    banner();
    uint32_t r[4];
    if (sev_mode()) {
        ++mailbox()->vc_cpuid;
        coco_sim_vc_cpuid(vc_gate(), leaf, subleaf, r);
    } else if (mode() == COCO_SIM_TDX && leaf == TDX_CPUID_LEAF) {
        // The TDX module's answer: its name in EBX, EDX, ECX.
        r[0] = 0;
        __builtin_memcpy(&r[1], TDX_IDENT, 4);
        __builtin_memcpy(&r[3], TDX_IDENT + 4, 4);
        __builtin_memcpy(&r[2], TDX_IDENT + 8, 4);
    } else {
        real_cpuid(leaf, subleaf, r);
    }
    *out = {r[0], r[1], r[2], r[3]};
}

uint64_t cpu_read_msr(uint32_t msr)
{
    if (sev_mode()) {
        if (msr == MSR_AMD64_SEV_ES_GHCB)
            return mailbox()->ghcb_msr;
        if (msr == MSR_AMD64_SEV)
            return SEV_STATUS_SEV | SEV_STATUS_SEV_ES | (mode() == COCO_SIM_SEV_SNP ? SEV_STATUS_SEV_SNP : 0) |
                   mailbox()->sev_status;
    }
    return real_rdmsr(msr);
}

void cpu_write_msr(uint32_t msr, uint64_t value)
{
    if (sev_mode() && msr == MSR_AMD64_SEV_ES_GHCB) {
        mailbox()->ghcb_msr = value;
        return;
    }
    if (sev_mode() && msr == MSR_AMD64_SEV)
        refuse("write to the SEV status register");
    real_wrmsr(msr, value);
}

uint8_t port_in8(uint16_t port)
{
    banner();
    if (sev_mode()) {
        ++mailbox()->vc_io;
        return coco_sim_vc_in8(vc_gate(), port);
    }
    return static_cast<uint8_t>(real_in(1, port));
}

void port_out8(uint8_t value, uint16_t port)
{
    banner();
    if (sev_mode()) {
        ++mailbox()->vc_io;
        coco_sim_vc_out8(vc_gate(), value, port);
        return;
    }
    real_out(1, port, value);
}

void port_out16(uint16_t value, uint16_t port)
{
    banner();
    if (sev_mode()) {
        ++mailbox()->vc_io;
        coco_sim_vc_out16(vc_gate(), value, port);
        return;
    }
    real_out(2, port, value);
}

void coco_vmgexit()
{
    if (!sev_mode())
        refuse("VMGEXIT outside an SEV-ES guest");
    const uint64_t v = mailbox()->ghcb_msr;
    if (v & GHCB_MSR_INFO_MASK) {
        mailbox()->ghcb_msr = msr_protocol(v);
        return;
    }
    if (v == 0)
        refuse("VMGEXIT with an empty GHCB register");
    page_exit(reinterpret_cast<ghcb*>(v));
}

pvalidate_result coco_pvalidate(uint64_t vaddr, int page_size, bool validate)
{
    coco_sim_mailbox* mb = mailbox();
    if (mode() != COCO_SIM_SEV_SNP)
        refuse("PVALIDATE outside an SEV-SNP guest");
    ++mb->pvalidates;
    const uint64_t size = page_size == RMP_PAGE_2M ? PAGE_2M : PAGE_4K;
    if (vaddr & (size - 1))
        return {1, false};
    if (!validate)
        return {0, false};
    if (holds_live_ghcb(vaddr, vaddr + size))
        refuse("PVALIDATE of the live GHCB page");
    // Only memory the hypervisor assigned to the guest can be validated.
    if (!covered(mb->private_runs, mb->nr_private, vaddr, vaddr + size))
        return {1, false};
    add_run(mb->validated_runs, &mb->nr_validated, vaddr, vaddr + size);
    return {0, false};
}

int coco_rmpadjust(uint64_t, int, uint64_t)
{
    return 0;  // the simulated guest runs at VMPL 0
}

bool coco_rdrand64(uint64_t* value)
{
    bool ok;
    asm volatile("rdrand %0" : "=r"(*value), "=@ccc"(ok));
    return ok;
}

uint64_t coco_xgetbv(uint32_t index)
{
    uint32_t lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

void coco_park(uint64_t sp)
{
    asm volatile("mov %0, %%rsp\n"
                 "1: hlt\n\t"
                 "jmp 1b"
                 :
                 : "r"(sp)
                 : "memory");
    __builtin_unreachable();
}

extern "C" void coco_sim_tdcall_execute(uint64_t* regs)
{
    if (mode() != COCO_SIM_TDX)
        refuse("TDCALL outside a trust domain");
    switch (regs[RAX]) {
    case TDG_VP_VMCALL:
        tdx_vmcall(regs);
        break;
    case TDG_MEM_PAGE_ACCEPT:
        tdx_accept(regs);
        break;
    default:
        ++mailbox()->faults;
        regs[RAX] = STATUS_OPERAND_INVALID;
    }
}
