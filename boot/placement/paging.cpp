// Paging-depth choice and switch.
//
// Long mode cannot toggle CR4.LA57 with paging on, so the switch runs from a
// copy of the trampoline blob in conventional memory below 4 GiB, which drops
// to compatibility mode, turns paging off, loads the new top table, toggles
// LA57 and turns paging back on. The borrowed low memory is saved and put
// back afterwards.

#include "boot/placement/paging.h"

#include "boot/placement/addrspace_deps.h"
#include "boot/placement/addrspace_hw.h"
#include "boot/placement/ident_map.h"

extern "C" {
// Written before the self-copy (the copy carries only initialised data).
__attribute__((section(".data"))) int pgtable_l5_enabled = 0;
__attribute__((section(".data"))) int pgdir_shift = 39;
__attribute__((section(".data"))) int ptrs_per_p4d = 1;
__attribute__((section(".data"))) uint64_t trampoline_area = 0;
// Only needed while the switch runs, before the self-copy: bss will do.
uint8_t trampoline_save[TRAMPOLINE_AREA_SIZE];
}

namespace {

void copy_bytes(void* dst, const void* src, uint64_t n)
{
    auto* d = static_cast<uint8_t*>(dst);
    auto* s = static_cast<const uint8_t*>(src);
    for (uint64_t i = 0; i < n; i++)
        d[i] = s[i];
}

void zero_bytes(void* dst, uint64_t n)
{
    auto* d = static_cast<uint8_t*>(dst);
    for (uint64_t i = 0; i < n; i++)
        d[i] = 0;
}

bool want_five_levels()
{
    if (find_option_flag("no5lvl") != 0)
        return false;
    cpuid_regs r;
    cpu_cpuid(0, 0, &r);
    if (r.eax < 7)
        return false;
    cpu_cpuid(7, 0, &r);
    return (r.ecx & CPUID_7_ECX_LA57) != 0;
}

uint16_t read_u16(uint64_t pa)
{
    const uint8_t* p = phys_ptr<uint8_t>(pa);
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

} // namespace

extern "C" uint64_t find_low_area(const boot_params* bp)
{
    uint64_t limit;
    const uint32_t sig = bp->efi_info.efi_loader_signature;
    if (sig == EFI32_LOADER_SIGNATURE || sig == EFI64_LOADER_SIGNATURE) {
        // UEFI systems have no BIOS data area worth trusting.
        limit = LOW_AREA_CEILING;
    } else {
        const uint64_t ebda = static_cast<uint64_t>(read_u16(BDA_EBDA_SEGMENT)) << 4;
        uint64_t base = static_cast<uint64_t>(read_u16(BDA_BASE_MEMORY_KB)) << 10;
        if (base < LOW_AREA_FLOOR || base > LOW_AREA_CEILING)
            base = LOW_AREA_CEILING;
        limit = (ebda > LOW_AREA_FLOOR && ebda < base) ? ebda : base;
    }
    limit &= ~PAGE_LOW_BITS;

    uint64_t result = limit - TRAMPOLINE_AREA_SIZE;
    for (int i = static_cast<int>(e820_count(bp)) - 1; i >= 0; i--) {
        const boot_e820_entry row = bp->e820_table[i];
        if (row.addr >= limit || row.type != E820_TYPE_RAM)
            continue;
        uint64_t candidate = row.addr + row.size;
        if (candidate > limit)
            candidate = limit;
        candidate &= ~PAGE_LOW_BITS;
        if (candidate - TRAMPOLINE_AREA_SIZE < row.addr)
            continue;
        result = candidate - TRAMPOLINE_AREA_SIZE;
        if (result > limit)
            result = limit - TRAMPOLINE_AREA_SIZE;
        break;
    }
    trampoline_area = result;
    return result;
}

extern "C" void set_paging_depth(boot_params* bp, void* new_top_page)
{
    active_boot_params = bp;

    const bool five = want_five_levels();
    if (five) {
        pgtable_l5_enabled = 1;
        canonical_end = CANONICAL_END_5LEVEL;
        pgdir_shift = 48;
        ptrs_per_p4d = 512;
    }

    const bool la57_on = (cpu_read_cr4() & CR4_LA57) != 0;
    if (la57_on == five)
        return;

    const uint64_t area = find_low_area(bp);
    uint8_t* low = phys_ptr<uint8_t>(area);
    copy_bytes(trampoline_save, low, TRAMPOLINE_AREA_SIZE);
    zero_bytes(low, TRAMPOLINE_AREA_SIZE);

    const uint64_t code = area + SIZE_4K;
    uint8_t* code_copy = phys_ptr<uint8_t>(code);
    copy_bytes(code_copy, paging_mode_trampoline, TRAMPOLINE_COPY_SIZE);
    const uint16_t operand = static_cast<uint16_t>(paging_mode_trampoline[TRAMPOLINE_CODE_SIZE] |
                                                   (paging_mode_trampoline[TRAMPOLINE_CODE_SIZE + 1] << 8));
    uint32_t target;
    copy_bytes(&target, code_copy + operand, sizeof(target));
    target += static_cast<uint32_t>(code);
    copy_bytes(code_copy + operand, &target, sizeof(target));

    uint64_t* new_top = phys_ptr<uint64_t>(area);
    const uint64_t cr3 = cpu_read_cr3();
    if (five) {
        // The current top becomes the 512 GiB level under the new one. CR3's
        // low bits are cache-control or PCID bits, not entry flags.
        new_top[0] = (cr3 & ~PAGE_LOW_BITS) | NEW_TOP_FLAGS;
    } else {
        // The first 512 GiB-level table becomes the top. Neither the C-bit
        // nor NX is an address bit: both are masked off before the table is
        // read.
        const uint64_t addr_mask = phys_addr_mask & ~sme_me_mask & ~PAGE_LOW_BITS;
        const uint64_t lower = phys_ptr<uint64_t>(cr3 & addr_mask)[0] & addr_mask;
        copy_bytes(new_top, phys_ptr<uint8_t>(lower), SIZE_4K);
    }

    cpu_call_paging_trampoline(code, area);

    // Move the live top table out of the borrowed memory before restoring it.
    copy_bytes(new_top_page, new_top, SIZE_4K);
    cpu_write_cr3(phys_addr_of(new_top_page));

    copy_bytes(low, trampoline_save, TRAMPOLINE_AREA_SIZE);
}
