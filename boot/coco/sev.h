// SEV guest detection, the encryption bit, and CPUID answers for SEV-ES and
// SEV-SNP guests (the SNP CPUID table and the hypervisor protocols).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/coco/ghcb.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

constexpr uint32_t CPUID_EXT_MAX = 0x80000000;
constexpr uint32_t CPUID_AMD_MEM_ENCRYPT = 0x8000001f;
constexpr uint32_t CPUID_AMD_MEM_ENCRYPT_SEV = 1u << 1;   // EAX: SEV supported
constexpr uint32_t CPUID_AMD_CBIT_MASK = 0x3f;            // EBX 5:0: C-bit position

// The 32-bit interrupt table of entry_32bit: 32 gates, each a 32-bit
// interrupt gate (present, privilege 0) into the 32-bit code segment.
constexpr unsigned IDT32_GATE_COUNT = 32;
constexpr uint32_t IDT32_GATE_SELECTOR = 0x0008;
constexpr uint32_t IDT32_GATE_TYPE = 0x8e00;
constexpr unsigned CPUID_INSN_LEN = 2;
// Paging and protection on, nothing else: what the 32-bit proof loads.
constexpr uint32_t CR0_C_BIT_CHECK = 0x80000001;

constexpr int RMP_VMPL1_NO_PERMS = 1;  // RMPADJUST attributes: target VMPL 1, no permissions

// ---- confidential-computing blob and the SNP CPUID table ---------------------
constexpr uint32_t CC_BLOB_SEV_HDR_MAGIC = 0x45444d41;  // "AMDE"
constexpr uint32_t SNP_CPUID_COUNT_MAX = 64;
constexpr uint32_t SNP_CPUID_MIN_LEN = 4096;

// {067b1f5f-cf26-44c5-8554-93d777912d42} in its in-memory byte order.
constexpr uint8_t EFI_CC_BLOB_GUID[16] = {0x5f, 0x1f, 0x7b, 0x06, 0x26, 0xcf, 0xc5, 0x44,
                                          0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42};

struct __attribute__((packed)) cc_blob_sev_info {
    uint32_t magic;
    uint16_t version;
    uint16_t reserved;
    uint64_t secrets_phys;
    uint32_t secrets_len;
    uint32_t rsvd1;
    uint64_t cpuid_phys;
    uint32_t cpuid_len;
    uint32_t rsvd2;
};
static_assert(offsetof(cc_blob_sev_info, secrets_phys) == 8);
static_assert(offsetof(cc_blob_sev_info, secrets_len) == 16);
static_assert(offsetof(cc_blob_sev_info, cpuid_phys) == 24);
static_assert(offsetof(cc_blob_sev_info, cpuid_len) == 32);
static_assert(sizeof(cc_blob_sev_info) == 40);

struct __attribute__((packed)) snp_cpuid_fn {
    uint32_t eax_in;
    uint32_t ecx_in;
    uint64_t xcr0_in;
    uint64_t xss_in;
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
    uint64_t __reserved;
};
static_assert(offsetof(snp_cpuid_fn, xcr0_in) == 8);
static_assert(offsetof(snp_cpuid_fn, xss_in) == 16);
static_assert(offsetof(snp_cpuid_fn, eax) == 24);
static_assert(offsetof(snp_cpuid_fn, edx) == 36);
static_assert(sizeof(snp_cpuid_fn) == 48);

struct __attribute__((packed)) snp_cpuid_table {
    uint32_t count;
    uint32_t __reserved1;
    uint64_t __reserved2;
    snp_cpuid_fn fn[SNP_CPUID_COUNT_MAX];
};
static_assert(offsetof(snp_cpuid_table, fn) == 16);
static_assert(sizeof(snp_cpuid_table) == 3088);

struct cpuid_leaf {
    uint32_t fn;
    uint32_t subfn;
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};

constexpr int SEV_EINVAL = -22;
constexpr int SEV_EIO = -5;
constexpr int SEV_EOPNOTSUPP = -95;

// Fixed XSAVE area: the legacy region and the header.
constexpr uint32_t XSAVE_LEGACY_AND_HEADER = 0x240;
constexpr unsigned long X86_CR4_OSXSAVE = 1ul << 18;
constexpr unsigned long X86_CR4_PKE = 1ul << 22;
constexpr unsigned long X86_CR4_PGE = 1ul << 7;

extern "C" {

extern uint64_t sme_me_mask;
extern uint64_t phys_addr_mask;
extern uint64_t c_bit_probe;
extern snp_cpuid_table snp_cpuid_copy;
extern uint32_t cpuid_max_std, cpuid_max_hyp, cpuid_max_ext;

void detect_sev(boot_params* bp);
uint64_t read_sev_status();
uint64_t verify_c_bit_mapping(uint64_t top_table);
// The C-bit position (1..63), or 0 outside an active SEV guest. The same
// bytes run in 32-bit and 64-bit mode (boot/coco/c_bit_position.S).
uint32_t read_c_bit_position();

cc_blob_sev_info* locate_cc_blob(boot_params* bp);
void load_snp_cpuid_table(const cc_blob_sev_info* blob);
bool snp_cpuid_leaf_indexed(uint32_t fn);
int msr_proto_cpuid(cpuid_leaf* leaf);
int ghcb_proto_cpuid(ghcb* g, es_em_ctxt* ctxt, cpuid_leaf* leaf);
int snp_table_cpuid(ghcb* g, es_em_ctxt* ctxt, cpuid_leaf* leaf);

}

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
