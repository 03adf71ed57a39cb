// SEV guest detection and the proof that new page tables map the image
// encrypted.
#include "boot/coco/coco_hw.h"
#include "boot/coco/sev.h"
#include "boot/cpu_ops.h"
#include "boot/extract/diag.h"

// Everything here is written before the image copies itself (detect_sev runs
// on the 64-bit entry ahead of the copy, whose bss is cleared), so it all
// lives in initialised data; the image link checks this.
#define SEV_DATA __attribute__((section(".data")))

extern "C" {

SEV_DATA uint64_t sev_status = 0;
SEV_DATA uint64_t sme_me_mask = 0;
SEV_DATA uint64_t phys_addr_mask = 0x000fffffffffffffull;
SEV_DATA uint64_t c_bit_probe = 0;

}

namespace {

// The two CPUID checks: an extended leaf 0x8000001F that reports SEV. EBX of
// that leaf goes to *ebx.
bool cpuid_reports_sev(uint32_t* ebx)
{
    cpuid_regs r;
    cpu_cpuid(CPUID_EXT_MAX, 0, &r);
    if (r.eax < CPUID_AMD_MEM_ENCRYPT)
        return false;
    cpu_cpuid(CPUID_AMD_MEM_ENCRYPT, 0, &r);
    if (!(r.eax & CPUID_AMD_MEM_ENCRYPT_SEV))
        return false;
    *ebx = r.ebx;
    return true;
}

void negotiate_ghcb_version()
{
    const uint64_t answer = ghcb_msr_exchange(GHCB_MSR_SEV_INFO_REQ);
    if (ghcb_msr_info(answer) != GHCB_MSR_SEV_INFO_RESP || ghcb_msr_proto_max(answer) < GHCB_PROTOCOL_MIN ||
        ghcb_msr_proto_min(answer) > GHCB_PROTOCOL_MAX)
        ghcb_msr_terminate(SEV_TERM_SET_GEN, GHCB_SEV_ES_PROT_UNSUPPORTED);
    const uint16_t max = ghcb_msr_proto_max(answer);
    negotiated_ghcb_version = max < GHCB_PROTOCOL_MAX ? max : GHCB_PROTOCOL_MAX;
}

uint64_t hypervisor_features()
{
    if (negotiated_ghcb_version < 2)
        return 0;
    const uint64_t answer = ghcb_msr_exchange(GHCB_MSR_HV_FT_REQ);
    if (ghcb_msr_info(answer) != GHCB_MSR_HV_FT_RESP)
        return 0;
    return answer >> 12;
}

void check_snp_guest()
{
    if (!(hypervisor_features() & GHCB_HV_FT_SNP))
        ghcb_msr_terminate(SEV_TERM_SET_GEN, GHCB_SNP_UNSUPPORTED);
    // Lowering the permissions of a page for VMPL 1 is allowed only from
    // VMPL 0: the test that the guest runs at the most privileged level.
    if (coco_rmpadjust(reinterpret_cast<uint64_t>(&early_ghcb_page), RMP_PAGE_4K, RMP_VMPL1_NO_PERMS) != 0)
        ghcb_msr_terminate(SEV_TERM_SET_GUEST, GHCB_TERM_NOT_VMPL0);
}

} // namespace

extern "C" void detect_sev(boot_params* bp)
{
    // A boot loader's stale value must not reach the kernel proper.
    if (bp != nullptr)
        bp->cc_blob_address = 0;

    uint32_t ebx;
    if (!cpuid_reports_sev(&ebx))
        return;

    bool blob_found = false;
    if (bp != nullptr) {
        cc_blob_sev_info* blob = locate_cc_blob(bp);
        if (blob != nullptr) {
            load_snp_cpuid_table(blob);
            bp->cc_blob_address = static_cast<uint32_t>(reinterpret_cast<uint64_t>(blob));
            blob_found = true;
        }
    }

    // Asked again: with a table loaded, the answers now come from it.
    if (!cpuid_reports_sev(&ebx)) {
        if (blob_found)
            boot_fatal("SEV-SNP support indicated by CC blob, but not CPUID.");
        return;
    }

    sev_status = cpu_read_msr(MSR_AMD64_SEV);
    if (!(sev_status & SEV_STATUS_SEV))
        return;

    if (sev_status & SEV_STATUS_SEV_ES)
        negotiate_ghcb_version();
    if (sev_status & SEV_STATUS_SEV_SNP)
        check_snp_guest();

    if (blob_found && !(sev_status & SEV_STATUS_SEV_SNP))
        boot_fatal("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");

    sme_me_mask = 1ull << (ebx & CPUID_AMD_CBIT_MASK);
}

extern "C" uint64_t read_sev_status()
{
    uint32_t ebx;
    if (!cpuid_reports_sev(&ebx))
        return 0;
    return cpu_read_msr(MSR_AMD64_SEV);
}

extern "C" uint64_t verify_c_bit_mapping(uint64_t top_table)
{
    if (sme_me_mask == 0 || sev_status == 0)
        return top_table;

    const unsigned long cr4 = cpu_read_cr4();
    cpu_write_cr4(cr4 & ~X86_CR4_PGE);  // no global translation survives the switch

    uint64_t probe;
    while (!coco_rdrand64(&probe)) {
    }
    volatile uint64_t* word = &c_bit_probe;
    *word = probe;

    const unsigned long old_cr3 = cpu_read_cr3();
    cpu_write_cr3(top_table);
    const bool same = *word == probe;
    cpu_write_cr3(old_cr3);
    cpu_write_cr4(cr4);

    if (!same) {
        // The new tables map the image without the encryption bit (or map
        // something else there): nothing on them can be trusted, not even a
        // stack to report on.
        coco_park(0ull - 4096);
    }
    return top_table;
}
