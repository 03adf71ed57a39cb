// Runs at the kernel's physical address, before its virtual mapping exists:
// compiled position independent, it reaches everything PC-relatively. It
// keeps the loader's lower mappings (the boot page, command line and
// setup_data stay reachable) and adds the kernel at its relocated virtual
// base with 2 MiB pages.
#include "boot/kernel_layout.h"
#include "tests/kernel/tk.h"

extern "C" {
__attribute__((section(".data..pgt"), aligned(4096))) uint64_t tk_pgt[4][512] TK_HIDDEN;
__attribute__((section(".data"))) tk_early_state tk_early_info TK_HIDDEN;
// The relocated link address of _text: with a correct 64-bit list it is the
// virtual base the boot image chose.
__attribute__((section(".data"))) uint64_t tk_link_text TK_HIDDEN = (uint64_t)_text;
}

namespace {
constexpr uint64_t page_mask = 0x000ffffffffff000ull;
constexpr uint64_t two_mib = PLACEMENT_ALIGN;

uint64_t read_cr3() { uint64_t v; asm volatile("mov %%cr3,%0" : "=r"(v)); return v; }
uint64_t read_cr4() { uint64_t v; asm volatile("mov %%cr4,%0" : "=r"(v)); return v; }
}  // namespace

extern "C" uint64_t tk_early(uint64_t, uint64_t rflags, uint64_t idt_limit)
{
    tk_early_state& st = tk_early_info;
    uint64_t phys = (uint64_t)_text;
    uint64_t virt = *(volatile uint64_t*)&tk_link_text;
    uint64_t size = (uint64_t)_end - (uint64_t)_text;
    uint64_t cr3 = read_cr3();
    st.phys_base = phys;
    st.virt_base = virt;
    st.rflags = rflags;
    st.idt_limit = idt_limit;
    st.paging_levels = (read_cr4() & (1u << 12)) ? 5 : 4;
    st.map_error = 0;
    if ((phys | virt) & (two_mib - 1)) {
        st.map_error = 1;  // unaligned placement: stay on the identity map
        return cr3;
    }
    if (virt < 0xffffffff80000000ull || virt + size > 0xffffffffc0000000ull || virt + size < virt) {
        st.map_error = 2;
        return cr3;
    }
    volatile uint64_t* top = tk_pgt[0];
    volatile uint64_t* pml4 = tk_pgt[1];
    volatile uint64_t* pdpt = tk_pgt[2];
    volatile uint64_t* pd = tk_pgt[3];
    const volatile uint64_t* old = (const volatile uint64_t*)(cr3 & page_mask);
    for (int i = 0; i < 512; i++) {
        top[i] = old[i];
        pml4[i] = 0;
        pdpt[i] = 0;
        pd[i] = 0;
    }
    if (st.paging_levels == 5) {
        top[511] = (uint64_t)pml4 | 3;
        pml4[511] = (uint64_t)pdpt | 3;
    } else {
        top[511] = (uint64_t)pdpt | 3;
    }
    pdpt[510] = (uint64_t)pd | 3;
    for (uint64_t off = 0; off < size; off += two_mib)
        pd[((virt + off) >> 21) & 511] = (phys + off) | 0x83;
    return (uint64_t)top | (cr3 & 0x18);
}
