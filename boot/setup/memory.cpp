// Memory detection: the E820 map, the E801 size and the old 88h size.
#include "boot/setup/setup.h"

namespace {

constexpr uint32_t SMAP = 0x534d4150; // "SMAP"

void detect_e820(void)
{
    int count = 0;
    boot_e820_entry* buf = &RMS.e820_buf;
    boot_e820_entry* desc = RMS.bp.e820_table;
    rm_bios_regs ireg, oreg;

    rm_bios_regs_init(&ireg);
    ireg.ax = 0xe820;
    ireg.cx = sizeof(*buf);
    ireg.edx = SMAP;
    ireg.di = rm_off(buf);

    do {
        rm_bios_call(0x15, &ireg, &oreg);
        ireg.ebx = oreg.ebx; // continuation value for the next row

        if (oreg.eflags & RM_EFLAGS_CF)
            break;

        // A BIOS that loses the signature mid-way cannot be trusted for
        // any of its rows.
        if (oreg.eax != SMAP) {
            count = 0;
            break;
        }

        rm_memcpy(desc++, buf, sizeof(*buf));
        count++;
    } while (ireg.ebx && count < static_cast<int>(E820_MAX_ENTRIES_PAGE));

    RMS.bp.e820_entries = static_cast<uint8_t>(count);
}

void detect_e801(void)
{
    rm_bios_regs ireg, oreg;
    rm_bios_regs_init(&ireg);
    ireg.ax = 0xe801;
    rm_bios_call(0x15, &ireg, &oreg);

    if (oreg.eflags & RM_EFLAGS_CF)
        return;

    // Some BIOSes report the configured sizes in CX/DX only.
    if (oreg.cx || oreg.dx) {
        oreg.ax = oreg.cx;
        oreg.bx = oreg.dx;
    }

    if (oreg.ax > 15 * 1024)
        return; // not believable
    if (oreg.ax == 15 * 1024)
        RMS.bp.alt_mem_k = (static_cast<uint32_t>(oreg.bx) << 6) + oreg.ax;
    else
        RMS.bp.alt_mem_k = oreg.ax;
}

void detect_88(void)
{
    rm_bios_regs ireg, oreg;
    rm_bios_regs_init(&ireg);
    ireg.ah = 0x88;
    rm_bios_call(0x15, &ireg, &oreg);
    RMS.bp.screen_info.ext_mem_k = oreg.ax;
}

} // namespace

extern "C" void rm_memory_detect(void)
{
    detect_e820();
    detect_e801();
    detect_88();
}
