// Identity-mapped boot page tables.
//
// After the self-copy the image runs on tables built here in its page-table
// area. Set-up maps only what the kernel proper expects to find mapped; the
// rest is mapped 2 MiB at a time by the page-fault handler as boot code
// touches it. The tables are only ever added to, never torn down.

#include "boot/placement/ident_map.h"

#include "boot/placement/addrspace_deps.h"
#include "boot/placement/addrspace_hw.h"
#include "boot/placement/paging.h"
#include "boot/setup_data_walk.h"

extern "C" {
x86_mapping_info boot_mapping_info;
table_page_pool_rec table_page_pool;
uint64_t boot_top_table;
}

namespace {

constexpr uint64_t ENTRIES_PER_TABLE = 512;

inline uint64_t table_address(uint64_t entry)
{
    return entry & phys_addr_mask & ~PAGE_LOW_BITS;
}

inline uint64_t* table_at(uint64_t entry)
{
    return phys_ptr<uint64_t>(table_address(entry));
}

// The end of the aligned unit that holds addr, clamped to end. A unit that
// ends at the top of the address space wraps to 0, which also means "end".
inline uint64_t unit_end(uint64_t addr, uint64_t unit, uint64_t end)
{
    uint64_t next = (addr & ~(unit - 1)) + unit;
    return (next == 0 || next > end) ? end : next;
}

void zero_page_range(uint64_t pa, uint64_t size)
{
    uint64_t* p = phys_ptr<uint64_t>(pa);
    for (uint64_t i = 0; i < size / 8; i++)
        p[i] = 0;
}

void fill_2m_level(const x86_mapping_info* info, uint64_t* pmd, uint64_t addr, uint64_t end)
{
    for (addr &= ~(SIZE_2M - 1); addr < end; addr += SIZE_2M) {
        uint64_t* e = &pmd[(addr >> 21) & (ENTRIES_PER_TABLE - 1)];
        // Whatever is already there (a startup leaf with its own C-bit, a
        // split table) stays as it is.
        if (*e & (PTE_PRESENT | PTE_LEAF | PTE_GLOBAL))
            continue;
        *e = (addr - info->offset) | info->page_flag;
    }
}

int fill_1g_level(x86_mapping_info* info, uint64_t* pud, uint64_t addr, uint64_t end)
{
    for (uint64_t next; addr < end; addr = next) {
        next = unit_end(addr, SIZE_1G, end);
        uint64_t* e = &pud[(addr >> 30) & (ENTRIES_PER_TABLE - 1)];
        if (*e & PTE_PRESENT) {
            if (!(*e & PTE_LEAF))
                fill_2m_level(info, table_at(*e), addr, next);
            continue;
        }
        if (info->direct_gbpages && !(addr & (SIZE_1G - 1)) && !(next & (SIZE_1G - 1))) {
            *e = (addr - info->offset) | info->page_flag;
            continue;
        }
        void* page = info->alloc_pgt_page(info->context);
        if (!page)
            return ERR_NO_MEMORY;
        fill_2m_level(info, static_cast<uint64_t*>(page), addr, next);
        *e = phys_addr_of(page) | info->kernpg_flag;
    }
    return 0;
}

using level_filler = int (*)(x86_mapping_info*, uint64_t*, uint64_t, uint64_t);

// Fills [addr, end) one level below entry e, giving e a fresh table first
// when it has none. A fresh table is linked only once it is filled, so a
// failure further down leaves no half-built table reachable.
template <level_filler fill>
int fill_below(x86_mapping_info* info, uint64_t* e, uint64_t addr, uint64_t end)
{
    if (*e & PTE_PRESENT)
        return fill(info, table_at(*e), addr, end);
    void* page = info->alloc_pgt_page(info->context);
    if (!page)
        return ERR_NO_MEMORY;
    int r = fill(info, static_cast<uint64_t*>(page), addr, end);
    if (r)
        return r;
    *e = phys_addr_of(page) | info->kernpg_flag;
    return 0;
}

// With four levels p4d is the one top-level entry the caller walks and the
// index mask is 0; under a five-level top it is a full 512-entry table.
int fill_512g_level(x86_mapping_info* info, uint64_t* p4d, uint64_t addr, uint64_t end)
{
    const uint64_t index_mask = static_cast<uint64_t>(ptrs_per_p4d) - 1;
    for (uint64_t next; addr < end; addr = next) {
        next = unit_end(addr, SIZE_512G, end);
        int r = fill_below<fill_1g_level>(info, &p4d[(addr >> 39) & index_mask], addr, next);
        if (r)
            return r;
    }
    return 0;
}

// Walks from the boot top table to the 2 MiB-level entry for addr.
uint64_t* pmd_entry_for(uint64_t addr)
{
    uint64_t* top = phys_ptr<uint64_t>(boot_top_table);
    uint64_t p4d_entry;
    if (pgtable_l5_enabled) {
        uint64_t* p4d = table_at(top[(addr >> 48) & (ENTRIES_PER_TABLE - 1)]);
        p4d_entry = p4d[(addr >> 39) & (static_cast<uint64_t>(ptrs_per_p4d) - 1)];
    } else {
        p4d_entry = top[(addr >> 39) & (ENTRIES_PER_TABLE - 1)];
    }
    uint64_t* pud = table_at(p4d_entry);
    uint64_t* pmd = table_at(pud[(addr >> 30) & (ENTRIES_PER_TABLE - 1)]);
    return &pmd[(addr >> 21) & (ENTRIES_PER_TABLE - 1)];
}

// A range the loader named: mapped only as far as the canonical lower half
// reaches. Beyond it the table indices would wrap and put wrong leaves over
// low memory; whoever reads that far stops the boot with a message first.
void map_loader_range(uint64_t start, uint64_t end)
{
    if (start >= canonical_end)
        return;
    if (end > canonical_end || end < start)
        end = canonical_end;
    map_identity_range(start, end);
}

} // namespace

extern "C" void* take_table_page(void* context)
{
    auto* pool = static_cast<table_page_pool_rec*>(context);
    if (pool->used >= pool->size)
        return nullptr;
    uint64_t page = pool->base + pool->used;
    pool->used += SIZE_4K;
    return phys_ptr<void>(page, SIZE_4K);
}

extern "C" int kernel_ident_mapping_init(x86_mapping_info* info, uint64_t* top, uint64_t pstart,
                                         uint64_t pend)
{
    uint64_t addr = pstart + info->offset;
    uint64_t end = pend + info->offset;
    if (!info->kernpg_flag)
        info->kernpg_flag = sme_me_mask | BOOT_TABLE_FLAGS;

    const uint64_t span = 1ull << pgdir_shift;
    for (uint64_t next; addr < end; addr = next) {
        next = unit_end(addr, span, end);
        uint64_t* e = &top[(addr >> pgdir_shift) & (ENTRIES_PER_TABLE - 1)];
        if (!pgtable_l5_enabled) {
            int r = fill_512g_level(info, e, addr, next);
            if (r)
                return r;
            continue;
        }
        int r = fill_below<fill_512g_level>(info, e, addr, next);
        if (r)
            return r;
    }
    return 0;
}

extern "C" void map_identity_range(uint64_t start, uint64_t end)
{
    start &= ~(SIZE_2M - 1);
    end = (end + SIZE_2M - 1) & ~(SIZE_2M - 1);
    if (start >= end)
        return;
    if (kernel_ident_mapping_init(&boot_mapping_info, phys_ptr<uint64_t>(boot_top_table), start, end))
        boot_fatal("Error: kernel_ident_mapping_init() failed\n");
}

extern "C" void setup_boot_identity_map(boot_params* bp)
{
    table_page_pool.used = 0;
    boot_mapping_info.alloc_pgt_page = take_table_page;
    boot_mapping_info.context = &table_page_pool;

    phys_addr_mask &= ~sme_me_mask;
    boot_mapping_info.kernpg_flag = sme_me_mask | BOOT_TABLE_FLAGS;
    boot_mapping_info.page_flag = sme_me_mask | BOOT_LEAF_FLAGS;

    // The switch to five levels puts a new top above the startup tables, so
    // those are recognised one level down.
    const uint64_t current_top = cpu_read_cr3() & phys_addr_mask & ~PAGE_LOW_BITS;
    uint64_t candidate = current_top;
    if (pgtable_l5_enabled)
        candidate = table_address(phys_ptr<uint64_t>(current_top)[0]);

    // boot_top_table is assigned once the choice is made: until it names the
    // table in CR3 the fault handler refuses to map (see
    // handle_boot_page_fault).
    const uint64_t area = as_hw::image_pgtable_area();
    if (candidate == area) {
        table_page_pool.base = area + STARTUP_TABLES_SIZE;
        table_page_pool.size = TABLE_POOL_SPAN - STARTUP_TABLES_SIZE;
        zero_page_range(table_page_pool.base, table_page_pool.size);
        boot_top_table = current_top;
    } else {
        table_page_pool.base = area;
        table_page_pool.size = TABLE_POOL_SPAN;
        zero_page_range(table_page_pool.base, table_page_pool.size);
        boot_top_table = phys_addr_of(take_table_page(&table_page_pool));
    }

    map_identity_range(as_hw::image_head(), as_hw::image_end());

    active_boot_params = bp;
    const uint64_t bp_addr = phys_addr_of(bp);
    map_identity_range(bp_addr, bp_addr + BOOT_PARAMS_SIZE);

    const uint64_t cmdline = boot_cmdline_addr(bp);
    map_loader_range(cmdline, cmdline + 2048);

    // A node outside the canonical lower half, or a chain that loops (every
    // node is mapped by the time that shows), ends the walk here: nothing can
    // print yet, and the extraction stops over either once its console is up.
    for (setup_data_walk walk = setup_data_walk_from(bp->hdr.setup_data);
         walk.node && range_canonical(walk.node, sizeof(setup_data)); setup_data_walk_next(walk)) {
        const setup_data* sd = phys_ptr<setup_data>(walk.node);
        map_loader_range(walk.node, walk.node + setup_data_node_size(sd->len));
    }

    map_snp_boot_data(boot_top_table);

    cpu_write_cr3(boot_top_table);

    snp_reject_unsupported();
}

extern "C" int change_page_bits(uint64_t address, uint64_t set, uint64_t clear)
{
    // An absent address faults here and the handler maps its 2 MiB, so the
    // walk below always ends at a 2 MiB-level entry.
    as_hw::probe_read(address);

    uint64_t* pmde = pmd_entry_for(address);
    if (*pmde & PTE_LEAF) {
        auto* page = static_cast<uint64_t*>(boot_mapping_info.alloc_pgt_page(boot_mapping_info.context));
        if (!page)
            return ERR_NO_MEMORY;
        const uint64_t base = address & ~(SIZE_2M - 1);
        // The split pages take the boot leaf flags (C-bit included), not the
        // old leaf's; bit 7 means PAT at the 4 KiB level.
        const uint64_t flags = boot_mapping_info.page_flag & ~PTE_LEAF;
        for (uint64_t i = 0; i < ENTRIES_PER_TABLE; i++)
            page[i] = (base + i * SIZE_4K) | flags;
        *pmde = phys_addr_of(page) | boot_mapping_info.kernpg_flag;
        cpu_write_cr3(boot_top_table);
    }

    uint64_t* pte = &table_at(*pmde)[(address >> 12) & (ENTRIES_PER_TABLE - 1)];
    const uint64_t page_addr = address & ~PAGE_LOW_BITS;

    // Before the page changes encryption state no dirty line may be written
    // back under the other key.
    if ((set | clear) & sme_me_mask) {
        cpu_mfence();
        for (uint64_t off = 0; off < SIZE_4K; off += 64)
            cpu_clflush(page_addr + off);
        if (clear)
            make_page_shared(page_addr);
    }

    *pte = (*pte | set) & ~clear;

    if (set & sme_me_mask)
        make_page_private(page_addr);

    cpu_write_cr3(boot_top_table);
    return 0;
}

extern "C" int mark_page_decrypted(uint64_t address)
{
    return change_page_bits(address, 0, sme_me_mask);
}

extern "C" int mark_page_encrypted(uint64_t address)
{
    return change_page_bits(address, sme_me_mask, 0);
}

extern "C" int mark_page_not_present(uint64_t address)
{
    return change_page_bits(address, 0, PTE_PRESENT);
}
