// The test kernel's own search for the ACPI root pointer, so a harness can
// compare it with the acpi_rsdp_addr the boot image handed over: the first
// 16-byte-aligned "RSD PTR " with a valid 20-byte checksum (and 36-byte one
// for revision 2 and later) in the first KiB of the EBDA, then in
// [0xe0000, 0x100000). Reads low memory through the identity map the
// kernel inherited.
#include "tests/kernel/tk.h"

namespace {

const volatile uint8_t* low(uint64_t pa)
{
    const volatile uint8_t* p = reinterpret_cast<const volatile uint8_t*>(pa);
    asm("" : "+r"(p));
    return p;
}

bool valid_rsdp(uint64_t pa)
{
    static const char sig[8] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
    const volatile uint8_t* p = low(pa);
    for (int i = 0; i < 8; i++)
        if (p[i] != static_cast<uint8_t>(sig[i]))
            return false;
    uint8_t sum = 0;
    for (int i = 0; i < 20; i++)
        sum = static_cast<uint8_t>(sum + p[i]);
    if (sum)
        return false;
    if (p[15] >= 2) {
        for (int i = 20; i < 36; i++)
            sum = static_cast<uint8_t>(sum + p[i]);
        if (sum)
            return false;
    }
    return true;
}

uint64_t scan(uint64_t start, uint64_t len)
{
    for (uint64_t pa = start; pa < start + len; pa += 16)
        if (valid_rsdp(pa))
            return pa;
    return 0;
}

}  // namespace

extern "C" uint64_t tk_scan_rsdp()
{
    const volatile uint8_t* bda = low(0x40e);
    uint64_t ebda = static_cast<uint64_t>(bda[0] | (bda[1] << 8)) << 4;
    if (ebda > 0x400) {
        if (uint64_t hit = scan(ebda, 1024))
            return hit;
    }
    return scan(0xe0000, 0x20000);
}
