// Hooks linked only into the address-space test image (never into a
// deliverable), run just before the interrupt table is emptied. Each acts only
// when its word is on the command line:
//   as.lowmem  checks the pattern the test loader (lowpat=1) wrote below the
//              BIOS data area, which the paging switch borrows and must give
//              back byte for byte, and prints "AS lowmem: intact" or where it
//              differs;
//   as.walk    walks the tables in CR3 and prints every run of identical
//              leaves as "AS map: 0x<start>-0x<end> 0x<flags>", then
//              "AS walk: identity" or the first address that is not mapped
//              to itself;
//   as.rsvd    maps a page, sets bit 63 (a reserved bit while EFER.NXE is
//              off) in its entry and reads it: the fault must be reported and
//              stop the boot.
#include "boot/extract/cmdline.h"
#include "boot/extract/console.h"
#include "boot/placement/ident_map.h"

namespace {

// Must match the test loader's lowpat fill.
constexpr uint64_t kPatternStart = 0x80000;
constexpr uint64_t kPatternEnd = 0x9f000;

inline uint8_t pattern_byte(uint64_t a)
{
    return static_cast<uint8_t>(a * 7 + (a >> 12) + 0x5a);
}

// Reads through an opaque pointer: low physical addresses are real memory.
inline uint8_t read_phys8(uint64_t a)
{
    uint8_t v;
    asm volatile("movb (%1), %0" : "=q"(v) : "r"(a) : "memory");
    return v;
}

// Runs of leaves with the same flags that map consecutive addresses.
struct walk_state {
    uint64_t run_start, run_end, run_flags;
    uint64_t not_identity;
    bool any;
};

void put_hex(uint64_t v)
{
    console_write("0x");
    console_write_hex64(v);
}

void flush_run(walk_state& w)
{
    if (!w.any)
        return;
    console_write("AS map: ");
    put_hex(w.run_start);
    console_write("-");
    put_hex(w.run_end);
    console_write(" ");
    put_hex(w.run_flags);
    console_write("\n");
}

void leaf(walk_state& w, uint64_t va, uint64_t size, uint64_t entry)
{
    const uint64_t pa = entry & 0x000ffffffffff000ull & ~(size - 1);
    const uint64_t flags = entry & 0xfff;
    if (pa != va && !w.not_identity)
        w.not_identity = va | 1; // bit 0 marks "seen" for address 0
    if (w.any && w.run_end == va && w.run_flags == flags) {
        w.run_end = va + size;
        return;
    }
    flush_run(w);
    w.any = true;
    w.run_start = va;
    w.run_end = va + size;
    w.run_flags = flags;
}

void walk_table(walk_state& w, uint64_t table, int level, uint64_t va_base)
{
    const int shift = 12 + 9 * (level - 1);
    for (uint64_t i = 0; i < 512; i++) {
        uint64_t e;
        asm volatile("movq (%1), %0" : "=r"(e) : "r"(table + 8 * i) : "memory");
        if (!(e & 1))
            continue;
        const uint64_t va = va_base + (i << shift);
        if (level == 1 || ((level == 2 || level == 3) && (e & 0x80)))
            leaf(w, va, 1ull << shift, e);
        else
            walk_table(w, e & 0x000ffffffffff000ull, level - 1, va);
    }
}

void walk_and_report()
{
    uint64_t cr3, cr4;
    asm volatile("mov %%cr3, %0" : "=r"(cr3));
    asm volatile("mov %%cr4, %0" : "=r"(cr4));
    walk_state w = {0, 0, 0, 0, false};
    walk_table(w, cr3 & 0x000ffffffffff000ull, (cr4 & (1u << 12)) ? 5 : 4, 0);
    flush_run(w);
    if (w.not_identity) {
        console_write("AS walk: not identity at ");
        put_hex(w.not_identity & ~1ull);
        console_write("\n");
    } else {
        console_write("AS walk: identity\n");
    }
}

} // namespace

extern "C" uint64_t addrspace_rsvd_probe_value;
uint64_t addrspace_rsvd_probe_value;

extern "C" void addrspace_test_before_drop()
{
    if (find_option_flag("as.lowmem") > 0) {
        uint64_t bad = 0;
        for (uint64_t a = kPatternStart; a < kPatternEnd; a++) {
            if (read_phys8(a) != pattern_byte(a)) {
                bad = a;
                break;
            }
        }
        if (bad) {
            console_write("AS lowmem: changed at 0x");
            console_write_hex64(bad);
            console_write("\n");
        } else {
            console_write("AS lowmem: intact\n");
        }
    }
    if (find_option_flag("as.walk") > 0)
        walk_and_report();
    if (find_option_flag("as.rsvd") > 0) {
        const uint64_t addr = 0x40123468;
        map_identity_range(addr, addr + 1);
        change_page_bits(addr, 1ull << 63, 0);
        uint64_t v;
        asm volatile("movq (%1), %0" : "=r"(v) : "r"(addr) : "memory");
        addrspace_rsvd_probe_value = v;
        console_write("AS rsvd: no fault\n");
    }
}
