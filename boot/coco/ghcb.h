// The guest side of the SEV-ES/SEV-SNP guest-hypervisor communication block:
// the MSR protocol (one request in the GHCB register, answered in place), the
// image's one shared GHCB page with its set-up, release and request funnel,
// and the termination request every guest-protocol failure ends in.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/coco/insn.h"
#include "boot/placement/pt_regs.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

constexpr uint32_t MSR_AMD64_SEV_ES_GHCB = 0xc0010130;
constexpr uint32_t MSR_AMD64_SEV = 0xc0010131;
constexpr uint32_t MSR_IA32_XSS = 0xda0;

// SEV status register bits.
constexpr uint64_t SEV_STATUS_SEV = 1ull << 0;
constexpr uint64_t SEV_STATUS_SEV_ES = 1ull << 1;
constexpr uint64_t SEV_STATUS_SEV_SNP = 1ull << 2;

// ---- MSR protocol -------------------------------------------------------------
constexpr uint64_t GHCB_MSR_INFO_MASK = 0xfff;
constexpr uint64_t GHCB_MSR_SEV_INFO_REQ = 0x002;
constexpr uint64_t GHCB_MSR_SEV_INFO_RESP = 0x001;
constexpr uint64_t GHCB_MSR_CPUID_REQ = 0x004;
constexpr uint64_t GHCB_MSR_CPUID_RESP = 0x005;
constexpr unsigned GHCB_MSR_CPUID_REG_SHIFT = 30;
constexpr uint64_t GHCB_MSR_REG_GPA_REQ = 0x012;
constexpr uint64_t GHCB_MSR_REG_GPA_RESP = 0x013;
constexpr uint64_t GHCB_MSR_PSC_REQ = 0x014;
constexpr uint64_t GHCB_MSR_PSC_RESP = 0x015;
constexpr uint64_t GHCB_MSR_HV_FT_REQ = 0x080;
constexpr uint64_t GHCB_MSR_HV_FT_RESP = 0x081;
constexpr uint64_t GHCB_MSR_TERM_REQ = 0x100;
constexpr unsigned GHCB_MSR_TERM_SET_SHIFT = 12;
constexpr unsigned GHCB_MSR_TERM_CODE_SHIFT = 16;
constexpr uint64_t GHCB_HV_FT_SNP = 1ull << 0;

constexpr uint16_t GHCB_PROTOCOL_MIN = 1;
constexpr uint16_t GHCB_PROTOCOL_MAX = 2;

constexpr uint64_t ghcb_msr_info(uint64_t v) { return v & GHCB_MSR_INFO_MASK; }
constexpr uint64_t ghcb_msr_cpuid_req(uint32_t fn, unsigned reg)
{
    return (static_cast<uint64_t>(fn) << 32) | (static_cast<uint64_t>(reg) << GHCB_MSR_CPUID_REG_SHIFT) |
           GHCB_MSR_CPUID_REQ;
}
constexpr uint16_t ghcb_msr_proto_max(uint64_t v) { return static_cast<uint16_t>(v >> 48); }
constexpr uint16_t ghcb_msr_proto_min(uint64_t v) { return static_cast<uint16_t>(v >> 32); }
constexpr uint64_t ghcb_msr_term_req(unsigned set, unsigned code)
{
    return GHCB_MSR_TERM_REQ | (static_cast<uint64_t>(set & 0xf) << GHCB_MSR_TERM_SET_SHIFT) |
           (static_cast<uint64_t>(code & 0xff) << GHCB_MSR_TERM_CODE_SHIFT);
}

// Termination reasons: (set, code).
constexpr unsigned SEV_TERM_SET_GEN = 0;
constexpr unsigned SEV_TERM_SET_GUEST = 1;
constexpr unsigned GHCB_SEV_ES_GEN_REQ = 0;
constexpr unsigned GHCB_SEV_ES_PROT_UNSUPPORTED = 1;
constexpr unsigned GHCB_SNP_UNSUPPORTED = 2;
constexpr unsigned GHCB_TERM_REGISTER = 0;
constexpr unsigned GHCB_TERM_PSC = 1;
constexpr unsigned GHCB_TERM_PVALIDATE = 2;
constexpr unsigned GHCB_TERM_NOT_VMPL0 = 3;
constexpr unsigned GHCB_TERM_CPUID = 4;
constexpr unsigned GHCB_TERM_CPUID_HV = 5;

// ---- the GHCB page --------------------------------------------------------------
// Exit codes the guest writes to sw_exit_code.
constexpr uint64_t SVM_EXIT_RDTSC = 0x6e;
constexpr uint64_t SVM_EXIT_CPUID = 0x72;
constexpr uint64_t SVM_EXIT_IOIO = 0x7b;
constexpr uint64_t SVM_EXIT_RDTSCP = 0x87;
constexpr uint64_t SVM_VMGEXIT_PSC = 0x80000010;
constexpr uint64_t SVM_VMGEXIT_TERM_REQUEST = 0x8000fffe;

constexpr size_t GHCB_PAGE_SIZE = 4096;
constexpr size_t GHCB_SHARED_BUF_SIZE = 2032;

struct __attribute__((packed, aligned(8))) ghcb_save_area {
    uint8_t _reserved0[0x1f8];
    uint64_t rax;                 // 0x1f8
    uint8_t _reserved1[0x308 - 0x200];
    uint64_t rcx;                 // 0x308
    uint64_t rdx;                 // 0x310
    uint64_t rbx;                 // 0x318
    uint8_t _reserved2[0x390 - 0x320];
    uint64_t sw_exit_code;        // 0x390
    uint64_t sw_exit_info_1;      // 0x398
    uint64_t sw_exit_info_2;      // 0x3a0
    uint64_t sw_scratch;          // 0x3a8
    uint8_t _reserved3[0x3e8 - 0x3b0];
    uint64_t xcr0;                // 0x3e8
    uint64_t valid_bitmap[2];     // 0x3f0
};

struct __attribute__((packed, aligned(4096))) ghcb {
    ghcb_save_area save;
    uint8_t _reserved_save[0x800 - sizeof(ghcb_save_area)];
    uint8_t shared_buffer[GHCB_SHARED_BUF_SIZE];  // 0x800
    uint8_t _reserved_1[10];
    uint16_t protocol_version;    // 0xffa
    uint32_t ghcb_usage;          // 0xffc
};
static_assert(offsetof(ghcb, save.rax) == 0x1f8);
static_assert(offsetof(ghcb, save.rcx) == 0x308);
static_assert(offsetof(ghcb, save.rdx) == 0x310);
static_assert(offsetof(ghcb, save.rbx) == 0x318);
static_assert(offsetof(ghcb, save.sw_exit_code) == 0x390);
static_assert(offsetof(ghcb, save.sw_exit_info_1) == 0x398);
static_assert(offsetof(ghcb, save.sw_exit_info_2) == 0x3a0);
static_assert(offsetof(ghcb, save.sw_scratch) == 0x3a8);
static_assert(offsetof(ghcb, save.xcr0) == 0x3e8);
static_assert(offsetof(ghcb, save.valid_bitmap) == 0x3f0);
static_assert(sizeof(ghcb_save_area) == 0x400);
static_assert(offsetof(ghcb, shared_buffer) == 0x800);
static_assert(offsetof(ghcb, protocol_version) == 0xffa);
static_assert(offsetof(ghcb, ghcb_usage) == 0xffc);
static_assert(sizeof(ghcb) == GHCB_PAGE_SIZE);

// Bit n of valid_bitmap marks the save-area quadword at offset 8 n.
constexpr unsigned ghcb_valid_bit(size_t offset) { return static_cast<unsigned>(offset / 8); }
#define GHCB_FIELD_BIT(field) ghcb_valid_bit(offsetof(ghcb_save_area, field))
static_assert(GHCB_FIELD_BIT(rax) == 63 && GHCB_FIELD_BIT(rcx) == 97 && GHCB_FIELD_BIT(rdx) == 98 &&
              GHCB_FIELD_BIT(rbx) == 99 && GHCB_FIELD_BIT(sw_exit_code) == 114 &&
              GHCB_FIELD_BIT(sw_exit_info_1) == 115 && GHCB_FIELD_BIT(sw_exit_info_2) == 116 &&
              GHCB_FIELD_BIT(sw_scratch) == 117 && GHCB_FIELD_BIT(xcr0) == 125);

inline bool ghcb_bit_valid(const ghcb* g, unsigned bit)
{
    return (g->save.valid_bitmap[bit / 64] >> (bit % 64)) & 1;
}
inline void ghcb_set_bit(ghcb* g, unsigned bit)
{
    g->save.valid_bitmap[bit / 64] |= 1ull << (bit % 64);
}
// Sets a save-area field and marks it valid.
#define GHCB_SET(g, field, value)                     \
    do {                                              \
        (g)->save.field = (value);                    \
        ghcb_set_bit((g), GHCB_FIELD_BIT(field));     \
    } while (0)
#define GHCB_VALID(g, field) ghcb_bit_valid((g), GHCB_FIELD_BIT(field))

// Exception the hypervisor asks the guest to take (sw_exit_info_2 when
// sw_exit_info_1 is 1): vector in bits 7:0, type in 10:8, error code valid
// in bit 11, valid in bit 31, error code in bits 63:32.
constexpr uint64_t SVM_EVTINJ_VEC_MASK = 0xff;
constexpr uint64_t SVM_EVTINJ_TYPE_MASK = 7ull << 8;
constexpr uint64_t SVM_EVTINJ_TYPE_EXEPT = 3ull << 8;
constexpr uint64_t SVM_EVTINJ_VALID_ERR = 1ull << 11;
constexpr uint64_t SVM_EVTINJ_VALID = 1ull << 31;
constexpr uint64_t X86_TRAP_UD = 6;
constexpr uint64_t X86_TRAP_GP = 13;

enum es_result : int {
    ES_OK = 0,
    ES_UNSUPPORTED = 1,
    ES_VMM_ERROR = 2,
    ES_DECODE_FAILED = 3,
    ES_EXCEPTION = 4,
    ES_RETRY = 5,
};

struct es_fault_info {
    uint64_t vector;
    uint64_t error_code;
    uint64_t cr2;
};

// One request's context: the interrupted registers, the decoded instruction
// and what the hypervisor asked the guest to raise.
struct es_em_ctxt {
    pt_regs* regs;
    struct insn insn;
    es_fault_info fi;
};
static_assert(sizeof(es_em_ctxt) == 144);

extern "C" {

extern ghcb early_ghcb_page;
extern ghcb* active_ghcb;
extern uint16_t negotiated_ghcb_version;
extern uint64_t sev_status;

// Sends termination request (set, code) and halts for ever.
[[noreturn]] void ghcb_msr_terminate(unsigned set, unsigned code);
bool setup_early_ghcb();
void teardown_early_ghcb();
bool is_early_ghcb_page(uint64_t address);
void ghcb_clear(ghcb* g);
es_result ghcb_request(ghcb* g, es_em_ctxt* ctxt, uint64_t exit_code, uint64_t exit_info_1,
                       uint64_t exit_info_2);
// One MSR-protocol exchange: writes `request` to the GHCB register, VMGEXIT,
// returns what the hypervisor left there.
uint64_t ghcb_msr_exchange(uint64_t request);

}

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
