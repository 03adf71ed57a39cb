// The paging-depth switch before the jump (see paging_switch.h).
#include "boot/efistub/paging_switch.h"

#include "boot/cpu_ops.h"
#include "boot/efistub/fwcall.h"
#include "boot/efistub/globals.h"
#include "boot/efistub/mem_protect.h"
#include "boot/efistub/memory.h"
#include "boot/efistub/settings.h"
#include "boot/extract/string.h"
#include "boot/placement/addrspace_deps.h"
#include "boot/placement/paging.h"

uint8_t* paging_switch_page;

namespace {

constexpr uint64_t PAGE_SIZE = 4096;
constexpr uint64_t PAGE_FLAGS_MASK = PAGE_SIZE - 1;
constexpr uint64_t SWITCH_BLOCK_SIZE = 2 * PAGE_SIZE;
constexpr uint64_t BELOW_4GIB = 0xffffffffull;
constexpr uint8_t NOP = 0x90;
constexpr unsigned TABLE_ENTRIES = 512;

const uint64_t switch_gdt[3] = {0, SWITCH_GDT_CODE32, SWITCH_GDT_CODE64};

bool cpu_has_la57()
{
    cpuid_regs regs;
    cpu_cpuid(0, 0, &regs);
    if (regs.eax < 7)
        return false;
    cpu_cpuid(7, 0, &regs);
    return (regs.ecx & CPUID_7_ECX_LA57) != 0;
}

// The address a table pointer (CR3, or a table entry) names: its
// physical-address bits without the encryption bit. The flag bits (PCID and
// caching in CR3, no-execute and the rest in an entry) are no part of it.
uint64_t table_address(uint64_t value)
{
    return value & phys_addr_mask & ~sme_me_mask & ~PAGE_FLAGS_MASK;
}

} // namespace

efi_status_t efi_setup_5level_paging()
{
    // Mixed mode keeps the depth of the identity tables it runs on.
    if (!firmware_native_64 || !cpu_has_la57())
        return EFI_SUCCESS;

    uint64_t block = 0;
    efi_status_t status = allocate_pages_below(SWITCH_BLOCK_SIZE, &block, BELOW_4GIB);
    if (status != EFI_SUCCESS)
        return status;

    uint8_t* code = static_cast<uint8_t*>(efi_pointer(block));
    boot_memcpy(code, paging_mode_trampoline, TRAMPOLINE_CODE_SIZE);
    paging_switch_page = code;
    boot_memset(code + TRAMPOLINE_CODE_SIZE, NOP, PAGE_SIZE - TRAMPOLINE_CODE_SIZE);

    // The blob names the far jump's operand, which must hold the copy's own
    // address.
    uint16_t operand_offset;
    boot_memcpy(&operand_offset, paging_mode_trampoline + TRAMPOLINE_CODE_SIZE,
                sizeof(operand_offset));
    uint32_t operand;
    boot_memcpy(&operand, code + operand_offset, sizeof(operand));
    operand += (uint32_t)block;
    boot_memcpy(code + operand_offset, &operand, sizeof(operand));

    // Firmware may hand out no-execute pages; a refusal here shows only if
    // the switch is ever run.
    make_range_executable(block, PAGE_SIZE);
    return EFI_SUCCESS;
}

void efi_switch_paging_depth()
{
    cpu_disable_interrupts();

    bool have = (cpu_read_cr4() & CR4_LA57) != 0;
    bool want = !stub_no5lvl;
    if (want == have || !paging_switch_page)
        return;

    uint64_t* table = reinterpret_cast<uint64_t*>(paging_switch_page + PAGE_SIZE);
    uint64_t cr3 = cpu_read_cr3();
    uint64_t root;
    if (!have) {
        // The old 4-level hierarchy becomes the first 256 TiB of the new one.
        // The entry keeps the encryption bit (the old table is read through
        // it) but none of CR3's PCID or caching bits.
        boot_memset(table, 0, PAGE_SIZE);
        table[0] = (cr3 & phys_addr_mask & ~PAGE_FLAGS_MASK) | NEW_TOP_FLAGS;
        root = (uint64_t)(uintptr_t)table;
    } else {
        const uint64_t* top = static_cast<const uint64_t*>(efi_pointer(table_address(cr3)));
        root = table_address(top[0]);
        // The trampoline loads CR3 while running 32-bit code.
        if (root > BELOW_4GIB) {
            boot_memcpy(table, efi_pointer(root), TABLE_ENTRIES * sizeof(uint64_t));
            root = (uint64_t)(uintptr_t)table;
        }
    }

    desc_ptr gdtr = {SWITCH_GDT_LIMIT, (unsigned long)(uintptr_t)switch_gdt};
    cpu_load_gdt(&gdtr);
    cpu_call_paging_trampoline((uint64_t)(uintptr_t)paging_switch_page, root);
}
