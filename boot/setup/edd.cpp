// Enhanced disk services probe: a description and the MBR signature of each
// BIOS hard disk.
#include "boot/setup/setup.h"

namespace {

constexpr uint8_t EDD_FIRST = 0x80;
constexpr uint8_t EDD_LAST = 0x8f;

// Reads sector 0 of `devno` into a sector-aligned buffer just past the setup
// image (inside the heap) and stores its signature word. Returns 0 when the
// sector carries the boot signature.
int read_mbr_sig(uint8_t devno, const edd_info* ei, uint32_t* mbrsig)
{
    const setup_header& hdr = RMS.bp.hdr;
    // A failed extensions check leaves the record all zero, so a disk without extensions also gets
    // the 512-byte default here.
    uint32_t sector_size = ei->params.bytes_per_sector;
    if (!sector_size)
        sector_size = 512;

    if (!(hdr.loadflags & LOADFLAG_CAN_USE_HEAP))
        return -1;

    // The buffer must be aligned in linear terms.
    uint32_t seg_base = static_cast<uint32_t>(rm_get_ds()) << 4;
    // Rounding up by division works for a sector size that is not a power of two. With DS 0x1000,
    // an image end of 0x4a10 and 512-byte sectors, 0x14a10 becomes 0x14c00, which is offset 0x4c00
    // in DS.
    uint32_t lin = seg_base + rm_image_end();
    lin = (lin + sector_size - 1) / sector_size * sector_size;
    uint32_t buf_off = lin - seg_base;
    // The lower of the two limits counts, because rm_init_heap may have pulled rm_heap_end down to
    // leave room for the stack.
    uint32_t limit = static_cast<uint32_t>(hdr.heap_end_ptr) + 0x200;
    if (rm_heap_end < limit)
        limit = rm_heap_end;
    if (buf_off + sector_size > limit)
        return -1;

    uint8_t* buf = static_cast<uint8_t*>(rm_ds_ptr(buf_off));
    // Clearing first means a BIOS that reports success without transferring data leaves no stale
    // 0xaa55 from the previous disk.
    for (uint32_t i = 0; i < sector_size; i++)
        buf[i] = 0;

    rm_bios_regs ireg, oreg;
    rm_bios_regs_init(&ireg);
    ireg.ax = 0x0201; // read one sector
    ireg.cx = 0x0001; // cylinder 0, sector 1
    ireg.dl = devno;
    ireg.bx = static_cast<uint16_t>(buf_off);
    rm_bios_call(0x13, &ireg, &oreg);
    if (oreg.eflags & RM_EFLAGS_CF)
        return -1;

    // The word is stored before the boot signature is checked, so the caller's value can change
    // even when -1 is returned.
    __builtin_memcpy(mbrsig, buf + 0x1b8, 4);
    uint16_t bootsig;
    __builtin_memcpy(&bootsig, buf + 0x1fe, 2);
    return bootsig == 0xaa55 ? 0 : -1;
}

int get_edd_info(uint8_t devno, edd_info* ei)
{
    // The caller reuses one work record for every disk, so fields left by the previous one must
    // go.
    uint8_t* p = reinterpret_cast<uint8_t*>(ei);
    for (size_t i = 0; i < sizeof(*ei); i++)
        p[i] = 0;

    rm_bios_regs ireg, oreg;
    rm_bios_regs_init(&ireg);
    ireg.ah = 0x41;
    ireg.bx = 0x55aa;
    ireg.dl = devno;
    rm_bios_call(0x13, &ireg, &oreg);
    if ((oreg.eflags & RM_EFLAGS_CF) || oreg.bx != 0xaa55)
        return -1; // no extensions

    ei->device = devno;
    ei->version = oreg.ah;
    ei->interface_support = oreg.cx;

    // The BIOS reads the length field to learn how much it may fill in, so it is set before the
    // call.
    ei->params.length = sizeof(ei->params);
    ireg.ah = 0x48;
    ireg.si = rm_off(&ei->params);
    rm_bios_call(0x13, &ireg, &oreg);

    // Replies go to oreg, so ireg still holds the drive number in DL for this third call.
    ireg.ah = 0x08;
    ireg.es = 0;
    ireg.di = 0;
    rm_bios_call(0x13, &ireg, &oreg);
    if (!(oreg.eflags & RM_EFLAGS_CF)) {
        // The top two bits of CL are bits 8 and 9 of the cylinder: CH 0xff with CL 0xff gives 255
        // + 768 = 1023, and 63 sectors.
        ei->legacy_max_cylinder = static_cast<uint16_t>(oreg.ch + ((oreg.cl & 0xc0) << 2));
        ei->legacy_max_head = oreg.dh;
        ei->legacy_sectors_per_track = oreg.cl & 0x3f;
    }
    return 0;
}

} // namespace

extern "C" void rm_disk_probe(void)
{
    boot_params& bp = RMS.bp;
    char* eddarg = RMS.edd_opt;
    bool do_mbr = true;
    bool do_edd = true;

    if (rm_cmdline_value("edd", eddarg, sizeof(RMS.edd_opt)) > 0) {
        if (!rm_strcmp(eddarg, "skipmbr") || !rm_strcmp(eddarg, "skip")) {
            do_edd = true;
            do_mbr = false;
        } else if (!rm_strcmp(eddarg, "off")) {
            do_edd = false;
        } else if (!rm_strcmp(eddarg, "on")) {
            do_edd = true;
        }
    }

    bool be_quiet = rm_cmdline_flag("quiet") != 0;
    if (!do_edd)
        return;

    if (!be_quiet)
        rm_print("Probing EDD (edd=off to disable)... ");

    edd_info* ei = &RMS.edd_work;
    unsigned slot = 0;
    for (unsigned devno = EDD_FIRST; devno <= EDD_LAST; devno++) {
        if (!get_edd_info(static_cast<uint8_t>(devno), ei) && bp.eddbuf_entries < EDDMAXNR) {
            rm_memcpy(&bp.eddbuf[bp.eddbuf_entries], ei, sizeof(*ei));
            bp.eddbuf_entries++;
        }
        if (do_mbr) {
            uint32_t sig = 0;
            // The count runs up to the last disk that passed, gaps included: if only 0x80 and 0x82
            // pass, it is 3. The slot is written on failure too, which keeps slot n matched to
            // disk 0x80 + n.
            if (!read_mbr_sig(static_cast<uint8_t>(devno), ei, &sig))
                bp.edd_mbr_sig_buf_entries = static_cast<uint8_t>(devno - EDD_FIRST + 1);
            __builtin_memcpy(reinterpret_cast<uint8_t*>(&bp) + offsetof(boot_params, edd_mbr_sig_buffer) + 4 * slot, &sig, 4);
            slot++;
        }
    }

    if (!be_quiet)
        rm_print("ok\n");
}
