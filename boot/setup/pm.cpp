// Opening the A20 gate and the switch into 32-bit protected mode.
#include "boot/setup/setup.h"

extern "C" {

// null, null, flat code (0x10), flat data (0x18), TSS at 4096 (0x20).
alignas(16) const uint8_t rm_gdt[40] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0xff, 0xff, 0x00, 0x00, 0x00, 0x9b, 0xcf, 0x00,
    0xff, 0xff, 0x00, 0x00, 0x00, 0x93, 0xcf, 0x00,
    0x67, 0x00, 0x00, 0x10, 0x00, 0x89, 0x00, 0x00,
};

} // extern "C"

namespace {

const desc_ptr rm_null_idt = {0, 0};

constexpr int A20_TEST_SHORT = 32;
constexpr int A20_ENABLE_LOOPS = 255;
constexpr uint32_t A20_PROBE_ADDR = 0x200; // inside the IVT; restored afterwards

void enable_a20_bios(void)
{
    rm_bios_regs ireg;
    rm_bios_regs_init(&ireg);
    ireg.ax = 0x2401;
    rm_bios_call(0x15, &ireg, nullptr);
}

void enable_a20_kbc(void)
{
    const rm_port_io& io = RMS.io;
    rm_kbc_drain();
    io.out8(0xd1, 0x64); // write output port
    rm_kbc_drain();
    io.out8(0xdf, 0x60); // A20 on
    rm_kbc_drain();
    io.out8(0xff, 0x64); // null command, some controllers need it
    rm_kbc_drain();
}

void enable_a20_fast(void)
{
    const rm_port_io& io = RMS.io;
    uint8_t port_a = io.in8(0x92);
    port_a |= 0x02;
    port_a &= ~0x01; // never reset the machine
    io.out8(port_a, 0x92);
}

} // namespace

extern "C" {

int rm_kbc_drain(void)
{
    int ffs = 32;
    for (uint32_t loops = 0; loops < 100000; loops++) {
        rm_io_delay();
        uint8_t status = RMS.io.in8(0x64);
        if (status == 0xff) {
            // No controller answers.
            if (!--ffs)
                return -1;
        }
        if (status & 1) {
            rm_io_delay();
            (void)RMS.io.in8(0x60);
        } else if (!(status & 2)) {
            return 0;
        }
    }
    return -1;
}

int rm_a20_probe(uint32_t loops)
{
    int ok = 0;
    rm_set_fs(0x0000);
    rm_set_gs(0xffff);
    uint32_t saved = rm_rdfs32(A20_PROBE_ADDR);
    uint32_t ctr = saved;
    while (loops--) {
        rm_wrfs32(A20_PROBE_ADDR, ++ctr);
        rm_io_delay();
        ok = rm_rdgs32(A20_PROBE_ADDR + 0x10) ^ ctr;
        if (ok)
            break;
    }
    rm_wrfs32(A20_PROBE_ADDR, saved);
    return ok;
}

int rm_a20_enable(void)
{
    for (int loops = A20_ENABLE_LOOPS; loops--;) {
        if (rm_a20_probe(A20_TEST_SHORT))
            return 0;

        enable_a20_bios();
        if (rm_a20_probe(A20_TEST_SHORT))
            return 0;

        int kbc_err = rm_kbc_drain();
        if (rm_a20_probe(A20_TEST_SHORT))
            return 0; // a slow BIOS may have finished meanwhile

        if (!kbc_err) {
            enable_a20_kbc();
            if (rm_a20_probe(RM_A20_LONG_PROBE))
                return 0;
        }

        enable_a20_fast();
        if (rm_a20_probe(RM_A20_LONG_PROBE))
            return 0;
    }
    return -1;
}

void rm_enter_protected_mode(void)
{
    const rm_port_io& io = RMS.io;
    const setup_header& hdr = RMS.bp.hdr;

    // A loader hook takes over disabling interrupts and NMI.
    if (hdr.realmode_swtch) {
        rm_call_far(hdr.realmode_swtch);
    } else {
        rm_cli();
        io.out8(0x80, 0x70); // NMI off
        rm_io_delay();
    }

    if (rm_a20_enable()) {
        rm_put_string("A20 gate not responding, unable to boot...\n");
        rm_halt();
    }

    io.out8(0, 0xf0); // reset the coprocessor
    rm_io_delay();
    io.out8(0, 0xf1);
    rm_io_delay();

    io.out8(0xff, 0xa1); // mask every interrupt line
    rm_io_delay();
    io.out8(0xfb, 0x21); // ... but the cascade
    rm_io_delay();

    cpu_load_idt(&rm_null_idt);

    const uint32_t seg_base = static_cast<uint32_t>(rm_get_ds()) << 4;
    RMS.gdtr.size = sizeof(rm_gdt) - 1;
    RMS.gdtr.address = seg_base + rm_off(rm_gdt);
    cpu_load_gdt(&RMS.gdtr);

    rm_pm_switch(hdr.code32_start, seg_base + rm_off(&RMS.bp));
}

} // extern "C"
