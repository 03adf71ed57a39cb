// Stand-ins for calls into subsystems 2-4 that do the least their callers
// need. Each one is weak and separate: a real definition linked into the image
// replaces it, and the change that lands the real routine deletes the
// stand-in here.
#include "boot/boot_params.h"
#include "boot/coco/unaccepted.h"
#include "boot/extract/diag.h"
#include "boot/pending/pending.h"
#include "boot/placement/addrspace_deps.h"

#define PENDING __attribute__((weak))
// Written before the self-copy, so initialised data.
#define PENDING_DATA __attribute__((weak, section(".data")))

extern "C" {

PENDING_DATA uint64_t sev_status = 0;

// Confidential-guest globals the address-space code reads: no encryption bit,
// every address bit usable.
PENDING_DATA uint64_t sme_me_mask = 0;
PENDING_DATA uint64_t phys_addr_mask = 0x000fffffffffffffull;

// No GHCB exists, so nothing to release or recognise.
PENDING bool is_early_ghcb_page(uint64_t) { return false; }
PENDING void teardown_early_ghcb() {}
// No SEV-SNP blob or CPUID table to map; no features to refuse.
PENDING uint64_t map_snp_boot_data(uint64_t top_table) { return top_table; }
PENDING void snp_reject_unsupported() {}
// Without encryption there is nothing to share or re-encrypt.
PENDING void make_page_shared(uint64_t) {}
PENDING void make_page_private(uint64_t) {}
// A #VC cannot arrive outside an SEV-ES guest; should one come, stop.
PENDING void vc_handle_early(pt_regs*, uint64_t) { boot_halt(""); }
PENDING void vc_handle_ghcb(pt_regs*, uint64_t) { boot_halt(""); }

// Not an SEV guest as far as this build knows.
PENDING void detect_sev(boot_params*) {}

// SEV-SNP page state has not landed: an SEV-SNP guest is known from the
// status bit, but its memory cannot be accepted yet, so the boot stops rather
// than hand over memory nobody accepted.
PENDING bool snp_active() { return (sev_status & 4) != 0; }
PENDING void snp_accept_range(uint64_t, uint64_t) { boot_halt(""); }
// Not an SEV guest as far as this build knows.
PENDING uint64_t read_sev_status() { return 0; }

}

