// The boot page-fault handler: maps the 2 MiB around an absent address, or
// reports the fault and stops the boot.

#include "boot/placement/addrspace_deps.h"
#include "boot/placement/addrspace_hw.h"
#include "boot/placement/ident_map.h"

namespace {

// Faults the handler must not cure by mapping: the page was present, the
// access came from user mode, or an entry had reserved bits set.
constexpr uint64_t PF_NOT_MAPPABLE = X86_PF_PROT | X86_PF_USER | X86_PF_RSVD;

// Whether a mapping added now would take effect: boot_top_table must be the
// table the processor walks. Before set-up it is still 0 (a walk would start
// at physical 0), and on the 64-bit road set-up fills a fresh table that is
// loaded only at its end; a fault in either window would repeat for ever.
bool boot_tables_in_force()
{
    return boot_top_table != 0 &&
           (cpu_read_cr3() & phys_addr_mask & ~PAGE_LOW_BITS) == boot_top_table;
}

} // namespace

extern "C" void report_fatal_exception(const char* message, uint64_t error_code, uint64_t address,
                                       uint64_t ip)
{
    console_write(message);
    console_write("\nError Code: ");
    console_write_hex64(error_code);
    console_write("\nCR2: 0x");
    console_write_hex64(address);
    console_write("\nRIP relative to _head: 0x");
    console_write_hex64(ip - as_hw::image_head());
    console_write("\n");
    boot_fatal("Stopping.\n");
}

extern "C" void handle_boot_page_fault(pt_regs* regs, uint64_t error_code)
{
    const uint64_t address = cpu_read_cr2();
    const bool on_ghcb = is_early_ghcb_page(address);

    if (error_code & PF_NOT_MAPPABLE)
        report_fatal_exception("Unexpected page-fault:", error_code, address, regs->ip);
    if (on_ghcb)
        report_fatal_exception("Page-fault on GHCB page:", error_code, address, regs->ip);
    if (!boot_tables_in_force())
        report_fatal_exception("Unexpected page-fault:", error_code, address, regs->ip);

    const uint64_t start = address & ~(SIZE_2M - 1);
    map_identity_range(start, start + SIZE_2M);
}
