// The EDD disk probe against scripted disks.
#include "rm_test.h"

namespace {

// Scripts BIOS disks, runs rm_disk_probe, and checks the drive descriptions and MBR signatures it
// leaves in the boot page, along with the int 13h calls it made. The helper builds a disk with
// fixed geometry, a chosen signature and, on request, the 55 AA boot mark. Descriptions are packed
// in the order found, while signatures are indexed by drive number. Disks, command line and heap
// limits must be set before the probe, and a changed image header must be copied into the page
// with load_header.
fakebios::Disk disk(uint32_t sig, bool bootsig, uint16_t bps = 512)
{
    fakebios::Disk d;
    d.params.length = 74;
    d.params.number_of_sectors = 2048;
    d.params.bytes_per_sector = bps;
    d.ch = 0x12;
    // CL packs two values: its top two bits are cylinder bits 8 and 9, the low six the sectors per
    // track. With CH = 0x12 this gives cylinder 0x312 and 63 sectors.
    d.cl = 0xc0 | 0x3f;
    d.dh = 0x0f;
    // The 32-bit disk signature sits at offset 0x1b8 of the MBR, ahead of the partition table.
    std::memcpy(&d.sector0[0x1b8], &sig, 4);
    if (bootsig) {
        d.sector0[510] = 0x55;
        d.sector0[511] = 0xaa;
    }
    return d;
}

} // namespace

using RmEdd = RmTest;

TEST_F(RmEdd, TwoDisksSecondWithBootSignature)
{
    m->disks = {disk(0x11111111, false), disk(0x22222222, true)};
    m->set_cmdline("quiet");
    rm_disk_probe();
    EXPECT_EQ(bp().eddbuf_entries, 2);
    // One more than the highest drive index with a boot mark. The first disk has no mark, yet its
    // signature is stored as well.
    EXPECT_EQ(bp().edd_mbr_sig_buf_entries, 2);
    EXPECT_EQ(bp().edd_mbr_sig_buffer[0], 0x11111111u);
    EXPECT_EQ(bp().edd_mbr_sig_buffer[1], 0x22222222u);
    for (int i = 2; i < 16; i++)
        EXPECT_EQ(bp().edd_mbr_sig_buffer[i], 0u);
    edd_info e = bp().eddbuf[0];
    EXPECT_EQ(e.device, 0x80);
    EXPECT_EQ(e.version, 0x30);
    EXPECT_EQ(e.interface_support, 7);
    EXPECT_EQ(e.legacy_max_cylinder, 0x12 + 0x300);
    EXPECT_EQ(e.legacy_max_head, 0x0f);
    EXPECT_EQ(e.legacy_sectors_per_track, 0x3f);
    EXPECT_EQ(e.params.number_of_sectors, 2048u);
    EXPECT_EQ(m->tty, "");
    // AH=41h for every drive number, 48h and 08h for each described disk, and
    // one sector read per drive number.
    EXPECT_EQ(m->count_int(0x13), 16 + 2 * 2 + 16u);
}

TEST_F(RmEdd, Options)
{
    // "off" prevents every int 13h call, while "skip" and anything beginning with it drop the MBR
    // reads alone and still describe the drive. Other values change nothing.
    struct {
        const char* line;
        bool any_call;
        bool mbr;
        const char* text;
    } cases[] = {
        {"edd=off", false, false, ""},
        {"edd=skip quiet", true, false, ""},
        {"edd=skipmbr quiet", true, false, ""},
        {"edd=skipmbrX quiet", true, false, ""},
        {"edd=on", true, true, "Probing EDD (edd=off to disable)... ok\r\n"},
        {"edd=whatever", true, true, "Probing EDD (edd=off to disable)... ok\r\n"},
        {"edd= quie quiet", true, true, "Probing EDD (edd=off to disable)... ok\r\n"},
    };
    for (const auto& c : cases) {
        SetUp();
        m->disks = {disk(0xabcd, true)};
        m->set_cmdline(c.line);
        rm_disk_probe();
        EXPECT_EQ(m->count_int(0x13) > 0, c.any_call) << c.line;
        EXPECT_EQ(bp().edd_mbr_sig_buf_entries, c.mbr ? 1 : 0) << c.line;
        EXPECT_EQ(bp().edd_mbr_sig_buffer[0], c.mbr ? 0xabcdu : 0u) << c.line;
        EXPECT_EQ(bp().eddbuf_entries, c.any_call ? 1 : 0) << c.line;
        EXPECT_EQ(m->tty, c.text) << c.line;
        TearDown();
    }
}

TEST_F(RmEdd, NoCommandLineProbesSilently)
{
    m->disks = {disk(0xabcd, true)};
    // An absent command line is as silent as "quiet" but does not turn the MBR reads off.
    m->set_cmdline("", 0);
    rm_disk_probe();
    EXPECT_EQ(m->tty, "");
    EXPECT_EQ(bp().eddbuf_entries, 1);
    EXPECT_EQ(bp().edd_mbr_sig_buf_entries, 1);
}

TEST_F(RmEdd, SevenDrivesKeepSixDescriptionsButEveryMbrSlot)
{
    // Only the last disk carries the boot mark, so the signature count is 7 + 1 = 8. Drives 0x86
    // and 0x87 get no description, but their signatures are still read.
    for (int i = 0; i < 8; i++)
        m->disks.push_back(disk(0x100 + i, i == 7));
    m->set_cmdline("quiet");
    rm_disk_probe();
    EXPECT_EQ(bp().eddbuf_entries, 6);
    EXPECT_EQ(bp().edd_mbr_sig_buf_entries, 8);
    EXPECT_EQ(bp().edd_mbr_sig_buffer[7], 0x107u);
    EXPECT_EQ(bp().eddbuf[5].device, 0x85);
}

TEST_F(RmEdd, NoHeapNoMbr)
{
    m->disks = {disk(0xabcd, true)};
    // This leaves out the flag that permits heap use. The sector buffer comes from the heap, so
    // the reads are skipped while the description, which needs no such buffer, is still made.
    image_hdr()->loadflags = LOADFLAG_LOADED_HIGH;
    load_header();
    m->set_cmdline("quiet");
    rm_disk_probe();
    EXPECT_EQ(bp().eddbuf_entries, 1);
    EXPECT_EQ(bp().edd_mbr_sig_buf_entries, 0);
    EXPECT_EQ(m->count_int(0x13, 0x0201), 0u);
}

TEST_F(RmEdd, SectorBufferAlignedAndInsideTheHeap)
{
    m->disks = {disk(0xabcd, true, 4096)};
    m->set_cmdline("quiet");
    rm_heap_end = 0xfe00;
    rm_disk_probe();
    const fakebios::Machine::Call* read = nullptr;
    for (const auto& c : m->calls)
        if (c.intno == 0x13 && c.in.ax == 0x0201 && c.in.dl == 0x80)
            read = &c;
    ASSERT_NE(read, nullptr);
    // Alignment is judged on the linear address, segment * 16 + offset; an aligned offset alone
    // would not prove it.
    uint32_t lin = (static_cast<uint32_t>(read->in.es) << 4) + read->in.bx;
    EXPECT_EQ(lin % 4096, 0u);
    // The offset must not fall below the image end, or the sector read would overwrite the setup
    // itself.
    EXPECT_GE(read->in.bx, rm_image_end());
    EXPECT_EQ(bp().edd_mbr_sig_buffer[0], 0xabcdu);

    // A heap that ends before a whole sector fits: no read, slot 0.
    SetUp();
    m->disks = {disk(0xabcd, true, 4096)};
    m->set_cmdline("quiet");
    // Leaves 4096 bytes behind the image, which is not enough once the start is rounded up for a
    // 4096-byte sector. The large heap_end_ptr below shows that this variable is what limits the
    // buffer.
    rm_heap_end = rm_image_end() + 4096;
    image_hdr()->heap_end_ptr = 0xfe00;
    load_header();
    rm_disk_probe();
    for (const auto& c : m->calls)
        EXPECT_FALSE(c.intno == 0x13 && c.in.ax == 0x0201 && c.in.dl == 0x80);
    EXPECT_EQ(m->count_int(0x13, 0x0201), 15u); // 512-byte sectors of the other drive numbers fit
    EXPECT_EQ(bp().edd_mbr_sig_buffer[0], 0u);
}

TEST_F(RmEdd, FailuresLeaveRecordsOut)
{
    // The three disks fail at different steps: no EDD answer, an unreadable sector, and no legacy
    // geometry. Each failure must cost just its own piece of data.
    fakebios::Disk noedd = disk(0x1, true);
    noedd.edd = false;
    fakebios::Disk badread = disk(0x2, true);
    badread.read_ok = false;
    fakebios::Disk nolegacy = disk(0x3, false);
    nolegacy.legacy_ok = false;
    m->disks = {noedd, badread, nolegacy};
    m->set_cmdline("quiet");
    rm_disk_probe();
    EXPECT_EQ(bp().eddbuf_entries, 2);
    // The first disk has no description, so the second moves into entry 0, although its signature
    // keeps slot 1.
    EXPECT_EQ(bp().eddbuf[0].device, 0x81);
    EXPECT_EQ(bp().eddbuf[1].device, 0x82);
    EXPECT_EQ(bp().eddbuf[1].legacy_max_head, 0);
    EXPECT_EQ(bp().edd_mbr_sig_buffer[0], 0x1u); // read with the default 512 bytes
    EXPECT_EQ(bp().edd_mbr_sig_buffer[1], 0u);
    EXPECT_EQ(bp().edd_mbr_sig_buffer[2], 0x3u);
    // Drive 0x81 could not be read and 0x82 has no boot mark, so the count stops after drive 0x80
    // even though slot 2 holds a signature.
    EXPECT_EQ(bp().edd_mbr_sig_buf_entries, 1);
}
