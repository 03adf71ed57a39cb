// Test boot loader: takes the boot image as its first multiboot module, builds
// a boot-parameter page the way a boot-protocol loader does, puts the
// protected-mode part at the requested address and enters it through the
// 32-bit or the 64-bit entry.
//
// Its command line is "<loader options> -- <kernel command line>". Options are
// words "name=value"; each one is a row of `options[]` below, so a new option
// is one handler plus one row.
#include <stddef.h>
#include <stdint.h>

#include "boot/boot_params.h"
#include "standins/coco_sim/coco_sim_mailbox.h"
#include "tests/loader/ldr_common.h"

extern "C" {
[[noreturn]] void handoff32(uint32_t entry, uint32_t page);
[[noreturn]] void handoff64(uint32_t entry, uint32_t page, uint32_t top, uint32_t la57);
void pae_window_on(uint32_t pdpt);
void pae_window_off();
// rmroad.cpp: enter the image's real-mode setup instead (option rm=<flags>).
[[noreturn]] void rm_road(uint32_t flags, const uint8_t* file, uint32_t file_len, const char* kcmd,
                          uint32_t load, uint32_t rd_start, uint32_t rd_len);
void ldr_main(uint32_t magic, uint32_t mbi);
extern char _start[];
extern char ldr_end[];
}

namespace {

// Fixed low-memory places, clear of every load address and decode window the
// cases use (all at or above 1 MiB) and of the multiboot records at 0x9000.
constexpr uint32_t kPageAddr = 0x10000;     // boot_params
constexpr uint32_t kCmdlineAddr = 0x11000;  // kernel command line, up to 4 KiB
constexpr uint32_t kCmdlineMax = 0x1000;
constexpr uint32_t kPml4Addr = 0x20000;     // 64-bit entry tables, up to 10 pages
constexpr uint32_t kTop5Addr = 0x2a000;     // their 5-level top (lvl=5)
constexpr uint32_t kEfiAddr = 0x30000;      // unacc=: system table, config row, unaccepted table
constexpr uint32_t kBlobAddr = 0x32000;     // snpblob=: confidential-computing blob
constexpr uint32_t kCpuidAddr = 0x33000;    // snpblob=: its SNP CPUID table (one page)
constexpr uint32_t kMemmapAddr = 0x34000;   // with those: the firmware's memory map (one page)
constexpr uint32_t kLoopAddr = 0x35000;     // sdloop=: its setup_data nodes (one page)

// ---------------------------------------------------------------- serial
using tl::fail;
using tl::puthex;
using tl::puts;

// Low-memory bytes (the BIOS data area) read without the compiler seeing a
// null-based object.
uint8_t phys_read8(uint32_t addr) {
    uint8_t v;
    asm volatile("movb (%1), %0" : "=q"(v) : "r"(addr) : "memory");
    return v;
}

// ---------------------------------------------------------------- parsing
bool word_is(const char* w, size_t n, const char* lit) {
    size_t i = 0;
    for (; i < n && lit[i]; i++)
        if (w[i] != lit[i]) return false;
    return i == n && lit[i] == 0;
}

bool parse_u64(const char* s, size_t n, uint64_t* out) {
    uint64_t v = 0;
    unsigned base = 10;
    size_t i = 0;
    if (n > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i == n) return false;
    for (; i < n; i++) {
        char c = s[i];
        unsigned d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        if (d >= base) return false;
        v = v * base + d;
    }
    *out = v;
    return true;
}

// ---------------------------------------------------------------- options
struct config {
    unsigned entry = 32;          // entry=32|64
    uint32_t load = 0x100000;     // load=ADDR: where the protected-mode part goes
    bool sentinel = false;        // sentinel=1: copy the whole first sector
    bool vga = true;              // vga=0: leave screen_info zero
    uint64_t acpi = 0;            // acpi=ADDR: preset acpi_rsdp_addr
    bool msr1a0 = false;          // msr1a0=1: switch execute-disable off first
    bool junk = false;            // junk=1: 0xa5 in every page byte a scrub must clear
    uint32_t cmdhigh = 0;         // cmdhigh=N: ext_cmd_line_ptr
    unsigned lvl = 4;             // lvl=4|5: paging depth of the 64-bit entry
    uint32_t high = 0;            // high=BITS: above 4 GiB: 1 command line, 2 ramdisk, 4 a setup_data node
    bool lowpat = false;          // lowpat=1: a known pattern in [0x80000, 0x9f000) for the image to keep
    uint32_t rm = 0;              // rm=FLAGS: the real-mode road (rmroad.cpp)
    uint32_t ccblob = 0;          // ccblob=ADDR: a stale cc_blob_address the image must clear
    uint32_t unacc = 0;           // unacc=V: an unaccepted-memory table of version V (plant_unaccepted)
    bool unaccall = false;        // unaccall=1: mark even what the loader uses (no platform would)
    uint32_t coco = 0;            // coco=1|2|3: simulated SEV-ES, SEV-SNP or TDX (cocosim image)
    uint32_t ghcbmax = 2;         // ghcbmax=N: highest GHCB protocol version the hypervisor offers
    bool snpblob = false;         // snpblob=1: a blob with an SNP CPUID table (plant_snp_blob)
    uint32_t cpuidcount = ~0u;    // cpuidcount=N: that table's count instead of its entries
    uint64_t sevextra = 0;        // sevextra=BITS: more SEV status bits the simulated processor shows
    uint32_t sdloop = ~0u;        // sdloop=N: three setup_data nodes, the last one's next back to node N
};

using opt_handler = bool (*)(config&, uint64_t value);

bool opt_entry(config& c, uint64_t v) {
    if (v != 32 && v != 64) return false;
    c.entry = static_cast<unsigned>(v);
    return true;
}
bool opt_load(config& c, uint64_t v) {
    if (v < 0x100000 || v > 0xf0000000u || (v & 0xfff)) return false;
    c.load = static_cast<uint32_t>(v);
    return true;
}
bool opt_sentinel(config& c, uint64_t v) { c.sentinel = v != 0; return true; }
bool opt_vga(config& c, uint64_t v) { c.vga = v != 0; return true; }
bool opt_acpi(config& c, uint64_t v) { c.acpi = v; return true; }
bool opt_msr1a0(config& c, uint64_t v) { c.msr1a0 = v != 0; return true; }
bool opt_junk(config& c, uint64_t v) { c.junk = v != 0; return true; }
bool opt_rm(config& c, uint64_t v) {
    if (!(v & 1) || v > 0xffff) return false;
    c.rm = static_cast<uint32_t>(v);
    return true;
}
bool opt_lvl(config& c, uint64_t v) {
    if (v != 4 && v != 5) return false;
    c.lvl = static_cast<unsigned>(v);
    return true;
}
bool opt_high(config& c, uint64_t v) {
    if (v > 7) return false;
    c.high = static_cast<uint32_t>(v);
    return true;
}
bool opt_lowpat(config& c, uint64_t v) { c.lowpat = v != 0; return true; }
bool opt_ccblob(config& c, uint64_t v) {
    if (v > 0xffffffffu) return false;
    c.ccblob = static_cast<uint32_t>(v);
    return true;
}
bool opt_unacc(config& c, uint64_t v) {
    if (v == 0 || v > 0xffff) return false;
    c.unacc = static_cast<uint32_t>(v);
    return true;
}
bool opt_unaccall(config& c, uint64_t v) { c.unaccall = v != 0; return true; }
bool opt_coco(config& c, uint64_t v) {
    if (v > COCO_SIM_TDX) return false;
    c.coco = static_cast<uint32_t>(v);
    return true;
}
bool opt_ghcbmax(config& c, uint64_t v) {
    if (v == 0 || v > 0xffff) return false;
    c.ghcbmax = static_cast<uint32_t>(v);
    return true;
}
bool opt_snpblob(config& c, uint64_t v) { c.snpblob = v != 0; return true; }
bool opt_cpuidcount(config& c, uint64_t v) {
    if (v > 0xffffffffu - 1) return false;
    c.cpuidcount = static_cast<uint32_t>(v);
    return true;
}
bool opt_sevextra(config& c, uint64_t v) {
    if (v & 7) return false;  // the guest kind is coco='s
    c.sevextra = v;
    return true;
}
bool opt_sdloop(config& c, uint64_t v) {
    if (v > 2) return false;
    c.sdloop = static_cast<uint32_t>(v);
    return true;
}
bool opt_cmdhigh(config& c, uint64_t v) {
    if (v > 0xffffffffu) return false;
    c.cmdhigh = static_cast<uint32_t>(v);
    return true;
}

struct option_row {
    const char* name;
    opt_handler handler;
};
const option_row options[] = {
    {"entry", opt_entry},
    {"load", opt_load},
    {"sentinel", opt_sentinel},
    {"vga", opt_vga},
    {"acpi", opt_acpi},
    {"msr1a0", opt_msr1a0},
    {"junk", opt_junk},
    {"cmdhigh", opt_cmdhigh},
    {"lvl", opt_lvl},
    {"high", opt_high},
    {"lowpat", opt_lowpat},
    {"rm", opt_rm},
    {"ccblob", opt_ccblob},
    {"unacc", opt_unacc},
    {"unaccall", opt_unaccall},
    {"coco", opt_coco},
    {"ghcbmax", opt_ghcbmax},
    {"snpblob", opt_snpblob},
    {"cpuidcount", opt_cpuidcount},
    {"sevextra", opt_sevextra},
    {"sdloop", opt_sdloop},
};

// Splits "<opts> -- <kernel cmdline>"; returns the kernel part (or "").
const char* parse_options(const char* s, config& c) {
    while (*s) {
        while (*s == ' ') s++;
        if (!*s) break;
        const char* w = s;
        while (*s && *s != ' ') s++;
        size_t n = static_cast<size_t>(s - w);
        if (word_is(w, n, "--")) {
            while (*s == ' ') s++;
            return s;
        }
        size_t eq = 0;
        while (eq < n && w[eq] != '=') eq++;
        if (eq == n) {
            // Not an option (QEMU puts the loader's file name first).
            continue;
        }
        bool known = false;
        for (const option_row& r : options) {
            if (!word_is(w, eq, r.name)) continue;
            known = true;
            uint64_t v;
            if (!parse_u64(w + eq + 1, n - eq - 1, &v) || !r.handler(c, v)) fail("bad option value");
        }
        if (!known) fail("unknown option");
    }
    return s;
}

// ---------------------------------------------------------------- multiboot
struct __attribute__((packed)) mb_info {
    uint32_t flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr;
    uint32_t syms[4];
    uint32_t mmap_length, mmap_addr;
};
struct __attribute__((packed)) mb_module {
    uint32_t start, end, string, reserved;
};
struct __attribute__((packed)) mb_mmap {
    uint32_t size;
    uint64_t addr, len;
    uint32_t type;
};

void fill_e820(boot_params* bp, const mb_info* mbi) {
    if (!(mbi->flags & (1u << 6))) fail("no memory map from the boot firmware");
    uint32_t p = mbi->mmap_addr, end = mbi->mmap_addr + mbi->mmap_length;
    unsigned n = 0;
    while (p < end && n < E820_MAX_ENTRIES_PAGE) {
        auto* e = reinterpret_cast<const mb_mmap*>(p);
        boot_e820_entry row{};
        row.addr = e->addr;
        row.size = e->len;
        row.type = e->type;
        memcpy(&bp->e820_table[n++], &row, sizeof row);
        p += e->size + 4;
    }
    bp->e820_entries = static_cast<uint8_t>(n);
}

// The fields a page with its sentinel set may still be trusted with (an
// independent copy of the image's list, as the oracle of the junk test).
struct keep_range {
    uint16_t offset, length;
};
const keep_range keep_list[] = {
    {0x000, 64}, {0x040, 20}, {0x058, 8},   {0x060, 16},   {0x080, 16},  {0x090, 16}, {0x0a0, 16},
    {0x0b0, 16}, {0x1c0, 32}, {0x1e0, 4},   {0x1e4, 4},    {0x1e8, 1},   {0x1e9, 1},  {0x1ea, 1},
    {0x290, 64}, {0x1ec, 1},  {0x1f1, 123}, {0x2d0, 2560}, {0xd00, 492}, {0x13c, 4},
};

// Junk in every byte outside the keep-list except the sentinel itself and
// ext_cmd_line_ptr (which the cmdhigh option sets).
void fill_junk(boot_params* bp) {
    auto* b = reinterpret_cast<uint8_t*>(bp);
    for (uint32_t off = 0; off < sizeof *bp; off++) {
        bool keep = off == 0x1ef || (off >= 0xc8 && off < 0xcc);
        for (const keep_range& r : keep_list)
            if (off >= r.offset && off < uint32_t(r.offset) + r.length) keep = true;
        if (!keep) b[off] = 0xa5;
    }
}

// Identity tables of the 64-bit entry: the first 4 GiB, or 8 GiB when items
// were placed above 4 GiB (the entry contract has the loader map them). With
// lvl=5 a top page above them; returns the table for CR3.
uint32_t build_identity_tables(unsigned gib, unsigned lvl) {
    auto* t = reinterpret_cast<uint64_t*>(kPml4Addr);
    memset(t, 0, (2 + gib) * 4096);
    t[0] = (kPml4Addr + 0x1000) | 7;
    for (unsigned i = 0; i < gib; i++) t[512 + i] = (kPml4Addr + 0x2000 + i * 0x1000) | 7;
    for (unsigned i = 0; i < 512 * gib; i++) t[1024 + i] = (uint64_t(i) << 21) | 0x83;
    if (lvl != 5) return kPml4Addr;
    auto* top = reinterpret_cast<uint64_t*>(kTop5Addr);
    memset(top, 0, 4096);
    top[0] = kPml4Addr | 7;
    return kTop5Addr;
}

// ---------------------------------------------------------------- above 4 GiB
// 32-bit code reaches memory above 4 GiB through a PAE window: virtual
// [3 GiB, 4 GiB) shows the 1 GiB of physical memory at kHighBase while the
// first GiB (the page, the command-line buffer and the modules' low copies)
// stays identity-mapped; paging is off again after each copy.
constexpr uint64_t kHighBase = 0x140000000ull;  // 5 GiB: needs -m 8G
constexpr uint64_t kHighCmdline = kHighBase + 0x1000;
constexpr uint64_t kHighSetupData = kHighBase + 0x2000;
constexpr uint64_t kHighRamdisk = kHighBase + 0x100000;
constexpr uint32_t kWindow = 0xc0000000u;

alignas(4096) uint64_t pae_dir_low[512];
alignas(4096) uint64_t pae_dir_high[512];
alignas(32) uint64_t pae_pdpt[4];

void copy_high(uint64_t dst, const void* src, uint32_t len) {
    if ((dst & ~0x3fffffffull) != kHighBase || (dst & 0x3fffffff) + len > 0x40000000u) fail("copy_high range");
    for (unsigned i = 0; i < 512; i++) {
        pae_dir_low[i] = (uint64_t(i) << 21) | 0x83;
        pae_dir_high[i] = (kHighBase + (uint64_t(i) << 21)) | 0x83;
    }
    pae_pdpt[0] = reinterpret_cast<uint32_t>(pae_dir_low) | 1;
    pae_pdpt[1] = pae_pdpt[2] = 0;
    pae_pdpt[3] = reinterpret_cast<uint32_t>(pae_dir_high) | 1;
    // The loader itself (256 MiB) and its stack lie in the first GiB.
    pae_window_on(reinterpret_cast<uint32_t>(pae_pdpt));
    memcpy(reinterpret_cast<void*>(kWindow + static_cast<uint32_t>(dst & 0x3fffffff)), src, len);
    pae_window_off();
}

// 64-bit UEFI firmware as far as the page tells: efi_info names a system
// table whose configuration rows the planters below add to.
constexpr uint32_t kSystab = kEfiAddr, kRows = kEfiAddr + 0x100, kTable = kEfiAddr + 0x1000;
constexpr uint32_t kMaxRows = 8;

void put64(uint32_t addr, uint64_t v) { memcpy(reinterpret_cast<void*>(addr), &v, 8); }
void put32(uint32_t addr, uint32_t v) { memcpy(reinterpret_cast<void*>(addr), &v, 4); }

// The firmware's memory map as such a firmware hands it over: the E820 rows
// as descriptors, RAM as conventional memory, the rest reserved. Without it
// the image (which reads the firmware's map, not E820, when the signature
// says UEFI) would find no memory to place the kernel in.
void plant_efi_memmap(boot_params* bp) {
    constexpr uint32_t kDescSize = 40;
    uint32_t n = 0;
    for (unsigned i = 0; i < bp->e820_entries && (n + 1) * kDescSize <= 0x1000; i++) {
        boot_e820_entry row;
        memcpy(&row, &bp->e820_table[i], sizeof row);
        const uint32_t d = kMemmapAddr + n++ * kDescSize;
        memset(reinterpret_cast<void*>(d), 0, kDescSize);
        put32(d, row.type == E820_TYPE_RAM ? 7 : 0);  // EfiConventionalMemory / EfiReservedMemoryType
        put64(d + 8, row.addr);                       // PhysicalStart
        put64(d + 24, row.size / 4096);               // NumberOfPages
    }
    bp->efi_info.efi_memdesc_size = kDescSize;
    bp->efi_info.efi_memdesc_version = 1;
    bp->efi_info.efi_memmap = kMemmapAddr;
    bp->efi_info.efi_memmap_size = n * kDescSize;
}

void add_config_row(boot_params* bp, const uint8_t guid[16], uint32_t table) {
    if (bp->efi_info.efi_systab != kSystab) {
        memset(reinterpret_cast<void*>(kSystab), 0, kRows + kMaxRows * 24 - kSystab);
        put64(kSystab + 0x70, kRows);  // ConfigurationTable
        memcpy(&bp->efi_info.efi_loader_signature, "EL64", 4);
        bp->efi_info.efi_systab = kSystab;
        plant_efi_memmap(bp);
    }
    uint64_t n;
    memcpy(&n, reinterpret_cast<const void*>(kSystab + 0x68), 8);
    if (n == kMaxRows) fail("too many configuration rows");
    memcpy(reinterpret_cast<void*>(kRows + n * 24), guid, 16);
    put64(kRows + n * 24 + 16, table);
    put64(kSystab + 0x68, n + 1);  // NumberOfTableEntries
}

// The unaccepted-memory table, of the given version, with 2 MiB units from 0
// over the first GiB. As a firmware or loader of a confidential guest does,
// it marks only memory nobody uses yet: never a unit that overlaps memory
// this loader uses itself or hands to the image, since the image runs in
// that memory before it can accept anything (a real platform would fault on
// the first touch of unaccepted memory). Kept clear, each aligned out to
// whole units: the low records (boot-parameter page, command line, entry
// tables, firmware tables, blob, CPUID table, the simulation's mailbox), the
// protected-mode part where it was put, the window the boot protocol
// reserves for the image ([output, output + init_size), output being the
// load address aligned up to kernel_alignment and at least pref_address),
// and the loader with its modules. Everything else is marked, so a
// destination the image picks elsewhere (randomized placement) is marked.
constexpr uint32_t kLowRecordsEnd = COCO_SIM_MAILBOX_ADDR + COCO_SIM_MAILBOX_SIZE;
static_assert(kMemmapAddr < kLowRecordsEnd && kCpuidAddr < kLowRecordsEnd && kTop5Addr < kLowRecordsEnd);

struct used_range {
    uint64_t start, end;
};

void plant_unaccepted(boot_params* bp, uint32_t version, const used_range* used, unsigned n_used) {
    constexpr uint8_t kGuid[16] = {0x3c, 0xde, 0xd1, 0xd5, 0x5c, 0x10, 0xf9, 0x44,
                                   0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31};
    constexpr uint32_t kUnit = 0x200000;
    constexpr uint32_t kBitmapBytes = 64;  // 512 units of 2 MiB
    memset(reinterpret_cast<void*>(kTable), 0, 24 + kBitmapBytes);
    put32(kTable, version);
    put32(kTable + 4, kUnit);
    put64(kTable + 8, 0);
    put64(kTable + 16, kBitmapBytes);
    auto* bits = reinterpret_cast<uint8_t*>(kTable + 24);
    for (uint32_t u = 0; u < kBitmapBytes * 8; u++) {
        const uint64_t s = uint64_t(u) * kUnit, e = s + kUnit;
        bool in_use = false;
        for (unsigned i = 0; i < n_used; i++)
            if (used[i].start < e && s < used[i].end) in_use = true;
        if (!in_use) bits[u / 8] |= static_cast<uint8_t>(1u << (u % 8));
    }
    add_config_row(bp, kGuid, kTable);

    // On the simulated platform the units left clear were accepted by the
    // firmware: private (and in SEV-SNP validated) before the image runs.
    auto* mb = reinterpret_cast<coco_sim_mailbox*>(COCO_SIM_MAILBOX_ADDR);
    if (mb->magic != COCO_SIM_MAGIC || (mb->mode != COCO_SIM_SEV_SNP && mb->mode != COCO_SIM_TDX)) return;
    for (uint32_t u = 0; u < kBitmapBytes * 8;) {
        if ((bits[u / 8] >> (u % 8)) & 1) {
            u++;
            continue;
        }
        uint32_t v = u;
        while (v < kBitmapBytes * 8 && !((bits[v / 8] >> (v % 8)) & 1)) v++;
        if (mb->nr_private == COCO_SIM_MAX_RUNS) fail("too many accepted runs");
        const coco_sim_run run{uint64_t(u) * kUnit, uint64_t(v) * kUnit};
        mb->private_runs[mb->nr_private++] = run;
        if (mb->mode == COCO_SIM_SEV_SNP) mb->validated_runs[mb->nr_validated++] = run;
        u = v;
    }
}

// ---------------------------------------------------------------- SEV-SNP
// The confidential-computing blob an SNP firmware hands over, as a
// configuration row, naming an SNP CPUID table filled with this processor's
// own answers (as the firmware fills it from what the hypervisor reports),
// the memory-encryption leaf saying SEV, SEV-ES and SEV-SNP with the
// simulation's encryption bit.
struct __attribute__((packed)) snp_fn {
    uint32_t eax_in, ecx_in;
    uint64_t xcr0_in, xss_in;
    uint32_t eax, ebx, ecx, edx;
    uint64_t reserved;
};
static_assert(sizeof(snp_fn) == 48);
constexpr uint32_t kSnpCpuidMax = 64;

void cpuid4(uint32_t leaf, uint32_t sub, uint32_t r[4]) {
    asm volatile("cpuid" : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3]) : "a"(leaf), "c"(sub));
}

bool add_snp_fn(uint32_t leaf, uint32_t sub) {
    uint32_t n;
    memcpy(&n, reinterpret_cast<const void*>(kCpuidAddr), 4);
    if (n == kSnpCpuidMax) return false;
    snp_fn f{};
    uint32_t r[4];
    cpuid4(leaf, sub, r);
    if (leaf == 0x80000000 && r[0] < 0x8000001f) r[0] = 0x8000001f;
    if (leaf == 0x8000001f) {
        r[0] = COCO_SIM_MEM_ENCRYPT_SNP;
        r[1] = COCO_SIM_C_BIT;
        r[2] = r[3] = 0;
    }
    f.eax_in = leaf;
    f.ecx_in = sub;
    f.xcr0_in = leaf == 0xd ? 1 : 0;  // the answers are for XCR0's reset value
    f.eax = r[0];
    f.ebx = r[1];
    f.ecx = r[2];
    f.edx = r[3];
    memcpy(reinterpret_cast<void*>(kCpuidAddr + 16 + n * sizeof f), &f, sizeof f);
    n++;
    memcpy(reinterpret_cast<void*>(kCpuidAddr), &n, 4);
    return true;
}

void plant_snp_blob(boot_params* bp, uint32_t count_override) {
    memset(reinterpret_cast<void*>(kCpuidAddr), 0, 0x1000);
    uint32_t r[4];
    cpuid4(0x80000000, 0, r);
    const uint32_t max_ext = r[0] < 0x80000008 ? r[0] : 0x80000008;
    for (uint32_t l = 0x80000000; l <= max_ext; l++) add_snp_fn(l, 0);
    if (max_ext < 0x80000000) add_snp_fn(0x80000000, 0);
    add_snp_fn(0x8000001f, 0);
    cpuid4(0, 0, r);
    const uint32_t max_std = r[0] < 0x1f ? r[0] : 0x1f;
    bool room = true;
    for (uint32_t l = 0; room && l <= max_std; l++) {
        uint32_t subs = 1;
        uint64_t xsave_mask = 0;
        if (l == 4) {
            subs = 0;
            while (subs < 8 && (cpuid4(4, subs, r), (r[0] & 0x1f) != 0)) subs++;
        } else if (l == 7) {
            cpuid4(7, 0, r);
            subs = (r[0] < 2 ? r[0] : 2) + 1;
        } else if (l == 0xb || l == 0x1f) {
            subs = 2;
        } else if (l == 0xd) {
            cpuid4(0xd, 0, r);
            xsave_mask = r[0] | (uint64_t(r[3]) << 32);
            subs = 2;
        }
        for (uint32_t sub = 0; room && sub < subs; sub++) room = add_snp_fn(l, sub);
        for (uint32_t sub = 2; room && sub < 32; sub++)
            if ((xsave_mask >> sub) & 1) room = add_snp_fn(0xd, sub);
    }
    if (count_override != ~0u) put32(kCpuidAddr, count_override);

    memset(reinterpret_cast<void*>(kBlobAddr), 0, 40);
    put32(kBlobAddr, 0x45444d41);  // "AMDE"
    put32(kBlobAddr + 4, 1);       // version
    put64(kBlobAddr + 24, kCpuidAddr);
    put32(kBlobAddr + 32, 0x1000);
    constexpr uint8_t kGuid[16] = {0x5f, 0x1f, 0x7b, 0x06, 0x26, 0xcf, 0xc5, 0x44,
                                   0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42};
    add_config_row(bp, kGuid, kBlobAddr);
}

// The simulated platform's mailbox; always cleared, so a plain boot is one.
void plant_coco_sim(uint32_t mode, uint32_t ghcbmax, uint64_t sevextra) {
    auto* mb = reinterpret_cast<coco_sim_mailbox*>(COCO_SIM_MAILBOX_ADDR);
    memset(mb, 0, sizeof *mb);
    if (!mode) return;
    mb->mode = mode;
    mb->ghcb_min = 1;
    mb->ghcb_max = static_cast<uint16_t>(ghcbmax);
    mb->sev_status = sevextra;
    mb->magic = COCO_SIM_MAGIC;
}

}  // namespace

extern "C" void ldr_main(uint32_t magic, uint32_t mbi_addr) {
    if (magic != 0x2badb002) fail("not started by a multiboot loader");
    auto* mbi = reinterpret_cast<const mb_info*>(mbi_addr);

    static char own_cmdline[kCmdlineMax];
    const char* line = (mbi->flags & (1u << 2)) ? reinterpret_cast<const char*>(mbi->cmdline) : "";
    size_t ln = 0;
    while (line[ln] && ln + 1 < kCmdlineMax) ln++;
    memcpy(own_cmdline, line, ln);
    own_cmdline[ln] = 0;

    config cfg;
    const char* kcmd = parse_options(own_cmdline, cfg);

    if (!(mbi->flags & (1u << 3)) || mbi->mods_count < 1) fail("no image module (-initrd)");
    auto* mods = reinterpret_cast<const mb_module*>(mbi->mods_addr);
    const uint8_t* file = reinterpret_cast<const uint8_t*>(mods[0].start);
    uint32_t file_len = mods[0].end - mods[0].start;
    if (file_len < 0x1000) fail("image too short");

    setup_header hdr;
    memcpy(&hdr, file + 0x1f1, sizeof hdr);
    if (hdr.header != SETUP_HEADER_MAGIC) fail("no HdrS signature in the image");
    uint32_t setup_sects = hdr.setup_sects ? hdr.setup_sects : 4;
    uint32_t pm_off = (setup_sects + 1) * 512;
    if (pm_off >= file_len) fail("image has no protected-mode part");
    uint32_t pm_len = file_len - pm_off;
    if (cfg.rm)
        rm_road(cfg.rm, file, file_len, kcmd, cfg.load, mbi->mods_count >= 2 ? mods[1].start : 0,
                mbi->mods_count >= 2 ? mods[1].end - mods[1].start : 0);

    auto* bp = reinterpret_cast<boot_params*>(kPageAddr);
    memset(bp, 0, sizeof *bp);
    if (cfg.sentinel) memcpy(bp, file, 512);  // brings the image's 0xff sentinel along
    memcpy(&bp->hdr, &hdr, sizeof hdr);

    fill_e820(bp, mbi);
    size_t kl = 0;
    while (kcmd[kl] && kl + 1 < kCmdlineMax) kl++;
    memcpy(reinterpret_cast<void*>(kCmdlineAddr), kcmd, kl);
    reinterpret_cast<char*>(kCmdlineAddr)[kl] = 0;

    setup_header h = bp->hdr;
    h.type_of_loader = 0xff;
    h.cmd_line_ptr = kCmdlineAddr;
    h.code32_start = cfg.load;
    if (mbi->mods_count >= 2) {
        h.ramdisk_image = mods[1].start;
        h.ramdisk_size = mods[1].end - mods[1].start;
    }
    if (cfg.high & 1) {
        copy_high(kHighCmdline, kcmd, static_cast<uint32_t>(kl + 1));
        h.cmd_line_ptr = static_cast<uint32_t>(kHighCmdline);
    }
    if ((cfg.high & 2) && mbi->mods_count >= 2) {
        copy_high(kHighRamdisk, reinterpret_cast<const void*>(mods[1].start), h.ramdisk_size);
        h.ramdisk_image = static_cast<uint32_t>(kHighRamdisk);
    }
    if (cfg.high & 4) {
        // One node of an unused type whose data is a counting pattern.
        uint8_t node[16 + 64];
        memset(node, 0, sizeof node);
        node[8] = 0x57;  // type 0x7e57
        node[9] = 0x7e;
        node[12] = 64;   // len
        for (unsigned i = 0; i < 64; i++) node[16 + i] = static_cast<uint8_t>(i * 3 + 1);
        copy_high(kHighSetupData, node, sizeof node);
        h.setup_data = kHighSetupData;
    }
    if (cfg.sdloop != ~0u) {
        // A faulty loader's chain: empty nodes, the last one pointing back.
        if (cfg.high & 4) fail("sdloop and a high setup_data node together");
        constexpr uint32_t kNodes = 3, kStride = 0x100;
        memset(reinterpret_cast<void*>(kLoopAddr), 0, kNodes * kStride);
        for (uint32_t i = 0; i < kNodes; i++)
            put64(kLoopAddr + i * kStride, kLoopAddr + (i + 1 < kNodes ? i + 1 : cfg.sdloop) * kStride);
        h.setup_data = kLoopAddr;
    }
    memcpy(&bp->hdr, &h, sizeof h);
    if ((cfg.high & 2) && mbi->mods_count >= 2)
        bp->ext_ramdisk_image = static_cast<uint32_t>(kHighRamdisk >> 32);
    if (cfg.junk) fill_junk(bp);
    bp->ext_cmd_line_ptr = (cfg.high & 1) ? static_cast<uint32_t>(kHighCmdline >> 32) : cfg.cmdhigh;
    if (cfg.acpi) bp->acpi_rsdp_addr = cfg.acpi;
    if (cfg.ccblob) bp->cc_blob_address = cfg.ccblob;
    plant_coco_sim(cfg.coco, cfg.ghcbmax, cfg.sevextra);  // before the fixtures that seed its records
    const uint32_t mods_end = mods[mbi->mods_count - 1].end;
    const uint32_t ldr_top = reinterpret_cast<uint32_t>(ldr_end);
    if (cfg.unacc) {
        const uint64_t align = hdr.kernel_alignment ? hdr.kernel_alignment : 1;
        uint64_t output = (uint64_t(cfg.load) + align - 1) & ~(align - 1);
        if (output < hdr.pref_address) output = hdr.pref_address;
        const used_range used[] = {
            {0, kLowRecordsEnd},
            {cfg.load, uint64_t(cfg.load) + pm_len},
            {output, output + hdr.init_size},
            {reinterpret_cast<uint32_t>(_start), mods_end > ldr_top ? mods_end : ldr_top},
        };
        plant_unaccepted(bp, cfg.unacc, used, cfg.unaccall ? 0 : sizeof used / sizeof used[0]);
    }
    if (cfg.snpblob) plant_snp_blob(bp, cfg.cpuidcount);

    if (cfg.vga) {
        screen_info si;
        memcpy(&si, &bp->screen_info, sizeof si);
        si.orig_x = phys_read8(0x450);  // BIOS cursor of page 0
        si.orig_y = phys_read8(0x451);
        si.orig_video_mode = 3;
        si.orig_video_cols = 80;
        si.orig_video_lines = 25;
        si.orig_video_isVGA = 1;
        si.orig_video_points = 16;
        memcpy(&bp->screen_info, &si, sizeof si);
    }

    if (cfg.load + pm_len > reinterpret_cast<uint32_t>(_start) && cfg.load < mods_end)
        fail("load address overlaps the loader or its modules");
    memcpy(reinterpret_cast<void*>(cfg.load), file + pm_off, pm_len);

    if (cfg.lowpat) {
        // Conventional memory under the BIOS data the paging switch may
        // borrow; the address-space test image checks it is given back.
        for (uint32_t a = 0x80000; a < 0x9f000; a++)
            *reinterpret_cast<volatile uint8_t*>(a) = static_cast<uint8_t>(a * 7 + (a >> 12) + 0x5a);
    }

    if (cfg.msr1a0) {
        uint32_t lo, hi;
        asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(0x1a0));
        hi |= 1u << 2;  // bit 34: execute-disable switched off
        asm volatile("wrmsr" ::"a"(lo), "d"(hi), "c"(0x1a0));
    }

    uint32_t entry = cfg.load + (cfg.entry == 64 ? 0x200 : 0);
    puts("TL handoff entry=");
    puts(cfg.entry == 64 ? "64" : "32");
    puts(" head=");
    puthex(cfg.load);
    puts(" page=");
    puthex(kPageAddr);
    puts(" sentinel=");
    puts(cfg.sentinel ? "1" : "0");
    puts("\n");
    if (cfg.entry == 64) {
        uint32_t top = build_identity_tables(cfg.high ? 8 : 4, cfg.lvl);
        handoff64(entry, kPageAddr, top, cfg.lvl == 5);
    }
    handoff32(entry, kPageAddr);
}
