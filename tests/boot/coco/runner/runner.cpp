// Bare-metal runner for the 32-bit SEV routines (32-bit protected mode, no
// paging, under QEMU). The routines are the image's own assembly, built with
// their instructions routed to the simulated hypervisor below. One case per
// boot, chosen by "case=<name>" on the multiboot command line:
//   pass           at the linked address and at a copy 4 MiB higher: the
//                  gate written by idt32_install, a simulated #VC on CPUID
//                  answered by the hypervisor and returned past the
//                  instruction, read_c_bit_position keeping its registers,
//                  and c_bit_check32 with tables that map the image as the
//                  flat view does; ends in "TK PASS".
//   vc_exit_code   a #VC for another exit code       -> termination, halt
//   vc_ext_leaf    0x80000000 answered 0x8000001e    -> termination, halt
//   vc_sev_bit     0x8000001f without the SEV bit   -> termination, halt
//   vc_response    a wrong response code            -> termination, halt
//   cbit_mismatch  the new tables show the probe word elsewhere -> halt
#include <stddef.h>
#include <stdint.h>

// The constants the routines themselves are built with (generated from the
// C++ ones; the C++ headers carry 64-bit records this 32-bit build cannot use).
#include "boot/coco/sev_asm.h"
#include "tests/loader/ldr_common.h"

using tl::puthex;
using tl::puts;

extern "C" {
extern char blob_start[], blob_end[];
void idt32_install();
void vc32_handler();
uint32_t read_c_bit_position();
void c_bit_check32();
extern uint8_t idt32_table[];
extern uint64_t sev_status;
extern uint64_t c_bit_probe;

struct cpuid_regs {
    uint32_t eax, ebx, ecx, edx;
};
struct vc_regs {
    uint32_t eax, ebx, ecx, edx;
};
void runner_simulate_vc(uint32_t handler, uint32_t error_code, vc_regs* regs);
void runner_call_keeping(void (*fn)(), uint32_t out[2]);
}

namespace {

constexpr uint32_t COPY_OFFSET = 0x400000;
constexpr uint32_t CBIT = 47;

// ---- the simulated hypervisor --------------------------------------------------
uint64_t ghcb_msr;
uint32_t terminations;
enum class fault { none, ext_leaf, sev_bit, response } injected = fault::none;

uint32_t sim_cpuid(uint32_t fn, unsigned reg)
{
    if (fn == CPUID_EXT_MAX && reg == 0)
        return injected == fault::ext_leaf ? 0x8000001e : CPUID_AMD_MEM_ENCRYPT;
    if (fn == CPUID_AMD_MEM_ENCRYPT && reg == 0)
        return injected == fault::sev_bit ? 0x1000d : 0x1000f;
    if (fn == CPUID_AMD_MEM_ENCRYPT && reg == 1)
        return CBIT | (1u << 12);
    return fn * 0x01000193u + reg * 0x11111111u;  // distinct per function and register
}

void sim_exit()
{
    const uint64_t req = ghcb_msr;
    switch (req & GHCB_MSR_INFO_MASK) {
    case GHCB_MSR_CPUID_REQ: {
        const unsigned reg = (req >> GHCB_MSR_CPUID_REG_SHIFT) & 3;
        const uint64_t code = injected == fault::response && reg == 2 ? 0x00f : GHCB_MSR_CPUID_RESP;
        ghcb_msr = (static_cast<uint64_t>(sim_cpuid(static_cast<uint32_t>(req >> 32), reg)) << 32) | code;
        break;
    }
    case GHCB_MSR_TERM_REQ:
        ++terminations;
        puts("RUN termination request ");
        puthex(static_cast<uint32_t>(req));
        puts("\n");
        break;
    default:
        puts("RUN unexpected request ");
        puthex(static_cast<uint32_t>(req));
        puts("\n");
        tl::fail("bad request");
    }
}

// ---- checks ------------------------------------------------------------------------
bool failed;

void check(bool ok, const char* what, uint32_t got, uint32_t want)
{
    if (ok)
        return;
    failed = true;
    puts("RUN FAIL ");
    puts(what);
    puts(": ");
    puthex(got);
    puts(", want ");
    puthex(want);
    puts("\n");
}

void check_eq(const char* what, uint32_t got, uint32_t want) { check(got == want, what, got, want); }

template <class T>
T* at(uint32_t base, T* sym)
{
    return reinterpret_cast<T*>(base + (reinterpret_cast<uint32_t>(sym) - reinterpret_cast<uint32_t>(blob_start)));
}

struct __attribute__((packed)) idt_reg {
    uint16_t limit;
    uint32_t base;
};

// Installs the table from the blob at `base`; returns the #VC handler address
// read back from the gate.
uint32_t install_and_check_gate(uint32_t base)
{
    reinterpret_cast<void (*)()>(at(base, idt32_install))();
    idt_reg r;
    asm volatile("sidt %0" : "=m"(r));
    const uint32_t table = reinterpret_cast<uint32_t>(at(base, idt32_table));
    check_eq("idt base", r.base, table);
    check_eq("idt limit", r.limit, IDT32_GATE_COUNT * 8 - 1);
    const uint32_t handler = reinterpret_cast<uint32_t>(at(base, vc32_handler));
    const uint32_t* gate = reinterpret_cast<const uint32_t*>(table + 8 * X86_TRAP_VC);
    check_eq("gate low", gate[0], (handler & 0xffff) | (IDT32_GATE_SELECTOR << 16));
    check_eq("gate high", gate[1], (handler & 0xffff0000) | IDT32_GATE_TYPE);
    for (unsigned v = 0; v < IDT32_GATE_COUNT; ++v) {
        if (v == X86_TRAP_VC)
            continue;
        const uint32_t* g = reinterpret_cast<const uint32_t*>(table + 8 * v);
        check_eq("other gate", g[0] | g[1], 0);
    }
    return (gate[0] & 0xffff) | (gate[1] & 0xffff0000);
}

void check_vc_cpuid(uint32_t handler, uint32_t fn)
{
    vc_regs regs{fn, 0xb0b0b0b0, 7, 0xd0d0d0d0};
    runner_simulate_vc(handler, SVM_EXIT_CPUID, &regs);
    check_eq("vc eax", regs.eax, sim_cpuid(fn, 0));
    check_eq("vc ebx", regs.ebx, sim_cpuid(fn, 1));
    check_eq("vc ecx", regs.ecx, sim_cpuid(fn, 2));
    check_eq("vc edx", regs.edx, sim_cpuid(fn, 3));
}

// 4-level tables for [0, 4 GiB) in 2 MiB pages, except that the 2 MiB
// region holding the probe word is split into 4 KiB pages, the probe's own
// page mapped to `probe_frame`.
alignas(4096) uint64_t pml4[512], pdpt[512], pd[4][512], pt[512];
alignas(4096) uint8_t other_frame[4096];

constexpr uint64_t PRESENT_RW = 0x3, LARGE = 0x80;

uint32_t build_tables(uint32_t probe_page, uint32_t probe_frame)
{
    memset(pml4, 0, sizeof pml4);
    pml4[0] = reinterpret_cast<uint32_t>(pdpt) | PRESENT_RW;
    for (unsigned i = 0; i < 4; ++i) {
        pdpt[i] = reinterpret_cast<uint32_t>(pd[i]) | PRESENT_RW;
        for (unsigned j = 0; j < 512; ++j)
            pd[i][j] = ((static_cast<uint64_t>(i) << 30) + (static_cast<uint64_t>(j) << 21)) | PRESENT_RW | LARGE;
    }
    const uint32_t region = probe_page & ~0x1fffffu;
    for (unsigned k = 0; k < 512; ++k)
        pt[k] = (region + (k << 12)) | PRESENT_RW;
    pt[(probe_page >> 12) & 511] = probe_frame | PRESENT_RW;
    pd[region >> 30][(region >> 21) & 511] = reinterpret_cast<uint32_t>(pt) | PRESENT_RW;
    return reinterpret_cast<uint32_t>(pml4);
}

constexpr uint32_t MSR_EFER = 0xc0000080;
constexpr uint32_t EFER_LME = 1u << 8;
constexpr uint32_t CR4_PAE = 1u << 5;

void prepare_long_mode(uint32_t top)
{
    uint32_t cr4;
    asm volatile("mov %%cr4, %0" : "=r"(cr4));
    asm volatile("mov %0, %%cr4" : : "r"(cr4 | CR4_PAE));
    asm volatile("mov %0, %%cr3" : : "r"(top) : "memory");
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(MSR_EFER));
    asm volatile("wrmsr" : : "a"(lo | EFER_LME), "d"(hi), "c"(MSR_EFER));
}

void leave_long_mode_setup()
{
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(MSR_EFER));
    asm volatile("wrmsr" : : "a"(lo & ~EFER_LME), "d"(hi), "c"(MSR_EFER));
}

uint32_t read_cr0()
{
    uint32_t v;
    asm volatile("mov %%cr0, %0" : "=r"(v));
    return v;
}

void c_bit_check_at(uint32_t base, bool mismatch)
{
    uint64_t* status = at(base, &sev_status);
    uint64_t* probe = at(base, &c_bit_probe);
    const uint32_t probe_page = reinterpret_cast<uint32_t>(probe) & ~0xfffu;
    const uint32_t top = build_tables(probe_page, mismatch ? reinterpret_cast<uint32_t>(other_frame) : probe_page);

    // Without an encryption bit nothing is drawn or switched.
    *status = 0;
    *probe = 0x1234;
    prepare_long_mode(top);
    const uint32_t cr0 = read_cr0();
    reinterpret_cast<void (*)()>(at(base, c_bit_check32))();
    check_eq("probe untouched", static_cast<uint32_t>(*probe), 0x1234);

    *status = 1;
    if (mismatch)
        puts("RUN c-bit check with another page at the probe\n");
    reinterpret_cast<void (*)()>(at(base, c_bit_check32))();
    if (mismatch)
        puts("RUN c-bit check returned\n");
    check_eq("cr0 restored", read_cr0(), cr0);
    check(*probe != 0x1234, "probe drawn", static_cast<uint32_t>(*probe), 0);
    leave_long_mode_setup();
}

void run_pass()
{
    const uint32_t bases[] = {reinterpret_cast<uint32_t>(blob_start),
                              reinterpret_cast<uint32_t>(blob_start) + COPY_OFFSET};
    for (uint32_t base : bases) {
        if (base != reinterpret_cast<uint32_t>(blob_start))
            memcpy(reinterpret_cast<void*>(base), blob_start, blob_end - blob_start);
        puts("RUN routines at ");
        puthex(base);
        puts("\n");

        const uint32_t handler = install_and_check_gate(base);
        check_vc_cpuid(handler, CPUID_EXT_MAX);
        check_vc_cpuid(handler, CPUID_AMD_MEM_ENCRYPT);
        check_vc_cpuid(handler, 5);

        uint32_t out[2];
        runner_call_keeping(reinterpret_cast<void (*)()>(at(base, read_c_bit_position)), out);
        check_eq("c-bit position", out[0], CBIT);
        check_eq("registers kept", out[1], 1);

        c_bit_check_at(base, false);
    }
    check_eq("terminations", terminations, 0);
    if (failed)
        tl::fail("a check failed");
    puts("TK PASS\n");
    asm volatile("outb %0, %1" : : "a"(static_cast<uint8_t>(0x31)), "Nd"(static_cast<uint16_t>(0xf4)));
}

void run_vc_fault(uint32_t error_code, uint32_t fn)
{
    const uint32_t handler = install_and_check_gate(reinterpret_cast<uint32_t>(blob_start));
    vc_regs regs{fn, 0, 0, 0};
    puts("RUN #VC expecting termination\n");
    runner_simulate_vc(handler, error_code, &regs);
    puts("RUN #VC returned\n");
}

bool word_is(const char* s, const char* w)
{
    while (*w && *s == *w) {
        ++s;
        ++w;
    }
    return *w == 0 && (*s == 0 || *s == ' ');
}

const char* find_case(const char* cmdline)
{
    static const char key[] = "case=";
    for (const char* p = cmdline; p && *p; ++p) {
        size_t i = 0;
        while (key[i] && p[i] == key[i])
            ++i;
        if (!key[i] && (p == cmdline || p[-1] == ' '))
            return p + i;
    }
    return "";
}

} // namespace

extern "C" {

void runner_cpuid(uint32_t leaf, uint32_t, cpuid_regs* out)
{
    *out = {sim_cpuid(leaf, 0), sim_cpuid(leaf, 1), sim_cpuid(leaf, 2), sim_cpuid(leaf, 3)};
}

uint64_t runner_rdmsr(uint32_t msr)
{
    if (msr == MSR_AMD64_SEV_ES_GHCB)
        return ghcb_msr;
    if (msr == MSR_AMD64_SEV)
        return SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
    tl::fail("read of an unsimulated MSR");
}

void runner_wrmsr(uint32_t msr, uint32_t lo, uint32_t hi)
{
    if (msr != MSR_AMD64_SEV_ES_GHCB)
        tl::fail("write of an unsimulated MSR");
    ghcb_msr = (static_cast<uint64_t>(hi) << 32) | lo;
}

void runner_vmgexit() { sim_exit(); }

void runner_main(const uint32_t* mbi)
{
    const char* cmdline = (mbi[0] & (1u << 2)) ? reinterpret_cast<const char*>(mbi[4]) : "";
    const char* c = find_case(cmdline);
    puts("\nTL handoff sev32 runner\n");
    if (word_is(c, "pass"))
        run_pass();
    else if (word_is(c, "vc_exit_code"))
        run_vc_fault(SVM_EXIT_IOIO, 0);
    else if (word_is(c, "vc_ext_leaf")) {
        injected = fault::ext_leaf;
        run_vc_fault(SVM_EXIT_CPUID, CPUID_EXT_MAX);
    } else if (word_is(c, "vc_sev_bit")) {
        injected = fault::sev_bit;
        run_vc_fault(SVM_EXIT_CPUID, CPUID_AMD_MEM_ENCRYPT);
    } else if (word_is(c, "vc_response")) {
        injected = fault::response;
        run_vc_fault(SVM_EXIT_CPUID, 1);
    } else if (word_is(c, "cbit_mismatch")) {
        c_bit_check_at(reinterpret_cast<uint32_t>(blob_start), true);
    } else {
        tl::fail("unknown case");
    }
    tl::fail("case ended without a verdict");
}

}
