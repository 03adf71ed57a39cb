// The setup's main sequence: from a loaded real-mode part to the switch into
// the 32-bit entry.
#include "boot/setup/setup.h"

extern "C" {

// The stack top rm_entry chooses (the assembly does the same arithmetic).
uint32_t rm_stack_top(int ss_is_ds, uint32_t sp, uint8_t loadflags, uint16_t heap_end_ptr)
{
    uint32_t top;
    if (ss_is_ds) {
        top = sp & 0xffff;
    } else {
        top = (loadflags & LOADFLAG_CAN_USE_HEAP) ? heap_end_ptr : rm_image_end();
        top += RM_STACK_SIZE;
        if (top > 0xffff)
            top = 0;
    }
    top &= ~3u;
    if (!top)
        top = 0xfffc;
    return top;
}

// A loader of the old protocol leaves cmd_line_ptr 0 and puts a magic word
// and the line's offset at 0x20 in the setup segment.
void rm_resolve_old_cmdline(void)
{
    setup_header& hdr = RMS.bp.hdr;
    if (hdr.cmd_line_ptr != 0)
        return;
    const uint8_t* seg = static_cast<const uint8_t*>(rm_ds_ptr(0));
    uint16_t magic, off;
    __builtin_memcpy(&magic, seg + RM_OLD_CL_MAGIC_OFF, 2);
    if (magic != RM_OLD_CL_MAGIC)
        return;
    __builtin_memcpy(&off, seg + RM_OLD_CL_OFFSET_OFF, 2);
    uint32_t segment = off < hdr.setup_move_size ? rm_get_ds() : 0x9000;
    hdr.cmd_line_ptr = (segment << 4) + off;
}

static void rm_set_default_io(void)
{
    RMS.io.in8 = rm_inb;
    RMS.io.out8 = rm_outb;
    RMS.io.out16 = rm_outw;
}

static void rm_announce_long_mode(void)
{
    rm_bios_regs ireg;
    rm_bios_regs_init(&ireg);
    ireg.ax = 0xec00;
    ireg.bx = 2; // long mode only
    rm_bios_call(0x15, &ireg, nullptr);
}

static void rm_keyboard_init(void)
{
    rm_bios_regs ireg, oreg;
    rm_bios_regs_init(&ireg);
    ireg.ah = 0x02; // shift state
    rm_bios_call(0x16, &ireg, &oreg);
    RMS.bp.kbd_status = oreg.al;

    ireg.ax = 0x0305; // fastest repeat, shortest delay
    ireg.bx = 0;
    rm_bios_call(0x16, &ireg, nullptr);
}

static void rm_query_ist(void)
{
    rm_bios_regs ireg, oreg;
    rm_bios_regs_init(&ireg);
    ireg.ax = 0xe980;
    ireg.edx = 0x47534943; // "GSIC"
    rm_bios_call(0x15, &ireg, &oreg);
    RMS.bp.ist_info.signature = oreg.eax;
    RMS.bp.ist_info.command = oreg.ebx;
    RMS.bp.ist_info.event = oreg.ecx;
    RMS.bp.ist_info.perf_level = oreg.edx;
}

static void rm_init_heap(void)
{
    const setup_header& hdr = RMS.bp.hdr;
    if (hdr.loadflags & LOADFLAG_CAN_USE_HEAP) {
        uint32_t end = static_cast<uint32_t>(hdr.heap_end_ptr) + 0x200;
        int32_t stack_end = static_cast<int32_t>(rm_get_sp()) - static_cast<int32_t>(RM_STACK_SIZE);
        if (stack_end < 0)
            stack_end = 0;
        if (static_cast<uint32_t>(stack_end) < end)
            end = static_cast<uint32_t>(stack_end);
        rm_heap_end = end;
    } else {
        rm_put_string("WARNING: Ancient bootloader, some functionality may be limited!\n");
    }
}

void rm_main(void)
{
    rm_set_default_io();
    rm_memcpy(&RMS.bp.hdr, rm_ds_ptr(RM_HDR_OFF), sizeof(setup_header));
    rm_resolve_old_cmdline();

    rm_console_setup();
    if (rm_cmdline_flag("debug"))
        rm_put_string("early console in setup code\n");

    rm_init_heap();

    if (rm_cpu_validate()) {
        rm_put_string("Unable to boot - please use a kernel appropriate for your CPU.\n");
        rm_halt();
    }

    rm_announce_long_mode();
    rm_memory_detect();
    rm_keyboard_init();
    rm_query_ist();
    rm_disk_probe();
    rm_video_select();
    rm_enter_protected_mode();
}

} // extern "C"
