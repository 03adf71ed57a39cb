// The boot page built through the record definitions, with a distinct byte
// pattern in every field, read back at the format's (offset, size) table.
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>
#include <vector>

#include "boot/boot_params.h"

namespace {

// Gives byte k of a row's field its expected value. The sum is cut to eight bits and a result of 0
// becomes 0xa5, so a written byte can be told from the zeroed page: row 17, byte 6 adds up to 17 +
// 221 + 18 = 256, which wraps to 0 and yields 0xa5.
uint8_t pattern(int row, size_t k)
{
    uint8_t v = (uint8_t)(0x11 + row * 13 + k * 3);
    return v ? v : 0xa5;
}

// Packs n pattern bytes into an integer with the first one lowest, so that storing it on a
// little-endian host lays them out in pattern order. Row 0 with n = 2 has the bytes 0x11 and 0x14
// and gives 0x1411. n may be at most 8, since a larger one would shift past 64 bits.
uint64_t compose(int row, size_t first, size_t n)
{
    uint64_t v = 0;
    for (size_t k = 0; k < n; k++)
        v |= (uint64_t)pattern(row, first + k) << (8 * k);
    return v;
}

struct field_row {
    const char* name;
    size_t offset;
    size_t size;
    // A plain function pointer is enough because the lambda in ROW captures nothing. That lambda
    // takes its page as auto&, which makes it a template; if constexpr can then drop the branch
    // that does not fit the member, so arrays and scalars share one macro.
    void (*store)(boot_params& b, int row);
};

// Stores the row's pattern through the member itself (by value: packed
// members cannot be bound to references).
#define ROW(expr, off, sz)                                                            \
    field_row{#expr, off, sz, [](auto& b, int row) {                                \
                  using T = decltype(b.expr);                                         \
                  if constexpr (std::is_array_v<T>) {                                 \
                      using E = std::remove_extent_t<T>;                              \
                      for (size_t k = 0; k < std::extent_v<T>; k++)                   \
                          b.expr[k] = (E)compose(row, k * sizeof(E), sizeof(E));      \
                  } else {                                                            \
                      b.expr = (T)compose(row, 0, sizeof(T));                         \
                  }                                                                   \
              }}

const std::vector<field_row>& page_rows()
{
    // A row's index is also its pattern number, so inserting a row changes the bytes of those
    // after it but breaks nothing. Of the two record tables just the first and last elements are
    // listed, which fixes both the start and the stride: e820_table[127] begins at 0x2d0 + 2540 =
    // 0xcbc, and the last checksum is at 0xeeb, right before _pad9.
    static const std::vector<field_row> rows = {
        ROW(screen_info.orig_x, 0x00, 1),
        ROW(screen_info.orig_y, 0x01, 1),
        ROW(screen_info.ext_mem_k, 0x02, 2),
        ROW(screen_info.orig_video_page, 0x04, 2),
        ROW(screen_info.orig_video_mode, 0x06, 1),
        ROW(screen_info.orig_video_cols, 0x07, 1),
        ROW(screen_info.flags, 0x08, 1),
        ROW(screen_info.unused2, 0x09, 1),
        ROW(screen_info.orig_video_ega_bx, 0x0a, 2),
        ROW(screen_info.unused3, 0x0c, 2),
        ROW(screen_info.orig_video_lines, 0x0e, 1),
        ROW(screen_info.orig_video_isVGA, 0x0f, 1),
        ROW(screen_info.orig_video_points, 0x10, 2),
        ROW(screen_info.lfb_width, 0x12, 2),
        ROW(screen_info.lfb_height, 0x14, 2),
        ROW(screen_info.lfb_depth, 0x16, 2),
        ROW(screen_info.lfb_base, 0x18, 4),
        ROW(screen_info.lfb_size, 0x1c, 4),
        ROW(screen_info.cl_magic, 0x20, 2),
        ROW(screen_info.cl_offset, 0x22, 2),
        ROW(screen_info.lfb_linelength, 0x24, 2),
        ROW(screen_info.red_size, 38, 1),
        ROW(screen_info.red_pos, 39, 1),
        ROW(screen_info.green_size, 40, 1),
        ROW(screen_info.green_pos, 41, 1),
        ROW(screen_info.blue_size, 42, 1),
        ROW(screen_info.blue_pos, 43, 1),
        ROW(screen_info.rsvd_size, 44, 1),
        ROW(screen_info.rsvd_pos, 45, 1),
        ROW(screen_info.vesapm_seg, 46, 2),
        ROW(screen_info.vesapm_off, 48, 2),
        ROW(screen_info.pages, 50, 2),
        ROW(screen_info.vesa_attributes, 52, 2),
        ROW(screen_info.capabilities, 54, 4),
        ROW(screen_info.ext_lfb_base, 58, 4),
        ROW(screen_info._reserved, 62, 2),
        ROW(apm_bios_info.version, 0x40, 2),
        ROW(apm_bios_info.cseg, 0x42, 2),
        ROW(apm_bios_info.offset, 0x44, 4),
        ROW(apm_bios_info.cseg_16, 0x48, 2),
        ROW(apm_bios_info.dseg, 0x4a, 2),
        ROW(apm_bios_info.flags, 0x4c, 2),
        ROW(apm_bios_info.cseg_len, 0x4e, 2),
        ROW(apm_bios_info.cseg_16_len, 0x50, 2),
        ROW(apm_bios_info.dseg_len, 0x52, 2),
        ROW(_pad2, 0x54, 4),
        ROW(tboot_addr, 0x58, 8),
        ROW(ist_info.signature, 0x60, 4),
        ROW(ist_info.command, 0x64, 4),
        ROW(ist_info.event, 0x68, 4),
        ROW(ist_info.perf_level, 0x6c, 4),
        ROW(acpi_rsdp_addr, 0x70, 8),
        ROW(_pad3, 0x78, 8),
        ROW(hd0_info, 0x80, 16),
        ROW(hd1_info, 0x90, 16),
        ROW(sys_desc_table.length, 0xa0, 2),
        ROW(sys_desc_table.table, 0xa2, 14),
        ROW(olpc_ofw_header.ofw_magic, 0xb0, 4),
        ROW(olpc_ofw_header.ofw_version, 0xb4, 4),
        ROW(olpc_ofw_header.cif_handler, 0xb8, 4),
        ROW(olpc_ofw_header.irq_desc_table, 0xbc, 4),
        ROW(ext_ramdisk_image, 0xc0, 4),
        ROW(ext_ramdisk_size, 0xc4, 4),
        ROW(ext_cmd_line_ptr, 0xc8, 4),
        ROW(_pad4, 0xcc, 112),
        ROW(cc_blob_address, 0x13c, 4),
        ROW(edid_info, 0x140, 128),
        ROW(efi_info.efi_loader_signature, 0x1c0, 4),
        ROW(efi_info.efi_systab, 0x1c4, 4),
        ROW(efi_info.efi_memdesc_size, 0x1c8, 4),
        ROW(efi_info.efi_memdesc_version, 0x1cc, 4),
        ROW(efi_info.efi_memmap, 0x1d0, 4),
        ROW(efi_info.efi_memmap_size, 0x1d4, 4),
        ROW(efi_info.efi_systab_hi, 0x1d8, 4),
        ROW(efi_info.efi_memmap_hi, 0x1dc, 4),
        ROW(alt_mem_k, 0x1e0, 4),
        ROW(scratch, 0x1e4, 4),
        ROW(e820_entries, 0x1e8, 1),
        ROW(eddbuf_entries, 0x1e9, 1),
        ROW(edd_mbr_sig_buf_entries, 0x1ea, 1),
        ROW(kbd_status, 0x1eb, 1),
        ROW(secure_boot, 0x1ec, 1),
        ROW(_pad5, 0x1ed, 2),
        ROW(sentinel, 0x1ef, 1),
        ROW(_pad6, 0x1f0, 1),
        ROW(hdr.setup_sects, 0x1f1, 1),
        ROW(hdr.root_flags, 0x1f2, 2),
        ROW(hdr.syssize, 0x1f4, 4),
        ROW(hdr.ram_size, 0x1f8, 2),
        ROW(hdr.vid_mode, 0x1fa, 2),
        ROW(hdr.root_dev, 0x1fc, 2),
        ROW(hdr.boot_flag, 0x1fe, 2),
        ROW(hdr.jump, 0x200, 2),
        ROW(hdr.header, 0x202, 4),
        ROW(hdr.version, 0x206, 2),
        ROW(hdr.realmode_swtch, 0x208, 4),
        ROW(hdr.start_sys_seg, 0x20c, 2),
        ROW(hdr.kernel_version, 0x20e, 2),
        ROW(hdr.type_of_loader, 0x210, 1),
        ROW(hdr.loadflags, 0x211, 1),
        ROW(hdr.setup_move_size, 0x212, 2),
        ROW(hdr.code32_start, 0x214, 4),
        ROW(hdr.ramdisk_image, 0x218, 4),
        ROW(hdr.ramdisk_size, 0x21c, 4),
        ROW(hdr.bootsect_kludge, 0x220, 4),
        ROW(hdr.heap_end_ptr, 0x224, 2),
        ROW(hdr.ext_loader_ver, 0x226, 1),
        ROW(hdr.ext_loader_type, 0x227, 1),
        ROW(hdr.cmd_line_ptr, 0x228, 4),
        ROW(hdr.initrd_addr_max, 0x22c, 4),
        ROW(hdr.kernel_alignment, 0x230, 4),
        ROW(hdr.relocatable_kernel, 0x234, 1),
        ROW(hdr.min_alignment, 0x235, 1),
        ROW(hdr.xloadflags, 0x236, 2),
        ROW(hdr.cmdline_size, 0x238, 4),
        ROW(hdr.hardware_subarch, 0x23c, 4),
        ROW(hdr.hardware_subarch_data, 0x240, 8),
        ROW(hdr.payload_offset, 0x248, 4),
        ROW(hdr.payload_length, 0x24c, 4),
        ROW(hdr.setup_data, 0x250, 8),
        ROW(hdr.pref_address, 0x258, 8),
        ROW(hdr.init_size, 0x260, 4),
        ROW(hdr.handover_offset, 0x264, 4),
        ROW(hdr.kernel_info_offset, 0x268, 4),
        ROW(_pad7, 0x26c, 36),
        ROW(edd_mbr_sig_buffer, 0x290, 64),
        ROW(e820_table[0].addr, 0x2d0, 8),
        ROW(e820_table[0].size, 0x2d8, 8),
        ROW(e820_table[0].type, 0x2e0, 4),
        ROW(e820_table[127].addr, 0x2d0 + 127 * 20, 8),
        ROW(e820_table[127].size, 0x2d0 + 127 * 20 + 8, 8),
        ROW(e820_table[127].type, 0x2d0 + 127 * 20 + 16, 4),
        ROW(_pad8, 0xcd0, 48),
        ROW(eddbuf[0].device, 0xd00, 1),
        ROW(eddbuf[0].version, 0xd01, 1),
        ROW(eddbuf[0].interface_support, 0xd02, 2),
        ROW(eddbuf[0].legacy_max_cylinder, 0xd04, 2),
        ROW(eddbuf[0].legacy_max_head, 0xd06, 1),
        ROW(eddbuf[0].legacy_sectors_per_track, 0xd07, 1),
        ROW(eddbuf[0].params.length, 0xd08, 2),
        ROW(eddbuf[0].params.info_flags, 0xd0a, 2),
        ROW(eddbuf[0].params.num_default_cylinders, 0xd0c, 4),
        ROW(eddbuf[0].params.num_default_heads, 0xd10, 4),
        ROW(eddbuf[0].params.sectors_per_track, 0xd14, 4),
        ROW(eddbuf[0].params.number_of_sectors, 0xd18, 8),
        ROW(eddbuf[0].params.bytes_per_sector, 0xd20, 2),
        ROW(eddbuf[0].params.dpte_ptr, 0xd22, 4),
        ROW(eddbuf[0].params.key, 0xd26, 2),
        ROW(eddbuf[0].params.device_path_info_length, 0xd28, 1),
        ROW(eddbuf[0].params.reserved2, 0xd29, 1),
        ROW(eddbuf[0].params.reserved3, 0xd2a, 2),
        ROW(eddbuf[0].params.host_bus_type, 0xd2c, 4),
        ROW(eddbuf[0].params.interface_type, 0xd30, 8),
        ROW(eddbuf[0].params.interface_path, 0xd38, 8),
        ROW(eddbuf[0].params.device_path, 0xd40, 16),
        ROW(eddbuf[0].params.reserved4, 0xd50, 1),
        ROW(eddbuf[0].params.checksum, 0xd51, 1),
        ROW(eddbuf[5].device, 0xd00 + 5 * 82, 1),
        ROW(eddbuf[5].params.checksum, 0xd00 + 5 * 82 + 8 + 73, 1),
        ROW(_pad9, 0xeec, 276),
    };
    return rows;
}

TEST(BootParamsLayout, EveryFieldLandsAtItsOffset)
{
    // Static storage keeps its contents between uses, so the page is cleared before the rows write
    // to it.
    static boot_params page;
    std::memset(&page, 0, sizeof(page));
    // Maps each page byte to the row that claims it, with -1 for none. The table's offsets and
    // sizes fill it, not the stores, so it can be held against what the stores did.
    std::vector<int> owner(sizeof(page), -1);
    const auto& rows = page_rows();
    for (size_t r = 0; r < rows.size(); r++) {
        rows[r].store(page, (int)r);
        for (size_t k = 0; k < rows[r].size; k++) {
            // Has to come before the lookup below, which would index past the end of owner for a
            // row that reaches beyond the page.
            ASSERT_LT(rows[r].offset + k, sizeof(page)) << rows[r].name;
            ASSERT_EQ(owner[rows[r].offset + k], -1) << rows[r].name << " overlaps another row";
            owner[rows[r].offset + k] = (int)r;
        }
    }
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&page);
    for (size_t i = 0; i < sizeof(page); i++) {
        // An unclaimed byte that is not zero means that a member is wider than its row says or
        // lies elsewhere. The middle elements of the record tables are unclaimed too, and so have
        // to stay zero.
        if (owner[i] < 0) {
            EXPECT_EQ(bytes[i], 0) << "byte 0x" << std::hex << i << " written by no row";
        } else {
            const field_row& row = rows[owner[i]];
            // The distance from the row's offset is the k that compose used. For arrays compose
            // starts at k * sizeof(E), so the pattern runs on across the elements and one
            // subtraction serves both kinds of field.
            EXPECT_EQ(bytes[i], pattern(owner[i], i - row.offset))
                << row.name << " byte " << (i - row.offset);
        }
    }
}

TEST(BootParamsLayout, RecordSizes)
{
    // The sizes agree with the offsets in the table above: the header at 0x1f1 plus 123 bytes ends
    // at 0x26c, where _pad7 starts; 128 entries of 20 bytes from 0x2d0 end at 0xcd0, where _pad8
    // starts; six records of 82 bytes from 0xd00 end at 0xeec, where _pad9 starts.
    EXPECT_EQ(sizeof(boot_params), 4096u);
    EXPECT_EQ(sizeof(setup_header), 123u);
    EXPECT_EQ(sizeof(boot_e820_entry), 20u);
    EXPECT_EQ(sizeof(setup_data), 16u);
    EXPECT_EQ(sizeof(setup_indirect), 24u);
    EXPECT_EQ(sizeof(efi_setup_data), 96u);
    EXPECT_EQ(sizeof(edd_info), 82u);
    EXPECT_EQ(sizeof(screen_info), 64u);
}

TEST(BootParamsHelpers, CommandLineAddress)
{
    static boot_params page;
    std::memset(&page, 0, sizeof(page));
    EXPECT_EQ(boot_cmdline_addr(&page), 0u);
    page.ext_cmd_line_ptr = 1;
    // The extension field supplies the upper 32 bits, so 1 stands for 4 GiB. It counts even while
    // the lower half is still zero.
    EXPECT_EQ(boot_cmdline_addr(&page), 0x100000000ull);
    page.hdr.cmd_line_ptr = 0x9f000;
    EXPECT_EQ(boot_cmdline_addr(&page), 0x10009f000ull);
    page.ext_cmd_line_ptr = 0;
    EXPECT_EQ(boot_cmdline_addr(&page), 0x9f000u);
}

TEST(BootParamsHelpers, RamdiskAddressAndSize)
{
    static boot_params page;
    std::memset(&page, 0, sizeof(page));
    // The high parts differ, 2 for the address and 1 for the size, so a helper that took the other
    // one's extension would return a wrong value.
    page.hdr.ramdisk_image = 0x1000;
    page.ext_ramdisk_image = 2;
    page.hdr.ramdisk_size = 0x10;
    page.ext_ramdisk_size = 1;
    EXPECT_EQ(boot_ramdisk_addr(&page), 0x200001000ull);
    EXPECT_EQ(boot_ramdisk_size(&page), 0x100000010ull);
}

TEST(BootParamsHelpers, LoaderCountsAreClampedToTheirTables)
{
    struct row {
        uint8_t given;
        uint32_t e820, edd, mbr;
    };
    // The limits are 128, 6 and 16, and each is tried at the limit and one above it: 6 and 7, 16
    // and 17, 128 and 129. The last row is the largest count a byte can hold. All three fields get
    // the same number, so each clamp has to use its own limit.
    const row rows[] = {
        {0, 0, 0, 0}, {5, 5, 5, 5}, {6, 6, 6, 6}, {7, 7, 6, 7},
        {16, 16, 6, 16}, {17, 17, 6, 16}, {128, 128, 6, 16}, {129, 128, 6, 16}, {255, 128, 6, 16},
    };
    static boot_params page;
    for (const row& r : rows) {
        std::memset(&page, 0, sizeof(page));
        page.e820_entries = r.given;
        page.eddbuf_entries = r.given;
        page.edd_mbr_sig_buf_entries = r.given;
        // Converted to int because a uint8_t would be printed as a character.
        EXPECT_EQ(e820_count(&page), r.e820) << int(r.given);
        EXPECT_EQ(eddbuf_count(&page), r.edd) << int(r.given);
        EXPECT_EQ(edd_mbr_sig_count(&page), r.mbr) << int(r.given);
    }
}

TEST(BootParamsHelpers, SetupDataNodeSize)
{
    EXPECT_EQ(setup_data_node_size(0), 16u);
    EXPECT_EQ(setup_data_node_size(20), 36u);
    // The sum needs 64 bits: 0xffffffff + 16 = 0x10000000f, while 32-bit arithmetic would wrap to
    // 15 and make a huge node look smaller than its own header.
    EXPECT_EQ(setup_data_node_size(0xffffffffu), 0x10000000full);
}

TEST(BootParamsConstants, FixedValues)
{
    // The signatures are compared as they lie in memory. Copying four bytes leaves out the
    // terminating NUL and gives the integer a little-endian host would load from the page, with
    // 'H' in the lowest byte.
    const char hdrs[] = "HdrS";
    uint32_t magic;
    std::memcpy(&magic, hdrs, 4);
    EXPECT_EQ(SETUP_HEADER_MAGIC, magic);
    const char el64[] = "EL64", el32[] = "EL32";
    std::memcpy(&magic, el64, 4);
    EXPECT_EQ(EFI64_LOADER_SIGNATURE, magic);
    std::memcpy(&magic, el32, 4);
    EXPECT_EQ(EFI32_LOADER_SIGNATURE, magic);
    EXPECT_EQ(LOADFLAG_RANDOMIZED, 0x02);
    EXPECT_EQ(XLF_ALL, 0x7f);
    // Both this value and the next have the top bit set, so they are compared as unsigned 32-bit
    // numbers, the width of the type fields that carry them.
    EXPECT_EQ((uint32_t)E820_TYPE_SOFT_RESERVED, 0xefffffffu);
    EXPECT_EQ((uint32_t)SETUP_DATA_INDIRECT, 0x80000000u);
}

} // namespace
