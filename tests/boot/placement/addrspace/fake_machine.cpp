/*
 * Runs the boot paging code against registered host memory and a fake processor, and records what
 * it does. Everything goes through the FakeMachine that machine points to, so that pointer has to
 * be set before the globals are reset. Processor events and calls to neighbouring code share one
 * events list, which lets a test check their order against each other.
 */
#include "fake_machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "boot/placement/addrspace_deps.h"
#include "boot/placement/ident_map.h"
#include "boot/placement/idt.h"
#include "boot/placement/paging.h"

FakeMachine* machine = nullptr;

static FakeMachine& M()
{
    if (!machine) {
        std::fprintf(stderr, "fake machine not installed\n");
        std::abort();
    }
    return *machine;
}

// Callers use the pointer unchecked, so an unregistered address ends the process with a message
// instead of returning null.
uint8_t* FakeMachine::at(uint64_t pa)
{
    if (uint8_t* p = mem.host(pa))
        return p;
    std::fprintf(stderr, "fake physical memory: access to unregistered address 0x%llx\n",
                 (unsigned long long)pa);
    std::abort();
}

void install_test_image_layout(FakeMachine& m)
{
    m.head = TEST_HEAD;
    m.end = TEST_HEAD + TEST_IMAGE_SPAN;
    m.pgtable_area = TEST_HEAD + TEST_PGTABLE_OFFSET;
    m.add_region(m.pgtable_area, TEST_PGTABLE_SIZE, 0xa5);
}

// Identity-maps the first 4 GiB in six consecutive pages: one top table, one level 3 table with
// four entries and four level 2 tables of 2 MiB leaves. cbit goes into each entry.
void build_startup_tables(FakeMachine& m, uint64_t cbit)
{
    const uint64_t a = m.pgtable_area;
    std::memset(m.at(a), 0, 6 * 4096);
    m.q(a) = (a + 0x1000) | 7 | cbit;
    for (int i = 0; i < 4; i++)
        m.q(a + 0x1000 + 8 * i) = (a + 0x2000 + 0x1000 * i) | 7 | cbit;
    // The four level 2 tables are adjacent, so one index runs through them: i = 513 is entry 1 of
    // the second table and maps 0x40200000.
    for (uint64_t i = 0; i < 2048; i++)
        m.q(a + 0x2000 + 8 * i) = (i * 0x200000) | 0x183 | cbit;
}

// Follows the tables as the processor would and gives w back unfilled at the first entry that is
// not present. addr_mask must leave out any encryption bit set in the entries, or it ends up in
// the addresses.
Walk walk_tables(FakeMachine& m, uint64_t top, uint64_t va, int levels, uint64_t addr_mask)
{
    Walk w;
    uint64_t table = top & addr_mask & ~0xfffull;
    for (int level = levels; level >= 1; level--) {
        const int shift = 12 + 9 * (level - 1);
        const uint64_t e = m.q(table + 8 * ((va >> shift) & 511));
        if (!(e & 1))
            return w;
        const bool leaf = level == 1 || ((level == 2 || level == 3) && (e & 0x80));
        if (leaf) {
            const uint64_t size = 1ull << shift;
            w.present = true;
            w.leaf_size = size;
            w.leaf_entry = e;
            // For a 2 MiB leaf with entry 0x40200183 and va 0x40212345, the base is 0x40200000,
            // the offset 0x12345 and pa 0x40212345.
            w.pa = (e & addr_mask & ~(size - 1)) | (va & (size - 1));
            return w;
        }
        table = e & addr_mask & ~0xfffull;
    }
    return w;
}

// The processor's side of the machine's log.
static void note_cpu_event(cpu_fake_event what, uint64_t arg)
{
    FakeMachine& m = M();
    char buf[40];
    switch (what) {
    case cpu_fake_event::cpuid:
        // Logged apart, so that cpuid calls do not show up in the event order.
        m.cpuid_log.push_back(static_cast<uint32_t>(arg));
        break;
    case cpu_fake_event::write_cr3:
        m.cr3_writes.push_back(arg);
        std::snprintf(buf, sizeof buf, "cr3 %llx", (unsigned long long)arg);
        m.events.push_back(buf);
        break;
    case cpu_fake_event::load_idt:
        m.lidt_log.push_back(cpu_fake.idt);
        m.events.push_back("lidt");
        break;
    case cpu_fake_event::mfence:
        m.events.push_back("mfence");
        break;
    case cpu_fake_event::clflush:
        std::snprintf(buf, sizeof buf, "clflush %llx", (unsigned long long)arg);
        m.events.push_back(buf);
        break;
    case cpu_fake_event::trampoline: {
        FakeMachine::TrampolineCall call{cpu_fake.trampoline_code, arg, {}, {}};
        // Copies are taken at the time of the call, since the code and table pages may be reused
        // or changed later.
        call.code_bytes.assign(m.at(call.code), m.at(call.code) + 160);
        call.table_bytes.assign(m.at(arg), m.at(arg) + 4096);
        m.trampoline_calls.push_back(call);
        m.events.push_back("trampoline");
        break;
    }
    default:
        break;
    }
}

// Puts back the four-level defaults, since these globals outlive each test. machine must be set
// before, as the last lines use it.
void reset_addrspace_globals()
{
    std::memset(&boot_mapping_info, 0, sizeof(boot_mapping_info));
    std::memset(&table_page_pool, 0, sizeof(table_page_pool));
    boot_top_table = 0;
    pgtable_l5_enabled = 0;
    canonical_end = CANONICAL_END_4LEVEL;
    pgdir_shift = 39;
    ptrs_per_p4d = 1;
    trampoline_area = 0;
    std::memset(boot_idt, 0, sizeof(gate_struct) * BOOT_IDT_ENTRIES);
    boot_idt_desc.size = BOOT_IDT_ENTRIES * 16 - 1;
    boot_idt_desc.address = 0;
    sev_status = 0;
    sme_me_mask = 0;
    phys_addr_mask = 0x000fffffffffffffull;
    active_boot_params = nullptr;
    cpu_fake_reset();
    cpu_fake.on_event = note_cpu_event;
    M().mem.strict = true;
    M().mem.install();
}

// ---------------------------------------------------------------------------
// The seam
// ---------------------------------------------------------------------------

namespace as_hw {

void probe_read(uint64_t addr)
{
    FakeMachine& m = M();
    const int levels = (cpu_fake.cr4 & (1u << 12)) ? 5 : 4;
    // Walks from cr3 rather than boot_top_table, so tables that were built but never loaded do not
    // count. Only the translation is checked; the memory at addr is not read.
    if (walk_tables(m, cpu_fake.cr3, addr, levels, phys_addr_mask).present)
        return;
    // The processor would raise #PF (not present, read) and retry.
    m.fault_count++;
    cpu_fake.cr2 = addr;
    pt_regs regs{};
    regs.ip = m.head + 0x1234;
    handle_boot_page_fault(&regs, 0);
    if (!walk_tables(m, cpu_fake.cr3, addr, levels, phys_addr_mask).present) {
        std::fprintf(stderr, "probe of 0x%llx still faults after the handler\n", (unsigned long long)addr);
        std::abort();
    }
}
uint64_t image_head() { return M().head; }
uint64_t image_end() { return M().end; }
uint64_t image_pgtable_area() { return M().pgtable_area; }

} // namespace as_hw

// ---------------------------------------------------------------------------
// Neighbours
// ---------------------------------------------------------------------------

// Records "<what> <page>" and runs the test's hook for it, if any.
static void note_page_state(const char* what, uint64_t page, const std::function<void(uint64_t)>& hook)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s %llx", what, (unsigned long long)page);
    // Recorded before the hook runs, so anything the hook logs comes after it.
    M().events.push_back(buf);
    if (hook)
        hook(page);
}

uint64_t canonical_end = CANONICAL_END_4LEVEL;

extern "C" {

boot_params* active_boot_params = nullptr;
uint64_t sev_status = 0;
uint64_t sme_me_mask = 0;
uint64_t phys_addr_mask = 0x000fffffffffffffull;

void console_write(const char* s) { M().console += s; }

void console_write_hex64(uint64_t v)
{
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", (unsigned long long)v);
    M().console += buf;
}

void boot_fatal(const char* msg)
{
    // Written before boot_halt so that the text is there however that call ends.
    M().console += std::string("\n\n") + msg + "\n\n -- System halted";
    boot_halt(msg);
}

bool is_early_ghcb_page(uint64_t address) { return (address & ~0xfffull) == M().ghcb_page; }
void teardown_early_ghcb() { M().events.push_back("teardown"); }
void make_page_shared(uint64_t page) { note_page_state("shared", page, M().on_make_shared); }
void make_page_private(uint64_t page) { note_page_state("private", page, M().on_make_private); }
uint64_t map_snp_boot_data(uint64_t top)
{
    M().events.push_back("snp_map");
    return top;
}
void snp_reject_unsupported() { M().events.push_back("snp_check"); }
void vc_handle_early(pt_regs* regs, uint64_t err)
{
    if (M().vc_early)
        M().vc_early(regs, err);
}
void vc_handle_ghcb(pt_regs* regs, uint64_t err)
{
    if (M().vc_ghcb)
        M().vc_ghcb(regs, err);
}

} // extern "C"

// Word scan of the command line in fake memory, enough for flag tests.
int find_option_flag(const char* option)
{
    // The result is -1 without a command line, 0 if the option is absent, and otherwise its
    // position counted from 1: nokaslr in "quiet nokaslr" starts at index 6 and gives 7.
    if (!active_boot_params)
        return -1;
    const uint64_t cmdline = boot_cmdline_addr(active_boot_params);
    if (!cmdline)
        return -1;
    const char* s = reinterpret_cast<const char*>(M().at(cmdline));
    const size_t n = std::strlen(option);
    for (size_t i = 0; s[i];) {
        while (s[i] && (unsigned char)s[i] <= 0x20)
            i++;
        size_t j = i;
        while (s[j] && (unsigned char)s[j] > 0x20)
            j++;
        // Only whole words match. Trailing blanks leave an empty last word, and the test of n
        // keeps an empty option from matching it.
        if (j - i == n && n && std::memcmp(s + i, option, n) == 0)
            return static_cast<int>(i + 1);
        i = j;
    }
    return 0;
}
