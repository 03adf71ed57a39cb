// Identity-mapped boot page tables: building them, on-demand mapping from the
// page-fault handler, and per-page attribute changes for the
// confidential-guest code. Every mapping is an identity (virtual = physical).
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/placement/pt_regs.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

// Page-table entry bits used by the boot tables.
constexpr uint64_t PTE_PRESENT = 1ull << 0;
constexpr uint64_t PTE_WRITABLE = 1ull << 1;
constexpr uint64_t PTE_USER = 1ull << 2;
constexpr uint64_t PTE_ACCESSED = 1ull << 5;
constexpr uint64_t PTE_DIRTY = 1ull << 6;
constexpr uint64_t PTE_LEAF = 1ull << 7;   // 2 MiB or 1 GiB page at that level
constexpr uint64_t PTE_GLOBAL = 1ull << 8;
constexpr uint64_t PAGE_LOW_BITS = 0xfff;

constexpr uint64_t BOOT_LEAF_FLAGS = 0x1e3;  // present, writable, accessed, dirty, leaf, global
constexpr uint64_t BOOT_TABLE_FLAGS = 0x63;  // present, writable, accessed, dirty

constexpr uint64_t SIZE_4K = 0x1000;
constexpr uint64_t SIZE_2M = 0x200000;
constexpr uint64_t SIZE_1G = 0x40000000;
constexpr uint64_t SIZE_512G = 1ull << 39;

// Page-fault error-code bits.
constexpr uint64_t X86_PF_PROT = 1u << 0;
constexpr uint64_t X86_PF_WRITE = 1u << 1;
constexpr uint64_t X86_PF_USER = 1u << 2;
constexpr uint64_t X86_PF_RSVD = 1u << 3;
constexpr uint64_t X86_PF_INSTR = 1u << 4;

// Table pages handed out by the pool, and where the pool sits inside the
// page-table area: the startup tables of the 32-bit entry take its first six
// pages, the paging-depth switch its last one.
constexpr uint64_t STARTUP_TABLES_SIZE = 6 * SIZE_4K;
constexpr uint64_t TABLE_POOL_SPAN = 128 * 1024;

constexpr int ERR_NO_MEMORY = -12;

extern "C" {

struct x86_mapping_info {
    void* (*alloc_pgt_page)(void* context);
    void* context;
    uint64_t page_flag;
    uint64_t offset;
    bool direct_gbpages;
    uint64_t kernpg_flag;
};

struct table_page_pool_rec {
    uint64_t base;
    uint64_t size;
    uint64_t used;
};

extern x86_mapping_info boot_mapping_info;
extern table_page_pool_rec table_page_pool;
extern uint64_t boot_top_table;

void setup_boot_identity_map(boot_params* bp);
void map_identity_range(uint64_t start, uint64_t end);
int kernel_ident_mapping_init(x86_mapping_info* info, uint64_t* top, uint64_t pstart, uint64_t pend);
void* take_table_page(void* context);
void handle_boot_page_fault(pt_regs* regs, uint64_t error_code);
[[noreturn]] void report_fatal_exception(const char* message, uint64_t error_code, uint64_t address,
                                         uint64_t ip);
int change_page_bits(uint64_t address, uint64_t set, uint64_t clear);
int mark_page_decrypted(uint64_t address);
int mark_page_encrypted(uint64_t address);
int mark_page_not_present(uint64_t address);

}

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
