// What an SNP guest owes, written apart from the guest's code for the tests
// to hold that code against; one rule for the host suites and the hypervisor
// fuzz target, and none of it calls back into the guest:
// - the entries an acceptance of [start, end) is made of: 2 MiB wherever a
//   whole aligned 2 MiB remains, 4 KiB elsewhere;
// - the answer to a CPUID from the SNP CPUID table with the fix-ups the
//   guest owes (what snp_table_cpuid must give).
#pragma once

#include <stdint.h>

#include <vector>

#include "boot/coco/sev.h"

namespace snpref {

struct entry {
    uint64_t address;
    bool big;  // 2 MiB
};

inline std::vector<entry> entries(uint64_t start, uint64_t end)
{
    constexpr uint64_t K4 = 0x1000, M2 = 0x200000;
    std::vector<entry> out;
    while (start < end) {
        const bool big = start % M2 == 0 && end - start >= M2;
        out.push_back({start, big});
        start += big ? M2 : K4;
    }
    return out;
}

// ---- CPUID from the SNP CPUID table ------------------------------------------------

struct regs32 {
    uint32_t eax, ebx, ecx, edx;
    bool operator==(const regs32&) const = default;
};

// The leaves whose answer depends on the sub-leaf.
inline bool cpuid_indexed(uint32_t fn)
{
    constexpr uint32_t INDEXED[] = {0x4, 0x7, 0xb, 0xd, 0xf, 0x10, 0x12, 0x14, 0x17, 0x18, 0x1d, 0x1e, 0x1f,
                                    0x8000001d};
    for (uint32_t leaf : INDEXED) {
        if (leaf == fn)
            return true;
    }
    return false;
}

// The processor state the fix-ups read.
struct cpuid_cpu {
    bool osxsave;   // CR4.OSXSAVE
    bool pke;       // CR4.PKE
    uint64_t xcr0;  // what XGETBV 0 gives (read only under CR4.OSXSAVE)
    uint64_t xss;   // model-specific register 0xDA0
};

// The hypervisor query a fix-up makes.
struct cpuid_query {
    bool asked;
    uint32_t fn, subfn;
};

struct table_answer {
    bool einval;        // -22: the table cannot give leaf 0xD's size
    cpuid_query query;  // depends only on the table and the request
    regs32 regs;        // with `hv`, the answer to the query, applied
};

// snp_table_cpuid for (fn, subfn) over the first `count` entries of a
// table; `hv` is what the hypervisor answered the query (when one is asked).
inline table_answer table_cpuid(const snp_cpuid_fn* table, uint32_t count, uint32_t fn, uint32_t subfn,
                                const cpuid_cpu& cpu, const regs32& hv)
{
    constexpr uint32_t HYP_BASE = 0x40000000, EXT_BASE = 0x80000000;
    table_answer a{};

    // The first matching entry. Leaf 0xD's sub-leaves 0 and 1 hold a size,
    // which only an entry computed for XCR0 1 or 3 and no XSS can be the
    // base of.
    const bool indexed = cpuid_indexed(fn);
    bool found = false;
    for (uint32_t i = 0; i < count && !found; ++i) {
        const snp_cpuid_fn& e = table[i];
        if (e.eax_in != fn || (indexed && e.ecx_in != subfn))
            continue;
        if (fn == 0xd && (e.ecx_in == 0 || e.ecx_in == 1) && !((e.xcr0_in == 1 || e.xcr0_in == 3) && e.xss_in == 0))
            continue;
        a.regs = {e.eax, e.ebx, e.ecx, e.edx};
        found = true;
    }
    if (!found) {
        // Zeros; fixed up only inside a range the table covers (its last
        // entry of each range's base leaf gives the range's top).
        uint32_t top_std = 0, top_hyp = 0, top_ext = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const snp_cpuid_fn& e = table[i];
            if (e.eax_in == 0)
                top_std = e.eax;
            else if (e.eax_in == HYP_BASE)
                top_hyp = e.eax;
            else if (e.eax_in == EXT_BASE)
                top_ext = e.eax;
        }
        const bool covered =
            fn <= top_std || (fn >= HYP_BASE && fn <= top_hyp) || (fn >= EXT_BASE && fn <= top_ext);
        if (!covered)
            return a;
    }

    switch (fn) {
    case 0x1:
        // This processor's initial APIC ID and APIC bit; OSXSAVE as CR4 has it.
        a.query = {true, fn, subfn};
        a.regs.ebx = (hv.ebx & 0xff000000u) | (a.regs.ebx & 0x00ffffffu);
        a.regs.edx = (hv.edx & (1u << 9)) | (a.regs.edx & ~(1u << 9));
        if (cpu.osxsave)
            a.regs.ecx |= 1u << 27;
        break;
    case 0x7:
        a.regs.ecx = (a.regs.ecx & ~(1u << 4)) | (cpu.pke ? 1u << 4 : 0u);
        break;
    case 0xb:
        // The x2APIC ID, which sub-leaf 0 of the hypervisor's leaf gives.
        a.query = {true, fn, 0};
        a.regs.edx = hv.edx;
        break;
    case 0xd: {
        if (subfn > 1)
            break;
        uint64_t enabled = cpu.osxsave ? cpu.xcr0 : 1;
        const bool compacted = subfn == 1;
        if (compacted) {
            constexpr uint32_t XSAVEC = 1u << 1, XSAVES = 1u << 3;
            if (!(a.regs.eax & (XSAVEC | XSAVES))) {
                a.einval = true;
                break;
            }
            if (a.regs.eax & XSAVES)
                enabled |= cpu.xss;
        }
        // The legacy area and header, then each enabled component in turn
        // as the table's first entry for it gives it; a component the table
        // lacks, or a size past what EBX holds, leaves no size to give.
        uint64_t size = 576;
        for (unsigned component = 2; component < 64 && !a.einval; ++component) {
            if (!(enabled >> component & 1))
                continue;
            const snp_cpuid_fn* c = nullptr;
            for (uint32_t i = 0; i < count && c == nullptr; ++i) {
                if (table[i].eax_in == 0xd && table[i].ecx_in == component)
                    c = &table[i];
            }
            if (c == nullptr) {
                a.einval = true;
            } else if (compacted) {
                size += c->eax;
            } else if (uint64_t{c->eax} + c->ebx > size) {
                size = uint64_t{c->eax} + c->ebx;
            }
        }
        if (size > 0xffffffffu)
            a.einval = true;
        if (!a.einval)
            a.regs.ebx = static_cast<uint32_t>(size);
        break;
    }
    case 0x8000001e:
        // Extended APIC ID, compute unit and node: this processor's.
        a.query = {true, fn, subfn};
        a.regs.eax = hv.eax;
        a.regs.ebx = (a.regs.ebx & ~0xffu) | (hv.ebx & 0xffu);
        a.regs.ecx = (a.regs.ecx & ~0xffu) | (hv.ecx & 0xffu);
        break;
    default:
        break;
    }
    return a;
}

} // namespace snpref
