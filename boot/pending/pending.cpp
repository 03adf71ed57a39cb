// Stand-ins for calls into subsystems 2-4 that do the least their callers
// need. Each one is weak and separate: a real definition linked into the image
// replaces it, and the change that lands the real routine deletes the
// stand-in here.
#include "boot/boot_params.h"
#include "boot/coco/sev.h"
#include "boot/coco/unaccepted.h"
#include "boot/extract/diag.h"
#include "boot/pending/pending.h"
#include "boot/placement/addrspace_deps.h"

#define PENDING __attribute__((weak))
// Written before the self-copy, so initialised data.
#define PENDING_DATA __attribute__((weak, section(".data")))

extern "C" {

// No SEV-SNP blob or CPUID table to map yet, but the new tables are still
// proven to map the image encrypted; no features to refuse.
PENDING uint64_t map_snp_boot_data(uint64_t top_table) { return verify_c_bit_mapping(top_table); }
PENDING void snp_reject_unsupported() {}
// Without encryption there is nothing to share or re-encrypt.
PENDING void make_page_shared(uint64_t) {}
PENDING void make_page_private(uint64_t) {}

// SEV-SNP page state has not landed: an SEV-SNP guest is known from the
// status bit, but its memory cannot be accepted yet, so the boot stops rather
// than hand over memory nobody accepted.
PENDING bool snp_active() { return (sev_status & 4) != 0; }
PENDING void snp_accept_range(uint64_t, uint64_t) { boot_halt(""); }

}

