// SEV-SNP page state: making single pages private or shared, accepting
// ranges of memory (page-state change plus validation), mapping the
// confidential-computing blob and its CPUID table into the boot tables, and
// refusing SNP features this image cannot run with.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/coco/ghcb.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

constexpr unsigned SNP_PAGE_PRIVATE = 1;
constexpr unsigned SNP_PAGE_SHARED = 2;

// PVALIDATE results: the page is not the guest's (or misaligned), or the
// hypervisor backs it in 4 KiB pieces.
constexpr int PVALIDATE_FAIL_INPUT = 1;
constexpr int PVALIDATE_FAIL_SIZEMISMATCH = 6;

// Status-register bits this image runs with: SEV, SEV-ES, SEV-SNP and bits
// 7, 8, 9, 14, 17. Every other bit is a feature it does not support.
constexpr uint64_t SNP_FEATURES_SUPPORTED = 0x24387;
constexpr uint64_t SNP_FEATURES_UNSUPPORTED = ~SNP_FEATURES_SUPPORTED;
static_assert(SNP_FEATURES_UNSUPPORTED == 0xfffffffffffdbc78ull);

// Page-state change descriptor shared with the hypervisor (GHCB page
// request): a header and up to 64 entries of one 64-bit word each.
constexpr unsigned VMGEXIT_PSC_MAX_ENTRY = 64;

struct psc_hdr {
    uint16_t cur_entry;
    uint16_t end_entry;  // index of the last entry in use
    uint32_t reserved;
};

struct psc_entry {
    uint64_t cur_page : 12;
    uint64_t gfn : 40;
    uint64_t operation : 4;
    uint64_t pagesize : 1;
    uint64_t reserved : 7;
};
static_assert(sizeof(psc_entry) == 8);

struct snp_psc_desc {
    psc_hdr hdr;
    psc_entry entries[VMGEXIT_PSC_MAX_ENTRY];
};
static_assert(offsetof(snp_psc_desc, entries) == 8);
static_assert(sizeof(snp_psc_desc) == 520);

constexpr uint64_t GHCB_MSR_PSC_GFN_MASK = ((1ull << 40) - 1) << 12;
constexpr unsigned GHCB_MSR_PSC_OP_SHIFT = 52;
constexpr uint64_t ghcb_msr_psc_req(uint64_t address, unsigned op)
{
    return (address & GHCB_MSR_PSC_GFN_MASK) | (static_cast<uint64_t>(op & 0xf) << GHCB_MSR_PSC_OP_SHIFT) |
           GHCB_MSR_PSC_REQ;
}

extern "C" {
bool snp_active();
void msr_page_state_change(uint64_t address, unsigned op);
void make_page_private(uint64_t address);
void make_page_shared(uint64_t address);
void snp_accept_range(uint64_t start, uint64_t end);
uint64_t map_snp_boot_data(uint64_t top_table);
uint64_t snp_unsupported_features(uint64_t status);
void snp_reject_unsupported();
}

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
