// SEV-SNP page state and feature checks.
//
// A page becomes usable as private memory in two steps: the hypervisor
// assigns it to the guest (a page-state change) and the guest validates it
// (PVALIDATE). Single pages go through the MSR protocol; ranges go in
// batches of up to 64 entries through the GHCB page, in 2 MiB entries where
// the range allows.
#include "boot/coco/snp.h"

#include "boot/boot_params.h"
#include "boot/coco/coco_hw.h"
#include "boot/coco/ghcb.h"
#include "boot/coco/sev.h"
#include "boot/cpu_ops.h"
#include "boot/extract/diag.h"
#include "boot/extract/string.h"
#include "boot/phys_mem.h"
#include "boot/placement/ident_map.h"

namespace {

constexpr uint64_t PAGES_PER_2M = SIZE_2M / SIZE_4K;

[[noreturn]] void psc_failed()
{
    ghcb_msr_terminate(SEV_TERM_SET_GUEST, GHCB_TERM_PSC);
}

[[noreturn]] void pvalidate_failed()
{
    ghcb_msr_terminate(SEV_TERM_SET_GUEST, GHCB_TERM_PVALIDATE);
}

// A page already in the requested state counts as failure: something else
// validated or rescinded it behind the image's back.
void pvalidate_4k(uint64_t address, bool validate)
{
    const pvalidate_result r = coco_pvalidate(address, RMP_PAGE_4K, validate);
    if (r.rc != 0 || r.unchanged)
        pvalidate_failed();
}

// Fills desc with entries from *start on (at most 64, 2 MiB where aligned
// and a whole 2 MiB remains) and advances *start past them.
void build_psc_desc(snp_psc_desc* desc, uint64_t* start, uint64_t end)
{
    memset(desc, 0, sizeof *desc);
    uint64_t a = *start;
    for (unsigned i = 0; i < VMGEXIT_PSC_MAX_ENTRY && a < end; ++i) {
        const bool big = (a & (SIZE_2M - 1)) == 0 && end - a >= SIZE_2M;
        psc_entry& e = desc->entries[i];
        e.gfn = a / SIZE_4K;
        e.operation = SNP_PAGE_PRIVATE;
        e.pagesize = big ? RMP_PAGE_2M : RMP_PAGE_4K;
        desc->hdr.end_entry = static_cast<uint16_t>(i);
        a += big ? SIZE_2M : SIZE_4K;
    }
    *start = a;
}

// Hands the descriptor to the hypervisor until it has worked through every
// entry. It may stop part-way; it may not go backwards, widen the batch or
// report an error. The page is shared and the hypervisor may write it at any
// time, so each answer's header is fetched once and held against what the
// guest itself holds: the batch as built and the progress already accepted,
// never values read back from the page.
void send_psc_desc(ghcb* g, const snp_psc_desc* desc)
{
    ghcb_clear(g);
    memcpy(g->shared_buffer, desc, sizeof *desc);
    volatile psc_hdr* shared = reinterpret_cast<volatile psc_hdr*>(g->shared_buffer);

    const uint16_t end_built = desc->hdr.end_entry;
    uint16_t cur = desc->hdr.cur_entry;
    uint16_t end = end_built;
    es_em_ctxt ctxt;
    memset(&ctxt, 0, sizeof ctxt);
    while (cur <= end) {
        GHCB_SET(g, sw_scratch, reinterpret_cast<uint64_t>(g->shared_buffer));
        const es_result r = ghcb_request(g, &ctxt, SVM_VMGEXIT_PSC, 0, 0);
        const uint64_t info2 = *static_cast<volatile uint64_t*>(&g->save.sw_exit_info_2);
        const psc_hdr answer = {shared->cur_entry, shared->end_entry, shared->reserved};
        if (r != ES_OK || info2 != 0 || answer.reserved != 0 || answer.end_entry > end_built ||
            answer.cur_entry < cur)
            psc_failed();
        cur = answer.cur_entry;
        end = answer.end_entry;
    }
}

// Validates every entry of the descriptor as built (never the hypervisor's
// copy of it). A 2 MiB entry the hypervisor backs in 4 KiB pieces is
// validated piece by piece.
void validate_psc_desc(const snp_psc_desc* desc)
{
    for (unsigned i = 0; i <= desc->hdr.end_entry; ++i) {
        const psc_entry& e = desc->entries[i];
        const uint64_t address = static_cast<uint64_t>(e.gfn) * SIZE_4K;
        const pvalidate_result r = coco_pvalidate(address, e.pagesize, true);
        if (r.unchanged)
            pvalidate_failed();
        if (r.rc == PVALIDATE_FAIL_SIZEMISMATCH && e.pagesize == RMP_PAGE_2M) {
            for (uint64_t p = 0; p < PAGES_PER_2M; ++p)
                pvalidate_4k(address + p * SIZE_4K, true);
        } else if (r.rc != 0) {
            pvalidate_failed();
        }
    }
}

} // namespace

extern "C" {

bool snp_active()
{
    return (sev_status & SEV_STATUS_SEV_SNP) != 0;
}

void msr_page_state_change(uint64_t address, unsigned op)
{
    const uint64_t answer = ghcb_msr_exchange(ghcb_msr_psc_req(address, op));
    if (ghcb_msr_info(answer) != GHCB_MSR_PSC_RESP || (answer >> 32) != 0)
        psc_failed();
    if (op == SNP_PAGE_PRIVATE)
        pvalidate_4k(address, true);
}

void make_page_private(uint64_t address)
{
    if (snp_active())
        msr_page_state_change(address, SNP_PAGE_PRIVATE);
}

void make_page_shared(uint64_t address)
{
    if (!snp_active())
        return;
    // Rescinded first: a page the guest still has validated must never be
    // handed to the hypervisor.
    pvalidate_4k(address, false);
    msr_page_state_change(address, SNP_PAGE_SHARED);
}

void snp_accept_range(uint64_t start, uint64_t end)
{
    if (!snp_active()) {
        // The UEFI road accepts the edges of its memory map before
        // detect_sev has run: the firmware's page tables are in force and no
        // GHCB version is negotiated, so the GHCB page cannot be set up.
        // The MSR protocol needs neither.
        for (uint64_t a = start; a < end; a += SIZE_4K)
            msr_page_state_change(a, SNP_PAGE_PRIVATE);
        return;
    }

    if (active_ghcb == nullptr && !setup_early_ghcb())
        psc_failed();
    ghcb* g = active_ghcb;

    snp_psc_desc desc;
    while (start < end) {
        build_psc_desc(&desc, &start, end);
        send_psc_desc(g, &desc);
        validate_psc_desc(&desc);
    }
}

uint64_t map_snp_boot_data(uint64_t top_table)
{
    const boot_params* bp = active_boot_params;
    // An SNP guest whose firmware handed no blob on has nothing to map; the
    // record at address 0 is not a blob.
    if (snp_active() && bp != nullptr && bp->cc_blob_address != 0) {
        const uint64_t blob_addr = bp->cc_blob_address;
        map_identity_range(blob_addr, blob_addr + sizeof(cc_blob_sev_info));
        const cc_blob_sev_info* blob = phys_ptr<const cc_blob_sev_info>(blob_addr);
        map_identity_range(blob->cpuid_phys, blob->cpuid_phys + blob->cpuid_len);
    }
    return verify_c_bit_mapping(top_table);
}

uint64_t snp_unsupported_features(uint64_t status)
{
    if (!(status & SEV_STATUS_SEV_SNP))
        return 0;
    return status & SNP_FEATURES_UNSUPPORTED;
}

void snp_reject_unsupported()
{
    const uint64_t unsupported = snp_unsupported_features(sev_status);
    if (unsupported == 0)
        return;

    if (negotiated_ghcb_version < 2)
        ghcb_msr_terminate(SEV_TERM_SET_GEN, GHCB_SNP_UNSUPPORTED);
    if (active_ghcb == nullptr && !setup_early_ghcb())
        ghcb_msr_terminate(SEV_TERM_SET_GEN, GHCB_SNP_UNSUPPORTED);

    // Through the page, so that the hypervisor learns which bits are in the
    // way. The request's version and usage words stay as they are.
    ghcb* g = active_ghcb;
    ghcb_clear(g);
    GHCB_SET(g, sw_exit_code, SVM_VMGEXIT_TERM_REQUEST);
    GHCB_SET(g, sw_exit_info_1, (static_cast<uint64_t>(GHCB_SNP_UNSUPPORTED) << 4) | SEV_TERM_SET_GEN);
    GHCB_SET(g, sw_exit_info_2, unsupported);
    cpu_write_msr(MSR_AMD64_SEV_ES_GHCB, reinterpret_cast<uint64_t>(g));
    coco_vmgexit();
    boot_halt("");
}

}
