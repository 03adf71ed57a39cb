// Intel TDX guest: detection, hypercall port I/O and page acceptance.
#include "boot/coco/tdx.h"

#include "boot/extract/console.h"
#include "boot/extract/cpuflags.h"
#include "boot/extract/diag.h"
#include "boot/extract/string.h"

// Without the guard a TDCALL failing for good would enter the stop from its
// own message output for ever. Only used after the self-copy: bss is fine.
uint8_t tdx_call_fatal_entered;

extern "C" bool tdx_cpuid_says_tdx()
{
    uint32_t eax;
    uint32_t name[3];  // EBX, EDX, ECX: the order the name is spelt in
    // The output pointers go in EAX, EBX, ECX, EDX order, so ECX lands in name[2] and EDX in
    // name[1], leaving the twelve bytes contiguous for memcmp.
    cpuid_subleaf(TDX_CPUID_LEAF, 0, &eax, &name[0], &name[2], &name[1]);
    return memcmp(name, TDX_IDENT, TDX_IDENT_LEN) == 0;
}

extern "C" void detect_tdx()
{
    if (!tdx_cpuid_says_tdx())
        return;
    port_io_ops.in8 = tdx_in8;
    port_io_ops.out8 = tdx_out8;
    port_io_ops.out16 = tdx_out16;
}

extern "C" void tdx_call_fatal()
{
    if (tdx_call_fatal_entered)
        boot_halt("");
    tdx_call_fatal_entered = 1;
    boot_fatal(TDX_CALL_FATAL_MSG);
}

extern "C" uint64_t tdvmcall(tdx_module_args* args)
{
    // Overwrites the caller's rcx. A nonzero TDCALL status never returns from here, while the
    // hypervisor's own refusal comes back in r10 for the caller to judge.
    args->rcx = TDVMCALL_EXPOSE_REGS_MASK;
    if (tdcall_full(TDG_VP_VMCALL, args) != 0)
        tdx_call_fatal();
    return args->r10;
}

namespace {

uint64_t io_hypercall(uint64_t size, uint64_t direction, uint16_t port, uint64_t value,
                      uint64_t* read_value)
{
    tdx_module_args args = {};
    args.r10 = TDVMCALL_STANDARD;
    args.r11 = TDVMCALL_EXIT_IO;
    args.r12 = size;
    args.r13 = direction;
    args.r14 = port;
    args.r15 = value;
    uint64_t status = tdvmcall(&args);
    // Copied even when the status is nonzero, so the caller must check the status before using the
    // value.
    if (read_value)
        *read_value = args.r11;
    return status;
}

} // namespace

extern "C" uint8_t tdx_in8(uint16_t port)
{
    uint64_t value = 0;
    if (io_hypercall(1, TDVMCALL_IO_IN, port, 0, &value) != 0)
        return 0xff;
    return (uint8_t)value;
}

extern "C" void tdx_out8(uint8_t value, uint16_t port)
{
    io_hypercall(1, TDVMCALL_IO_OUT, port, value, nullptr);
}

extern "C" void tdx_out16(uint16_t value, uint16_t port)
{
    io_hypercall(2, TDVMCALL_IO_OUT, port, value, nullptr);
}

extern "C" uint64_t tdx_accept_chunk(uint64_t start, uint64_t length, int level)
{
    // Level 2 gives 0x1000 << 9 = 2 MiB, level 3 gives 0x1000 << 18 = 1 GiB.
    uint64_t size = TDX_PAGE_4K << (TDX_LEVEL_SHIFT * (unsigned)(level - 1));
    if ((start & (size - 1)) != 0 || length < size)
        return 0;
    tdx_module_args args = {};
    // The alignment check left the low bits of start clear, so the level fits there: 2 MiB at
    // 0x40000000 gives 0x40000001.
    args.rcx = start | (uint64_t)(level - 1);
    if (tdcall_in(TDG_MEM_PAGE_ACCEPT, &args) != 0)
        return 0;
    return size;
}

extern "C" bool tdx_accept_range(uint64_t start, uint64_t end)
{
    // From 0x1ff000 to 0x401000 this takes 4 KiB, then 2 MiB at 0x200000, then 4 KiB at 0x400000.
    while (start < end) {
        uint64_t left = end - start;
        uint64_t done = tdx_accept_chunk(start, left, TDX_LEVEL_1G);
        if (!done)
            done = tdx_accept_chunk(start, left, TDX_LEVEL_2M);
        if (!done)
            done = tdx_accept_chunk(start, left, TDX_LEVEL_4K);
        // Also reached when under 4 KiB remains or start is not 4 KiB aligned; chunks accepted
        // earlier stay accepted.
        if (!done)
            return false;
        start += done;
    }
    return true;
}
