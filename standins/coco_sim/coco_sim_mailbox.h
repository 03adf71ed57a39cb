// The page through which the confidential-guest simulation of the image's
// test flavour is set up and reports: the test loader fills in the platform
// to simulate, the simulation (coco_sim.cpp) keeps its registers and its
// records there, and the test kernel reports them. It sits at a fixed
// low-memory address, clear of everything the loader and the image place,
// so it outlives the image's self-copy and is still mapped for the kernel.
// The same layout is read by 32-bit (loader) and 64-bit code.
#pragma once

#include <stdint.h>

constexpr uint32_t COCO_SIM_MAILBOX_ADDR = 0x38000;
constexpr uint32_t COCO_SIM_MAILBOX_SIZE = 0x2000;
constexpr uint64_t COCO_SIM_MAGIC = 0x4d49532d4f434f43ull;  // "COCO-SIM"

enum coco_sim_mode : uint32_t {
    COCO_SIM_NONE = 0,
    COCO_SIM_SEV_ES = 1,
    COCO_SIM_SEV_SNP = 2,
    COCO_SIM_TDX = 3,
};

// The encryption bit the simulated processor reports: a page-table bit the
// processor ignores (bits 52-58 are free for software), so the image's
// tables with the bit set still map what they name under an emulator that
// knows no encryption.
constexpr uint32_t COCO_SIM_C_BIT = 52;
// What the simulated processor's leaf 0x8000001F reports in EAX: memory
// encryption, SEV and SEV-ES, and for an SEV-SNP guest SEV-SNP.
constexpr uint32_t COCO_SIM_MEM_ENCRYPT_ES = (1u << 0) | (1u << 1) | (1u << 3);
constexpr uint32_t COCO_SIM_MEM_ENCRYPT_SNP = COCO_SIM_MEM_ENCRYPT_ES | (1u << 4);

constexpr unsigned COCO_SIM_MAX_RUNS = 48;

struct coco_sim_run {
    uint64_t start;
    uint64_t end;
};

// No padding anywhere, so 32-bit and 64-bit code agree on every offset.
struct coco_sim_mailbox {
    uint64_t magic;
    uint32_t mode;          // coco_sim_mode
    uint16_t ghcb_min;      // protocol versions the hypervisor offers
    uint16_t ghcb_max;
    // Simulated registers.
    uint64_t ghcb_msr;
    uint64_t sev_status;    // status bits beyond SEV, SEV-ES and SEV-SNP
    // Records.
    uint32_t banner_done;
    uint32_t vc_cpuid;      // #VC raised for CPUID
    uint32_t vc_io;         // #VC raised for port I/O
    uint32_t msr_exits;     // MSR-protocol requests
    uint32_t page_exits;    // GHCB-page requests
    uint32_t ghcb_registered;
    uint64_t ghcb_gpa;      // the page registered (SNP) or last used
    uint32_t psc_shared;    // 4 KiB pages made shared
    uint32_t psc_requests;  // page-state change requests through the GHCB page
    uint32_t pvalidates;
    uint32_t tdcall_io;     // I/O hypercalls
    uint32_t tdcall_accept; // acceptance calls
    uint32_t faults;        // requests the hypervisor or module refused
    uint32_t terminated;    // 1 once the guest asked to be terminated
    uint32_t term_set;
    uint32_t term_code;
    uint32_t nr_private;    // runs below
    uint32_t nr_validated;
    uint32_t overflow;      // more runs than fit
    // Memory made private (page-state change) or accepted (TDX).
    coco_sim_run private_runs[COCO_SIM_MAX_RUNS];
    // Memory validated (PVALIDATE).
    coco_sim_run validated_runs[COCO_SIM_MAX_RUNS];
    // The shared GHCB page in use (SEV-SNP: registered or last used), 0 once
    // the guest gave it back through the MSR protocol.
    uint64_t ghcb_live;
};
static_assert(sizeof(coco_sim_run) == 16);
static_assert(__builtin_offsetof(coco_sim_mailbox, ghcb_gpa) == 56);
static_assert(__builtin_offsetof(coco_sim_mailbox, private_runs) == 112);
static_assert(sizeof(coco_sim_mailbox) == 112 + 2 * 16 * COCO_SIM_MAX_RUNS + 8);
static_assert(sizeof(coco_sim_mailbox) <= COCO_SIM_MAILBOX_SIZE);
