// Module loading in ring 0: the module area in the top 2 GiB, the loader
// core's environment (memory, protection, the export lookup) and the
// registry of loaded modules.
#include <kavro/module.h>

#include "kavro_release.h"
#include "tests/kernel/modules/mk.h"
#include "tests/kernel/tk.h"

extern "C" {
extern uint64_t tk_pgt[4][512] TK_HIDDEN;
struct mk_export {
    const char* name;
    const void* address;
    uint32_t crc;
    uint32_t pad;
};
extern const mk_export ksim_kernel_exports[];
extern const uint64_t ksim_kernel_export_count;
extern const uint32_t ksim_layout_crc;
}

namespace mk {

namespace {

constexpr uint64_t page = 4096;
// The module area: the last gigabyte of the address space, above every
// place the kernel itself may be put (the kernel map ends below it).
constexpr uint64_t area_base = 0xffffffffc0000000ull;
constexpr uint64_t area_pages = 1024;  // 4 MiB
constexpr uint64_t pte_present = 1, pte_write = 2, pte_nx = 1ull << 63;

alignas(4096) uint8_t pool[area_pages * page];
alignas(4096) uint64_t area_pd[512];
alignas(4096) uint64_t area_pt[area_pages / 512][512];
uint64_t area_used = 0;  // pages handed out, never reused
bool nx = false;

constexpr int max_modules = 8;
module_slot modules[max_modules];
int module_count = 0;

// Physical address of a kernel-image address (the image is mapped
// linearly at its virtual base).
uint64_t phys_of(const void* p)
{
    return reinterpret_cast<uint64_t>(p) - tk_early_info.virt_base + tk_early_info.phys_base;
}

uint64_t* pte_of(uint64_t va)
{
    uint64_t i = (va - area_base) / page;
    return &area_pt[i / 512][i % 512];
}

void flush(uint64_t va)
{
    asm volatile("invlpg (%0)" ::"r"(va) : "memory");
}

bool same(const char* a, const char* b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

void* env_map(void*, u64 size)
{
    uint64_t pages = (size + page - 1) / page;
    if (!pages || pages > area_pages - area_used)
        return nullptr;
    uint64_t va = area_base + area_used * page;
    area_used += pages;
    for (uint64_t i = 0; i < pages; i++) {
        uint64_t* e = pte_of(va + i * page);
        *e = (*e & ~(pte_nx)) | pte_present | pte_write | (nx ? pte_nx : 0);
        flush(va + i * page);
    }
    memset(reinterpret_cast<void*>(va), 0, pages * page);
    return reinterpret_cast<void*>(va);
}

// Released pages stay unmapped: a later access through a stale pointer
// faults instead of reading freed code.
void env_unmap(void*, void* p, u64 size)
{
    uint64_t va = reinterpret_cast<uint64_t>(p);
    for (uint64_t off = 0; off < size; off += page) {
        *pte_of(va + off) &= ~pte_present;
        flush(va + off);
    }
}

bool env_protect(void*, void* p, u64 size, unsigned prot)
{
    uint64_t va = reinterpret_cast<uint64_t>(p);
    if (va < area_base || va % page || va + size > area_base + area_used * page)
        return false;
    for (uint64_t off = 0; off < size; off += page) {
        uint64_t* e = pte_of(va + off);
        uint64_t v = *e & ~(pte_write | pte_nx);
        if (prot & kmod::prot_write)
            v |= pte_write;
        if (!(prot & kmod::prot_exec) && nx)
            v |= pte_nx;
        *e = v;
        flush(va + off);
    }
    return true;
}

bool module_export(const kmod::image& m, const char* name, u64* address, u32* crc)
{
    for (u64 k = 0; k < m.export_count; k++) {
        const kernel_symbol& ks = m.ksymtab[k];
        const char* n = reinterpret_cast<const char*>(&ks.name_offset) + ks.name_offset;
        if (same(n, name)) {
            *address = reinterpret_cast<u64>(&ks.value_offset) + static_cast<s64>(ks.value_offset);
            *crc = m.kcrctab[k];
            return true;
        }
    }
    return false;
}

bool env_resolve(void*, const char* name, u64* address, u32* crc)
{
    for (u64 k = 0; k < ksim_kernel_export_count; k++)
        if (same(ksim_kernel_exports[k].name, name)) {
            *address = reinterpret_cast<u64>(ksim_kernel_exports[k].address);
            *crc = ksim_kernel_exports[k].crc;
            return true;
        }
    for (int i = 0; i < module_count; i++)
        if (modules[i].live && module_export(modules[i].image, name, address, crc))
            return true;
    return false;
}

// Sets the module's parameters named on the command line as
// "<module>.<parameter>=<value>" (the value up to the next blank).
int apply_params(const kmod::image& m, const char* cmdline)
{
    for (const char* p = cmdline; p && *p;) {
        while (*p == ' ')
            p++;
        const char* word = p;
        while (*p && *p != ' ')
            p++;
        const char* q = word;
        const char* n = m.name;
        while (*n && q < p && *q == *n) {
            n++;
            q++;
        }
        if (*n || q == p || *q != '.')
            continue;
        const char* pname = ++q;
        while (q < p && *q != '=')
            q++;
        if (q == p)
            continue;
        char value[64];
        uint64_t vlen = uint64_t(p - q - 1);
        if (vlen >= sizeof value)
            return -22;
        memcpy(value, q + 1, vlen);
        value[vlen] = 0;
        const kernel_param* kp = nullptr;
        for (u64 i = 0; i < m.param_count; i++) {
            const char* a = m.params[i].name;
            const char* b = pname;
            while (*a && b < q && *a == *b) {
                a++;
                b++;
            }
            if (!*a && b == q)
                kp = &m.params[i];
        }
        if (!kp) {
            kv("module_param_unknown", "%s", word);
            return -2;
        }
        int r = kp->ops->set(value, kp);
        if (r) {
            kv("module_param_refused", "%s %d", word, r);
            return r;
        }
        kv("module_param", "%s.%s=%s", m.name, kp->name, value);
    }
    return 0;
}

}  // namespace

bool area_init()
{
    if (tk_early_info.map_error)
        return false;
    uint64_t efer_lo, efer_hi;
    asm volatile("rdmsr" : "=a"(efer_lo), "=d"(efer_hi) : "c"(0xc0000080));
    nx = efer_lo & (1u << 11);
    // The per-CPU base: module code reads its per-CPU offset through %gs,
    // and this kernel has one processor whose offset is 0 at address 0.
    asm volatile("wrmsr" ::"c"(0xc0000101), "a"(0), "d"(0));
    for (uint64_t i = 0; i < area_pages; i++)
        *pte_of(area_base + i * page) = phys_of(pool + i * page);  // not present until handed out
    for (uint64_t t = 0; t < area_pages / 512; t++)
        area_pd[t] = phys_of(area_pt[t]) | pte_present | pte_write;
    // The kernel map's third-level table (early.cpp) gets the last gigabyte.
    tk_pgt[2][511] = phys_of(area_pd) | pte_present | pte_write;
    uint64_t cr3;
    asm volatile("mov %%cr3, %0; mov %0, %%cr3" : "=r"(cr3)::"memory");
    return true;
}

kmod::env loader_env()
{
    kmod::env e{};
    e.map = env_map;
    e.unmap = env_unmap;
    e.protect = env_protect;
    e.resolve = env_resolve;
    e.vermagic = KAVRO_VERMAGIC;
    e.layout_name = "module_layout";
    e.layout_crc = ksim_layout_crc;
    e.patch_sites = true;
    return e;
}

// Loads one module file, sets its parameters and runs its init: the record
// goes UNFORMED -> COMING -> LIVE (GOING and released on a failed init),
// init memory is released after init.
int load(const uint8_t* file, uint64_t size, const char* cmdline)
{
    if (module_count == max_modules)
        return -12;
    module_slot& s = modules[module_count];
    memset(&s, 0, sizeof s);
    kmod::env e = loader_env();
    int r = kmod::load(e, file, size, &s.image);
    if (r) {
        kv("module_refused", "%d %s", r, s.image.msg);
        return r;
    }
    kmod::image& m = s.image;
    for (int i = 0; i < module_count; i++)
        if (modules[i].live && same(modules[i].image.name, m.name)) {
            kv("module_refused", "%s already loaded", m.name);
            kmod::release(e, &m);
            return -17;
        }
    module_count++;
    m.record->state = MODULE_STATE_UNFORMED;
    kv("module_loaded", "%s core=%p size=%#lx init=%p", m.name, m.core, (unsigned long)m.core_size, m.init);
    r = apply_params(m, cmdline);
    if (r) {
        module_count--;
        kmod::release(e, &m);
        return r;
    }
    m.record->state = MODULE_STATE_COMING;
    s.live = true;
    if (m.record->init) {
        r = m.record->init();
        if (r) {
            m.record->state = MODULE_STATE_GOING;
            s.live = false;
            kv("module_init_failed", "%s %d", m.name, r);
            kmod::release(e, &m);
            return r;
        }
    }
    kmod::release_init(e, &m);
    m.record->state = MODULE_STATE_LIVE;
    kv("module_live", "%s", m.name);
    return 0;
}

module_slot* find(const char* name)
{
    for (int i = 0; i < module_count; i++)
        if (modules[i].live && same(modules[i].image.name, name))
            return &modules[i];
    return nullptr;
}

uint64_t export_of(const char* module, const char* symbol)
{
    module_slot* s = find(module);
    u64 address = 0;
    u32 crc = 0;
    if (!s || !module_export(s->image, symbol, &address, &crc))
        return 0;
    return address;
}

}  // namespace mk
