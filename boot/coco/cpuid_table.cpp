// CPUID for SEV-ES and SEV-SNP guests: the confidential-computing blob, the
// SNP CPUID table copied from it, answers from that copy with their
// per-processor fix-ups, and the two ways of asking the hypervisor.
#include "boot/coco/coco_hw.h"
#include "boot/coco/sev.h"
#include "boot/cpu_ops.h"
#include "boot/extract/string.h"
#include "boot/phys_mem.h"
#include "boot/placement/fwtables.h"
#include "boot/setup_data_walk.h"

extern "C" {

// Filled by detect_sev before the self-copy: initialised data.
__attribute__((section(".data"))) snp_cpuid_table snp_cpuid_copy = {};
__attribute__((section(".data"))) uint32_t cpuid_max_std = 0;
__attribute__((section(".data"))) uint32_t cpuid_max_hyp = 0;
__attribute__((section(".data"))) uint32_t cpuid_max_ext = 0;

}

namespace {

constexpr uint32_t CPUID_HYP_BASE = 0x40000000;
constexpr uint32_t CPUID_STD_LEAF1 = 1;
constexpr uint32_t CPUID_LEAF7 = 7;
constexpr uint32_t CPUID_LEAF_TOPOLOGY = 0xb;
constexpr uint32_t CPUID_LEAF_XSAVE = 0xd;
constexpr uint32_t CPUID_EXT_TOPOLOGY = 0x8000001e;

constexpr uint32_t LEAF1_EBX_APIC_ID = 0xffu << 24;
constexpr uint32_t LEAF1_EDX_APIC = 1u << 9;
constexpr uint32_t LEAF1_ECX_OSXSAVE = 1u << 27;
constexpr uint32_t LEAF7_ECX_OSPKE = 1u << 4;
constexpr uint32_t XSAVE1_EAX_XSAVEC = 1u << 1;
constexpr uint32_t XSAVE1_EAX_XSAVES = 1u << 3;
constexpr uint64_t XFEATURE_X87_SSE = 3;  // the two components inside the legacy area
constexpr uint64_t XCR0_RESET = 1;

constexpr uint32_t INDEXED_LEAVES[] = {0x4,  0x7,  0xb,  0xd,  0xf,  0x10, 0x12,
                                       0x14, 0x17, 0x18, 0x1d, 0x1e, 0x1f, 0x8000001d};

uint64_t enabled_xcr0()
{
    return (cpu_read_cr4() & X86_CR4_OSXSAVE) ? coco_xgetbv(0) : XCR0_RESET;
}

// The size of the XSAVE area for the components in xfeatures, from the
// table's leaf-0xD entries; 0 when the table does not describe every one,
// or gives a size EBX cannot hold. The hypervisor wrote the table: summed in
// 32 bits, a huge component would wrap to a size smaller than the buffer
// the state needs.
uint32_t xsave_size(uint64_t xfeatures, bool compacted)
{
    uint64_t counted = 0;
    uint64_t size = XSAVE_LEGACY_AND_HEADER;
    for (uint32_t i = 0; i < snp_cpuid_copy.count; ++i) {
        const snp_cpuid_fn& e = snp_cpuid_copy.fn[i];
        if (e.eax_in != CPUID_LEAF_XSAVE || e.ecx_in < 2 || e.ecx_in > 63)
            continue;
        const uint64_t bit = 1ull << e.ecx_in;
        if (!(xfeatures & bit) || (counted & bit))
            continue;
        counted |= bit;
        if (compacted) {
            size += e.eax;
        } else {
            const uint64_t end = uint64_t{e.eax} + e.ebx;
            if (end > size)
                size = end;
        }
    }
    if (counted != (xfeatures & ~XFEATURE_X87_SSE) || size > UINT32_MAX)
        return 0;
    return static_cast<uint32_t>(size);
}

// A hypervisor query of a fix-up: without it the answer would be wrong, so a
// failure ends the guest.
void hv_query(ghcb* g, es_em_ctxt* ctxt, uint32_t fn, uint32_t subfn, cpuid_leaf* out)
{
    *out = {fn, subfn, 0, 0, 0, 0};
    if (ghcb_proto_cpuid(g, ctxt, out) != 0)
        ghcb_msr_terminate(SEV_TERM_SET_GUEST, GHCB_TERM_CPUID_HV);
}

int fix_up(ghcb* g, es_em_ctxt* ctxt, cpuid_leaf* leaf)
{
    cpuid_leaf hv;
    switch (leaf->fn) {
    case CPUID_STD_LEAF1:
        hv_query(g, ctxt, leaf->fn, leaf->subfn, &hv);
        leaf->ebx = (hv.ebx & LEAF1_EBX_APIC_ID) | (leaf->ebx & ~LEAF1_EBX_APIC_ID);
        leaf->edx = (hv.edx & LEAF1_EDX_APIC) | (leaf->edx & ~LEAF1_EDX_APIC);
        if (cpu_read_cr4() & X86_CR4_OSXSAVE)
            leaf->ecx |= LEAF1_ECX_OSXSAVE;
        break;
    case CPUID_LEAF7:
        leaf->ecx &= ~LEAF7_ECX_OSPKE;
        if (cpu_read_cr4() & X86_CR4_PKE)
            leaf->ecx |= LEAF7_ECX_OSPKE;
        break;
    case CPUID_LEAF_TOPOLOGY:
        hv_query(g, ctxt, leaf->fn, 0, &hv);
        leaf->edx = hv.edx;
        break;
    case CPUID_LEAF_XSAVE: {
        if (leaf->subfn != 0 && leaf->subfn != 1)
            break;
        uint64_t xfeatures = enabled_xcr0();
        bool compacted = false;
        if (leaf->subfn == 1) {
            if (!(leaf->eax & (XSAVE1_EAX_XSAVEC | XSAVE1_EAX_XSAVES)))
                return SEV_EINVAL;
            if (leaf->eax & XSAVE1_EAX_XSAVES)
                xfeatures |= cpu_read_msr(MSR_IA32_XSS);
            compacted = true;
        }
        const uint32_t size = xsave_size(xfeatures, compacted);
        if (size == 0)
            return SEV_EINVAL;
        leaf->ebx = size;
        break;
    }
    case CPUID_EXT_TOPOLOGY:
        hv_query(g, ctxt, leaf->fn, leaf->subfn, &hv);
        leaf->eax = hv.eax;
        leaf->ebx = (leaf->ebx & ~0xffu) | (hv.ebx & 0xff);
        leaf->ecx = (leaf->ecx & ~0xffu) | (hv.ecx & 0xff);
        break;
    default:
        break;
    }
    return 0;
}

bool in_table_range(uint32_t fn)
{
    return fn <= cpuid_max_std || (fn >= CPUID_HYP_BASE && fn <= cpuid_max_hyp) ||
           (fn >= CPUID_EXT_MAX && fn <= cpuid_max_ext);
}

} // namespace

extern "C" {

bool snp_cpuid_leaf_indexed(uint32_t fn)
{
    for (uint32_t leaf : INDEXED_LEAVES)
        if (leaf == fn)
            return true;
    return false;
}

cc_blob_sev_info* locate_cc_blob(boot_params* bp)
{
    uint64_t candidate = 0;
    uint64_t tables;
    uint32_t count;
    if (boot_params_config_tables(bp, &tables, &count) == 0)
        candidate = find_vendor_table_in(bp, tables, count, EFI_CC_BLOB_GUID);

    if (candidate == 0) {
        // The first node of its type decides; an address of 0 there means
        // the loader has no blob to give. A chain that loops has been walked
        // whole when the loop shows, so it has no such node either: the walk
        // ends there without a stop, since on the 64-bit entry nothing can
        // print yet (the extraction stops over the loop once its console is
        // up; the stub refuses it before leaving boot services).
        for (setup_data_walk walk = setup_data_walk_from(bp->hdr.setup_data); walk.node;
             setup_data_walk_next(walk)) {
            const auto* sd = phys_ptr<const cc_setup_data>(walk.node);
            if (sd->type == SETUP_DATA_CC_BLOB) {
                candidate = sd->cc_blob_address;
                break;
            }
        }
        if (candidate == 0)
            return nullptr;
    }

    auto* blob = phys_ptr<cc_blob_sev_info>(candidate);
    if (blob->magic != CC_BLOB_SEV_HDR_MAGIC)
        ghcb_msr_terminate(SEV_TERM_SET_GEN, GHCB_SNP_UNSUPPORTED);
    return blob;
}

void load_snp_cpuid_table(const cc_blob_sev_info* blob)
{
    if (blob == nullptr)
        ghcb_msr_terminate(SEV_TERM_SET_GUEST, GHCB_TERM_CPUID);
    const uint64_t phys = blob->cpuid_phys;
    if (phys == 0 || blob->cpuid_len < SNP_CPUID_MIN_LEN)
        ghcb_msr_terminate(SEV_TERM_SET_GUEST, GHCB_TERM_CPUID);

    // The table is in memory the image does not own, so it is read once: the
    // count is checked in the copy it is then used from.
    memcpy(&snp_cpuid_copy, phys_ptr<const snp_cpuid_table>(phys), sizeof snp_cpuid_copy);
    if (snp_cpuid_copy.count == 0 || snp_cpuid_copy.count > SNP_CPUID_COUNT_MAX) {
        snp_cpuid_copy.count = 0;  // no table: a refused one is never left for use
        ghcb_msr_terminate(SEV_TERM_SET_GUEST, GHCB_TERM_CPUID);
    }

    for (uint32_t i = 0; i < snp_cpuid_copy.count; ++i) {
        const snp_cpuid_fn& e = snp_cpuid_copy.fn[i];
        if (e.eax_in == 0)
            cpuid_max_std = e.eax;
        else if (e.eax_in == CPUID_HYP_BASE)
            cpuid_max_hyp = e.eax;
        else if (e.eax_in == CPUID_EXT_MAX)
            cpuid_max_ext = e.eax;
    }
}

int msr_proto_cpuid(cpuid_leaf* leaf)
{
    // The MSR protocol carries no sub-leaf.
    if (snp_cpuid_leaf_indexed(leaf->fn) && leaf->subfn != 0)
        return SEV_EINVAL;
    uint32_t* regs[4] = {&leaf->eax, &leaf->ebx, &leaf->ecx, &leaf->edx};
    for (unsigned reg = 0; reg < 4; ++reg) {
        const uint64_t answer = ghcb_msr_exchange(ghcb_msr_cpuid_req(leaf->fn, reg));
        if (ghcb_msr_info(answer) != GHCB_MSR_CPUID_RESP)
            return SEV_EIO;
        *regs[reg] = static_cast<uint32_t>(answer >> 32);
    }
    return 0;
}

int ghcb_proto_cpuid(ghcb* g, es_em_ctxt* ctxt, cpuid_leaf* leaf)
{
    if (g == nullptr)
        return msr_proto_cpuid(leaf);

    // XCR0 is read before the request is filled: nothing that could raise a
    // #VC runs between the first field and the exit.
    const uint64_t xcr0 = enabled_xcr0();
    GHCB_SET(g, rax, leaf->fn);
    GHCB_SET(g, rcx, leaf->subfn);
    GHCB_SET(g, xcr0, xcr0);
    const es_result r = ghcb_request(g, ctxt, SVM_EXIT_CPUID, 0, 0);
    if (r != ES_OK)
        return r;
    if (!(GHCB_VALID(g, rax) && GHCB_VALID(g, rbx) && GHCB_VALID(g, rcx) && GHCB_VALID(g, rdx)))
        return ES_VMM_ERROR;
    leaf->eax = static_cast<uint32_t>(g->save.rax);
    leaf->ebx = static_cast<uint32_t>(g->save.rbx);
    leaf->ecx = static_cast<uint32_t>(g->save.rcx);
    leaf->edx = static_cast<uint32_t>(g->save.rdx);
    return 0;
}

int snp_table_cpuid(ghcb* g, es_em_ctxt* ctxt, cpuid_leaf* leaf)
{
    if (snp_cpuid_copy.count == 0)
        return SEV_EOPNOTSUPP;

    const bool indexed = snp_cpuid_leaf_indexed(leaf->fn);
    bool found = false;
    for (uint32_t i = 0; i < snp_cpuid_copy.count && !found; ++i) {
        const snp_cpuid_fn& e = snp_cpuid_copy.fn[i];
        if (e.eax_in != leaf->fn || (indexed && e.ecx_in != leaf->subfn))
            continue;
        // The XSAVE size entries must be the ones computed for the base
        // components only; the fix-up recomputes the size for this guest.
        if (e.eax_in == CPUID_LEAF_XSAVE && (e.ecx_in == 0 || e.ecx_in == 1) &&
            (!(e.xcr0_in == 1 || e.xcr0_in == 3) || e.xss_in != 0))
            continue;
        leaf->eax = e.eax;
        leaf->ebx = e.ebx;
        leaf->ecx = e.ecx;
        leaf->edx = e.edx;
        found = true;
    }

    if (!found) {
        leaf->eax = leaf->ebx = leaf->ecx = leaf->edx = 0;
        if (!in_table_range(leaf->fn))
            return 0;
    }
    return fix_up(g, ctxt, leaf);
}

}
