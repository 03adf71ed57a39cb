// What the boot address-space code uses from its neighbours: the early
// console and the fatal stop, the command-line flag scanner, the SEV-SNP page
// state and the #VC handlers (their own headers), and the confidential-guest
// globals. Gathered in one place so the host tests
// can stand in for all of them together.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/coco/snp.h"
#include "boot/coco/vc.h"
#include "boot/extract/canonical.h"
#include "boot/extract/cmdline.h"
#include "boot/extract/console.h"
#include "boot/extract/diag.h"
#include "boot/placement/pt_regs.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

extern "C" {

// Confidential-guest state: the SEV status register bits, the encryption
// (C-bit) mask of page-table entries, and the address bits an entry may hold.
extern uint64_t sev_status;
extern uint64_t sme_me_mask;
extern uint64_t phys_addr_mask;

bool is_early_ghcb_page(uint64_t address);
void teardown_early_ghcb();

}

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
