// GHCB protocol: MSR-protocol exchanges, the termination request, and the
// image's single GHCB page (set-up, release, the request funnel).
#include "boot/coco/ghcb.h"

#include "boot/coco/coco_hw.h"
#include "boot/coco/inat.h"
#include "boot/cpu_ops.h"
#include "boot/extract/cpuflags.h"
#include "boot/extract/diag.h"
#include "boot/extract/string.h"
#include "boot/placement/ident_map.h"

extern "C" {

// Private until a request first needs it; only ever used after the self-copy
// or before it in the running image, never carried across, so bss is right.
alignas(GHCB_PAGE_SIZE) ghcb early_ghcb_page;
ghcb* active_ghcb;
// Chosen by detect_sev before the self-copy: initialised data.
__attribute__((section(".data"))) uint16_t negotiated_ghcb_version = 0;

uint64_t ghcb_msr_exchange(uint64_t request)
{
    cpu_write_msr(MSR_AMD64_SEV_ES_GHCB, request);
    coco_vmgexit();
    return cpu_read_msr(MSR_AMD64_SEV_ES_GHCB);
}

void ghcb_msr_terminate(unsigned set, unsigned code)
{
    cpu_write_msr(MSR_AMD64_SEV_ES_GHCB, ghcb_msr_term_req(set, code));
    coco_vmgexit();
    boot_halt("");
}

bool setup_early_ghcb()
{
    const uint64_t page = reinterpret_cast<uint64_t>(&early_ghcb_page);
    if (mark_page_decrypted(page) != 0)
        return false;

    memset(&early_ghcb_page, 0, sizeof early_ghcb_page);
    active_ghcb = &early_ghcb_page;

    // The #VC handler decodes instructions from here on.
    inat_fill_directories();

    if (sev_status & SEV_STATUS_SEV_SNP) {
        const uint64_t answer = ghcb_msr_exchange(page | GHCB_MSR_REG_GPA_REQ);
        if (ghcb_msr_info(answer) != GHCB_MSR_REG_GPA_RESP || (answer >> 12) != (page >> 12))
            ghcb_msr_terminate(SEV_TERM_SET_GUEST, GHCB_TERM_REGISTER);
    }
    return true;
}

void teardown_early_ghcb()
{
    if (active_ghcb == nullptr)
        return;
    // Once the page is private again the kernel proper draws its own
    // randomness for what follows; without RDRAND it would have none it can
    // trust from a hypervisor-visible source.
    if (!cpu_has_feature(CPU_FEATURE_RDRAND))
        boot_fatal("RDRAND instruction not supported - no trusted source of randomness available\n");

    const uint64_t page = reinterpret_cast<uint64_t>(&early_ghcb_page);
    if (mark_page_encrypted(page) != 0)
        boot_fatal("Can't map GHCB page encrypted");
    if (mark_page_not_present(page) != 0)
        boot_fatal("Can't unmap GHCB page");
}

bool is_early_ghcb_page(uint64_t address)
{
    return (address & ~(GHCB_PAGE_SIZE - 1)) == reinterpret_cast<uint64_t>(&early_ghcb_page);
}

void ghcb_clear(ghcb* g)
{
    g->save.sw_exit_code = 0;
    g->save.valid_bitmap[0] = 0;
    g->save.valid_bitmap[1] = 0;
}

es_result ghcb_request(ghcb* g, es_em_ctxt* ctxt, uint64_t exit_code, uint64_t exit_info_1,
                       uint64_t exit_info_2)
{
    g->protocol_version = negotiated_ghcb_version;
    g->ghcb_usage = 0;
    GHCB_SET(g, sw_exit_code, exit_code);
    GHCB_SET(g, sw_exit_info_1, exit_info_1);
    GHCB_SET(g, sw_exit_info_2, exit_info_2);

    cpu_write_msr(MSR_AMD64_SEV_ES_GHCB, reinterpret_cast<uint64_t>(g));
    coco_vmgexit();

    // The page is shared with the hypervisor: read each answer once.
    const uint64_t info1 = *static_cast<volatile uint64_t*>(&g->save.sw_exit_info_1);
    const uint32_t r = static_cast<uint32_t>(info1);
    if (r == 0)
        return ES_OK;
    if (r != 1)
        return ES_VMM_ERROR;

    const uint64_t info2 = *static_cast<volatile uint64_t*>(&g->save.sw_exit_info_2);
    const uint64_t vector = info2 & SVM_EVTINJ_VEC_MASK;
    if (!(info2 & SVM_EVTINJ_VALID) || (vector != X86_TRAP_UD && vector != X86_TRAP_GP) ||
        (info2 & SVM_EVTINJ_TYPE_MASK) != SVM_EVTINJ_TYPE_EXEPT)
        return ES_VMM_ERROR;

    ctxt->fi.vector = vector;
    if (info2 & SVM_EVTINJ_VALID_ERR)
        ctxt->fi.error_code = info2 >> 32;
    return ES_EXCEPTION;
}

}
