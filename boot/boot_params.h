// Boot-parameter page and the records in it or hanging from it.
//
// This is a fixed memory and wire format shared with boot loaders, the
// real-mode setup, the UEFI stub and the kernel proper: every offset, width and
// padding field is part of the format, and each one is pinned by a
// static_assert below. Only fixed-width types are used so the header compiles
// unchanged for the host, the 64-bit image, -m32 and g++ -m16 real mode.
//
// Packed members may sit at odd offsets (setup_header starts at 0x1f1), and g++
// refuses to bind references to them: read and write them by value.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Image state that is written before the image copies itself to its run
// address must live in initialised data: the copy does not carry the bss and
// the relocated code clears its bss. Zero-initialised globals would otherwise
// land in .bss, so this pins them to .data.
#if defined(BOOT_FREESTANDING)
#define BOOT_DATA __attribute__((section(".data")))
#else
#define BOOT_DATA
#endif

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

constexpr uint32_t BOOT_PARAMS_SIZE = 4096;

// setup_header.header: "HdrS" read as a little-endian u32.
constexpr uint32_t SETUP_HEADER_MAGIC = 0x53726448;
constexpr uint16_t BOOT_FLAG_MAGIC = 0xaa55;
constexpr uint16_t BOOT_PROTOCOL_VERSION = 0x020f;

// loadflags bits.
constexpr uint8_t LOADFLAG_LOADED_HIGH = 0x01;  // protected-mode part at >= 1 MiB
constexpr uint8_t LOADFLAG_RANDOMIZED = 0x02;   // placement was randomized (KASLR)
constexpr uint8_t LOADFLAG_CAN_USE_HEAP = 0x80; // loader filled heap_end_ptr

// xloadflags bits, never read by the image. It advertises bits 0, 1, 5 and 6
// always and each UEFI bit only when the entry behind it is linked (the
// image builder's rule); with the UEFI stub that is all seven, 0x7f.
constexpr uint16_t XLF_KERNEL_64 = 1u << 0;
constexpr uint16_t XLF_CAN_BE_LOADED_ABOVE_4G = 1u << 1;
constexpr uint16_t XLF_EFI_HANDOVER_32 = 1u << 2;
constexpr uint16_t XLF_EFI_HANDOVER_64 = 1u << 3;
constexpr uint16_t XLF_EFI_CHAIN_START = 1u << 4;
constexpr uint16_t XLF_5LEVEL = 1u << 5;
constexpr uint16_t XLF_5LEVEL_ENABLED = 1u << 6;
constexpr uint16_t XLF_ALL = 0x7f;

// Table sizes inside the page.
constexpr uint32_t E820_MAX_ENTRIES_PAGE = 128;
constexpr uint32_t EDD_MBR_SIG_MAX = 16;
constexpr uint32_t EDDMAXNR = 6;

// The image's own byte at file offset 0x1ef (see the sentinel rule).
constexpr uint8_t BOOT_SENTINEL_IMAGE_VALUE = 0xff;

// efi_info.efi_loader_signature, four ASCII bytes read as a little-endian u32.
constexpr uint32_t EFI64_LOADER_SIGNATURE = 0x34364c45; // "EL64"
constexpr uint32_t EFI32_LOADER_SIGNATURE = 0x32334c45; // "EL32"

// screen_info values the system writes or reads.
constexpr uint8_t VIDEO_MODE_MONO_TEXT = 7;    // orig_video_mode: monochrome text
constexpr uint8_t VIDEO_TYPE_EFI = 0x70;       // orig_video_isVGA: linear frame buffer

enum e820_type : uint32_t {
    E820_TYPE_RAM = 1,
    E820_TYPE_RESERVED = 2,
    E820_TYPE_ACPI = 3,
    E820_TYPE_NVS = 4,
    E820_TYPE_UNUSABLE = 5,
    E820_TYPE_PMEM = 7,
    E820_TYPE_SOFT_RESERVED = 0xefffffff,
};

enum setup_data_type : uint32_t {
    SETUP_DATA_E820_EXTENSION = 1,
    SETUP_DATA_PCI_ROM = 3,
    SETUP_DATA_EFI = 4,
    SETUP_DATA_APPLE_PROPERTIES = 5,
    SETUP_DATA_CC_BLOB = 7,
    SETUP_DATA_INDIRECT = 0x80000000u,
};

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

struct __attribute__((packed)) screen_info {
    uint8_t orig_x;            // 0x00
    uint8_t orig_y;            // 0x01
    uint16_t ext_mem_k;        // 0x02
    uint16_t orig_video_page;  // 0x04
    uint8_t orig_video_mode;   // 0x06
    uint8_t orig_video_cols;   // 0x07
    uint8_t flags;             // 0x08
    uint8_t unused2;           // 0x09
    uint16_t orig_video_ega_bx;// 0x0a
    uint16_t unused3;          // 0x0c
    uint8_t orig_video_lines;  // 0x0e
    uint8_t orig_video_isVGA;  // 0x0f
    uint16_t orig_video_points;// 0x10
    uint16_t lfb_width;        // 0x12
    uint16_t lfb_height;       // 0x14
    uint16_t lfb_depth;        // 0x16
    uint32_t lfb_base;         // 0x18
    uint32_t lfb_size;         // 0x1c
    uint16_t cl_magic;         // 0x20
    uint16_t cl_offset;        // 0x22
    uint16_t lfb_linelength;   // 0x24
    uint8_t red_size;          // 0x26
    uint8_t red_pos;
    uint8_t green_size;
    uint8_t green_pos;
    uint8_t blue_size;
    uint8_t blue_pos;
    uint8_t rsvd_size;
    uint8_t rsvd_pos;          // 0x2d
    uint16_t vesapm_seg;       // 0x2e
    uint16_t vesapm_off;       // 0x30
    uint16_t pages;            // 0x32
    uint16_t vesa_attributes;  // 0x34
    uint32_t capabilities;     // 0x36
    uint32_t ext_lfb_base;     // 0x3a
    uint8_t _reserved[2];      // 0x3e
};

struct __attribute__((packed)) apm_bios_info {
    uint16_t version;
    uint16_t cseg;
    uint32_t offset;
    uint16_t cseg_16;
    uint16_t dseg;
    uint16_t flags;
    uint16_t cseg_len;
    uint16_t cseg_16_len;
    uint16_t dseg_len;
};

struct __attribute__((packed)) ist_info {
    uint32_t signature;
    uint32_t command;
    uint32_t event;
    uint32_t perf_level;
};

struct __attribute__((packed)) sys_desc_table {
    uint16_t length;
    uint8_t table[14];
};

struct __attribute__((packed)) olpc_ofw_header {
    uint32_t ofw_magic;
    uint32_t ofw_version;
    uint32_t cif_handler;
    uint32_t irq_desc_table;
};

struct __attribute__((packed)) efi_info {
    uint32_t efi_loader_signature;
    uint32_t efi_systab;
    uint32_t efi_memdesc_size;
    uint32_t efi_memdesc_version;
    uint32_t efi_memmap;
    uint32_t efi_memmap_size;
    uint32_t efi_systab_hi;
    uint32_t efi_memmap_hi;
};

struct __attribute__((packed)) edd_device_params {
    uint16_t length;                  // 0
    uint16_t info_flags;              // 2
    uint32_t num_default_cylinders;   // 4
    uint32_t num_default_heads;       // 8
    uint32_t sectors_per_track;       // 12
    uint64_t number_of_sectors;       // 16
    uint16_t bytes_per_sector;        // 24
    uint32_t dpte_ptr;                // 26
    uint16_t key;                     // 30
    uint8_t device_path_info_length;  // 32
    uint8_t reserved2;                // 33
    uint16_t reserved3;               // 34
    uint8_t host_bus_type[4];         // 36
    uint8_t interface_type[8];        // 40
    uint8_t interface_path[8];        // 48
    uint8_t device_path[16];          // 56
    uint8_t reserved4;                // 72
    uint8_t checksum;                 // 73
};

struct __attribute__((packed)) edd_info {
    uint8_t device;
    uint8_t version;
    uint16_t interface_support;
    uint16_t legacy_max_cylinder;
    uint8_t legacy_max_head;
    uint8_t legacy_sectors_per_track;
    edd_device_params params;
};

struct __attribute__((packed)) boot_e820_entry {
    uint64_t addr;
    uint64_t size;
    uint32_t type;
};

struct __attribute__((packed)) setup_header {
    uint8_t setup_sects;          // 0x00
    uint16_t root_flags;          // 0x01
    uint32_t syssize;             // 0x03
    uint16_t ram_size;            // 0x07
    uint16_t vid_mode;            // 0x09
    uint16_t root_dev;            // 0x0b
    uint16_t boot_flag;           // 0x0d
    uint16_t jump;                // 0x0f
    uint32_t header;              // 0x11
    uint16_t version;             // 0x15
    uint32_t realmode_swtch;      // 0x17
    uint16_t start_sys_seg;       // 0x1b
    uint16_t kernel_version;      // 0x1d
    uint8_t type_of_loader;       // 0x1f
    uint8_t loadflags;            // 0x20
    uint16_t setup_move_size;     // 0x21
    uint32_t code32_start;        // 0x23
    uint32_t ramdisk_image;       // 0x27
    uint32_t ramdisk_size;        // 0x2b
    uint32_t bootsect_kludge;     // 0x2f
    uint16_t heap_end_ptr;        // 0x33
    uint8_t ext_loader_ver;       // 0x35
    uint8_t ext_loader_type;      // 0x36
    uint32_t cmd_line_ptr;        // 0x37
    uint32_t initrd_addr_max;     // 0x3b
    uint32_t kernel_alignment;    // 0x3f
    uint8_t relocatable_kernel;   // 0x43
    uint8_t min_alignment;        // 0x44
    uint16_t xloadflags;          // 0x45
    uint32_t cmdline_size;        // 0x47
    uint32_t hardware_subarch;    // 0x4b
    uint64_t hardware_subarch_data; // 0x4f
    uint32_t payload_offset;      // 0x57
    uint32_t payload_length;      // 0x5b
    uint64_t setup_data;          // 0x5f
    uint64_t pref_address;        // 0x67
    uint32_t init_size;           // 0x6f
    uint32_t handover_offset;     // 0x73
    uint32_t kernel_info_offset;  // 0x77
};

struct __attribute__((packed)) boot_params {
    struct screen_info screen_info;                  // 0x000
    struct apm_bios_info apm_bios_info;              // 0x040
    uint8_t _pad2[4];                         // 0x054
    uint64_t tboot_addr;                      // 0x058
    struct ist_info ist_info;                        // 0x060
    uint64_t acpi_rsdp_addr;                  // 0x070
    uint8_t _pad3[8];                         // 0x078
    uint8_t hd0_info[16];                     // 0x080
    uint8_t hd1_info[16];                     // 0x090
    struct sys_desc_table sys_desc_table;            // 0x0a0
    struct olpc_ofw_header olpc_ofw_header;          // 0x0b0
    uint32_t ext_ramdisk_image;               // 0x0c0
    uint32_t ext_ramdisk_size;                // 0x0c4
    uint32_t ext_cmd_line_ptr;                // 0x0c8
    uint8_t _pad4[112];                       // 0x0cc
    uint32_t cc_blob_address;                 // 0x13c
    uint8_t edid_info[128];                   // 0x140
    struct efi_info efi_info;                        // 0x1c0
    uint32_t alt_mem_k;                       // 0x1e0
    uint32_t scratch;                         // 0x1e4
    uint8_t e820_entries;                     // 0x1e8
    uint8_t eddbuf_entries;                   // 0x1e9
    uint8_t edd_mbr_sig_buf_entries;          // 0x1ea
    uint8_t kbd_status;                       // 0x1eb
    uint8_t secure_boot;                      // 0x1ec
    uint8_t _pad5[2];                         // 0x1ed
    uint8_t sentinel;                         // 0x1ef
    uint8_t _pad6[1];                         // 0x1f0
    setup_header hdr;                         // 0x1f1
    uint8_t _pad7[36];                        // 0x26c
    uint32_t edd_mbr_sig_buffer[EDD_MBR_SIG_MAX];           // 0x290
    boot_e820_entry e820_table[E820_MAX_ENTRIES_PAGE];      // 0x2d0
    uint8_t _pad8[48];                        // 0xcd0
    edd_info eddbuf[EDDMAXNR];                // 0xd00
    uint8_t _pad9[276];                       // 0xeec
};

// A node of the setup_data chain; `data` has `len` bytes and the node takes
// sizeof(setup_data) + len bytes.
struct __attribute__((packed)) setup_data {
    uint64_t next;   // physical address of the next node, 0 ends the chain
    uint32_t type;
    uint32_t len;
    uint8_t data[];
};

struct __attribute__((packed)) setup_indirect {
    uint32_t type;   // the real node type, flagged with SETUP_DATA_INDIRECT
    uint32_t reserved;
    uint64_t len;
    uint64_t addr;
};

struct __attribute__((packed)) efi_setup_data {
    uint64_t fw_vendor;
    uint64_t _unused;
    uint64_t tables;   // the only field read (firmware-table lookup)
    uint64_t smbios;
    uint64_t reserved[8];
};

// SETUP_DATA_CC_BLOB node: the node header, then the blob address.
struct __attribute__((packed)) cc_setup_data {
    uint64_t next;
    uint32_t type;
    uint32_t len;
    uint32_t cc_blob_address;
};

// ---------------------------------------------------------------------------
// Layout checks: every offset and size of the format.
// ---------------------------------------------------------------------------

#define BP_CHECK(rec, field, off, size)                                        \
    static_assert(offsetof(rec, field) == (off), #rec "." #field " offset");   \
    static_assert(sizeof(((rec*)nullptr)->field) == (size), #rec "." #field " size")

static_assert(sizeof(screen_info) == 64);
BP_CHECK(screen_info, orig_x, 0, 1);
BP_CHECK(screen_info, orig_y, 1, 1);
BP_CHECK(screen_info, ext_mem_k, 2, 2);
BP_CHECK(screen_info, orig_video_page, 4, 2);
BP_CHECK(screen_info, orig_video_mode, 6, 1);
BP_CHECK(screen_info, orig_video_cols, 7, 1);
BP_CHECK(screen_info, flags, 8, 1);
BP_CHECK(screen_info, unused2, 9, 1);
BP_CHECK(screen_info, orig_video_ega_bx, 10, 2);
BP_CHECK(screen_info, unused3, 12, 2);
BP_CHECK(screen_info, orig_video_lines, 14, 1);
BP_CHECK(screen_info, orig_video_isVGA, 15, 1);
BP_CHECK(screen_info, orig_video_points, 16, 2);
BP_CHECK(screen_info, lfb_width, 18, 2);
BP_CHECK(screen_info, lfb_height, 20, 2);
BP_CHECK(screen_info, lfb_depth, 22, 2);
BP_CHECK(screen_info, lfb_base, 24, 4);
BP_CHECK(screen_info, lfb_size, 28, 4);
BP_CHECK(screen_info, cl_magic, 32, 2);
BP_CHECK(screen_info, cl_offset, 34, 2);
BP_CHECK(screen_info, lfb_linelength, 36, 2);
BP_CHECK(screen_info, red_size, 38, 1);
BP_CHECK(screen_info, red_pos, 39, 1);
BP_CHECK(screen_info, green_size, 40, 1);
BP_CHECK(screen_info, green_pos, 41, 1);
BP_CHECK(screen_info, blue_size, 42, 1);
BP_CHECK(screen_info, blue_pos, 43, 1);
BP_CHECK(screen_info, rsvd_size, 44, 1);
BP_CHECK(screen_info, rsvd_pos, 45, 1);
BP_CHECK(screen_info, vesapm_seg, 46, 2);
BP_CHECK(screen_info, vesapm_off, 48, 2);
BP_CHECK(screen_info, pages, 50, 2);
BP_CHECK(screen_info, vesa_attributes, 52, 2);
BP_CHECK(screen_info, capabilities, 54, 4);
BP_CHECK(screen_info, ext_lfb_base, 58, 4);
BP_CHECK(screen_info, _reserved, 62, 2);

static_assert(sizeof(apm_bios_info) == 20);
BP_CHECK(apm_bios_info, version, 0, 2);
BP_CHECK(apm_bios_info, cseg, 2, 2);
BP_CHECK(apm_bios_info, offset, 4, 4);
BP_CHECK(apm_bios_info, cseg_16, 8, 2);
BP_CHECK(apm_bios_info, dseg, 10, 2);
BP_CHECK(apm_bios_info, flags, 12, 2);
BP_CHECK(apm_bios_info, cseg_len, 14, 2);
BP_CHECK(apm_bios_info, cseg_16_len, 16, 2);
BP_CHECK(apm_bios_info, dseg_len, 18, 2);

static_assert(sizeof(ist_info) == 16);
BP_CHECK(ist_info, signature, 0, 4);
BP_CHECK(ist_info, command, 4, 4);
BP_CHECK(ist_info, event, 8, 4);
BP_CHECK(ist_info, perf_level, 12, 4);

static_assert(sizeof(sys_desc_table) == 16);
BP_CHECK(sys_desc_table, length, 0, 2);
BP_CHECK(sys_desc_table, table, 2, 14);

static_assert(sizeof(olpc_ofw_header) == 16);
BP_CHECK(olpc_ofw_header, ofw_magic, 0, 4);
BP_CHECK(olpc_ofw_header, ofw_version, 4, 4);
BP_CHECK(olpc_ofw_header, cif_handler, 8, 4);
BP_CHECK(olpc_ofw_header, irq_desc_table, 12, 4);

static_assert(sizeof(efi_info) == 32);
BP_CHECK(efi_info, efi_loader_signature, 0, 4);
BP_CHECK(efi_info, efi_systab, 4, 4);
BP_CHECK(efi_info, efi_memdesc_size, 8, 4);
BP_CHECK(efi_info, efi_memdesc_version, 12, 4);
BP_CHECK(efi_info, efi_memmap, 16, 4);
BP_CHECK(efi_info, efi_memmap_size, 20, 4);
BP_CHECK(efi_info, efi_systab_hi, 24, 4);
BP_CHECK(efi_info, efi_memmap_hi, 28, 4);

static_assert(sizeof(edd_device_params) == 74);
BP_CHECK(edd_device_params, length, 0, 2);
BP_CHECK(edd_device_params, info_flags, 2, 2);
BP_CHECK(edd_device_params, num_default_cylinders, 4, 4);
BP_CHECK(edd_device_params, num_default_heads, 8, 4);
BP_CHECK(edd_device_params, sectors_per_track, 12, 4);
BP_CHECK(edd_device_params, number_of_sectors, 16, 8);
BP_CHECK(edd_device_params, bytes_per_sector, 24, 2);
BP_CHECK(edd_device_params, dpte_ptr, 26, 4);
BP_CHECK(edd_device_params, key, 30, 2);
BP_CHECK(edd_device_params, device_path_info_length, 32, 1);
BP_CHECK(edd_device_params, reserved2, 33, 1);
BP_CHECK(edd_device_params, reserved3, 34, 2);
BP_CHECK(edd_device_params, host_bus_type, 36, 4);
BP_CHECK(edd_device_params, interface_type, 40, 8);
BP_CHECK(edd_device_params, interface_path, 48, 8);
BP_CHECK(edd_device_params, device_path, 56, 16);
BP_CHECK(edd_device_params, reserved4, 72, 1);
BP_CHECK(edd_device_params, checksum, 73, 1);

static_assert(sizeof(edd_info) == 82);
BP_CHECK(edd_info, device, 0, 1);
BP_CHECK(edd_info, version, 1, 1);
BP_CHECK(edd_info, interface_support, 2, 2);
BP_CHECK(edd_info, legacy_max_cylinder, 4, 2);
BP_CHECK(edd_info, legacy_max_head, 6, 1);
BP_CHECK(edd_info, legacy_sectors_per_track, 7, 1);
BP_CHECK(edd_info, params, 8, 74);

static_assert(sizeof(boot_e820_entry) == 20);
BP_CHECK(boot_e820_entry, addr, 0, 8);
BP_CHECK(boot_e820_entry, size, 8, 8);
BP_CHECK(boot_e820_entry, type, 16, 4);

static_assert(sizeof(setup_header) == 123);
BP_CHECK(setup_header, setup_sects, 0x00, 1);
BP_CHECK(setup_header, root_flags, 0x01, 2);
BP_CHECK(setup_header, syssize, 0x03, 4);
BP_CHECK(setup_header, ram_size, 0x07, 2);
BP_CHECK(setup_header, vid_mode, 0x09, 2);
BP_CHECK(setup_header, root_dev, 0x0b, 2);
BP_CHECK(setup_header, boot_flag, 0x0d, 2);
BP_CHECK(setup_header, jump, 0x0f, 2);
BP_CHECK(setup_header, header, 0x11, 4);
BP_CHECK(setup_header, version, 0x15, 2);
BP_CHECK(setup_header, realmode_swtch, 0x17, 4);
BP_CHECK(setup_header, start_sys_seg, 0x1b, 2);
BP_CHECK(setup_header, kernel_version, 0x1d, 2);
BP_CHECK(setup_header, type_of_loader, 0x1f, 1);
BP_CHECK(setup_header, loadflags, 0x20, 1);
BP_CHECK(setup_header, setup_move_size, 0x21, 2);
BP_CHECK(setup_header, code32_start, 0x23, 4);
BP_CHECK(setup_header, ramdisk_image, 0x27, 4);
BP_CHECK(setup_header, ramdisk_size, 0x2b, 4);
BP_CHECK(setup_header, bootsect_kludge, 0x2f, 4);
BP_CHECK(setup_header, heap_end_ptr, 0x33, 2);
BP_CHECK(setup_header, ext_loader_ver, 0x35, 1);
BP_CHECK(setup_header, ext_loader_type, 0x36, 1);
BP_CHECK(setup_header, cmd_line_ptr, 0x37, 4);
BP_CHECK(setup_header, initrd_addr_max, 0x3b, 4);
BP_CHECK(setup_header, kernel_alignment, 0x3f, 4);
BP_CHECK(setup_header, relocatable_kernel, 0x43, 1);
BP_CHECK(setup_header, min_alignment, 0x44, 1);
BP_CHECK(setup_header, xloadflags, 0x45, 2);
BP_CHECK(setup_header, cmdline_size, 0x47, 4);
BP_CHECK(setup_header, hardware_subarch, 0x4b, 4);
BP_CHECK(setup_header, hardware_subarch_data, 0x4f, 8);
BP_CHECK(setup_header, payload_offset, 0x57, 4);
BP_CHECK(setup_header, payload_length, 0x5b, 4);
BP_CHECK(setup_header, setup_data, 0x5f, 8);
BP_CHECK(setup_header, pref_address, 0x67, 8);
BP_CHECK(setup_header, init_size, 0x6f, 4);
BP_CHECK(setup_header, handover_offset, 0x73, 4);
BP_CHECK(setup_header, kernel_info_offset, 0x77, 4);

static_assert(sizeof(boot_params) == BOOT_PARAMS_SIZE);
BP_CHECK(boot_params, screen_info, 0x000, 64);
BP_CHECK(boot_params, apm_bios_info, 0x040, 20);
BP_CHECK(boot_params, _pad2, 0x054, 4);
BP_CHECK(boot_params, tboot_addr, 0x058, 8);
BP_CHECK(boot_params, ist_info, 0x060, 16);
BP_CHECK(boot_params, acpi_rsdp_addr, 0x070, 8);
BP_CHECK(boot_params, _pad3, 0x078, 8);
BP_CHECK(boot_params, hd0_info, 0x080, 16);
BP_CHECK(boot_params, hd1_info, 0x090, 16);
BP_CHECK(boot_params, sys_desc_table, 0x0a0, 16);
BP_CHECK(boot_params, olpc_ofw_header, 0x0b0, 16);
BP_CHECK(boot_params, ext_ramdisk_image, 0x0c0, 4);
BP_CHECK(boot_params, ext_ramdisk_size, 0x0c4, 4);
BP_CHECK(boot_params, ext_cmd_line_ptr, 0x0c8, 4);
BP_CHECK(boot_params, _pad4, 0x0cc, 112);
BP_CHECK(boot_params, cc_blob_address, 0x13c, 4);
BP_CHECK(boot_params, edid_info, 0x140, 128);
BP_CHECK(boot_params, efi_info, 0x1c0, 32);
BP_CHECK(boot_params, alt_mem_k, 0x1e0, 4);
BP_CHECK(boot_params, scratch, 0x1e4, 4);
BP_CHECK(boot_params, e820_entries, 0x1e8, 1);
BP_CHECK(boot_params, eddbuf_entries, 0x1e9, 1);
BP_CHECK(boot_params, edd_mbr_sig_buf_entries, 0x1ea, 1);
BP_CHECK(boot_params, kbd_status, 0x1eb, 1);
BP_CHECK(boot_params, secure_boot, 0x1ec, 1);
BP_CHECK(boot_params, _pad5, 0x1ed, 2);
BP_CHECK(boot_params, sentinel, 0x1ef, 1);
BP_CHECK(boot_params, _pad6, 0x1f0, 1);
BP_CHECK(boot_params, hdr, 0x1f1, 123);
BP_CHECK(boot_params, _pad7, 0x26c, 36);
BP_CHECK(boot_params, edd_mbr_sig_buffer, 0x290, 64);
BP_CHECK(boot_params, e820_table, 0x2d0, 2560);
BP_CHECK(boot_params, _pad8, 0xcd0, 48);
BP_CHECK(boot_params, eddbuf, 0xd00, 492);
BP_CHECK(boot_params, _pad9, 0xeec, 276);

static_assert(sizeof(setup_data) == 16);
BP_CHECK(setup_data, next, 0, 8);
BP_CHECK(setup_data, type, 8, 4);
BP_CHECK(setup_data, len, 12, 4);
static_assert(offsetof(setup_data, data) == 16, "setup_data.data offset");

static_assert(sizeof(setup_indirect) == 24);
BP_CHECK(setup_indirect, type, 0, 4);
BP_CHECK(setup_indirect, reserved, 4, 4);
BP_CHECK(setup_indirect, len, 8, 8);
BP_CHECK(setup_indirect, addr, 16, 8);

static_assert(sizeof(efi_setup_data) == 96);
BP_CHECK(efi_setup_data, fw_vendor, 0, 8);
BP_CHECK(efi_setup_data, tables, 16, 8);
BP_CHECK(efi_setup_data, smbios, 24, 8);
BP_CHECK(efi_setup_data, reserved, 32, 64);

static_assert(sizeof(cc_setup_data) == 20);
BP_CHECK(cc_setup_data, cc_blob_address, 16, 4);

#undef BP_CHECK

// ---------------------------------------------------------------------------
// The page in use
// ---------------------------------------------------------------------------

// Set by each road's first user of the page (paging-depth choice, identity
// map, extraction sequence, UEFI stub). In the image its one definition lives
// in .data, not .bss: the paging-depth choice stores it before the self-copy,
// the copy does not carry the bss, and the relocated code clears its bss.
#pragma GCC visibility push(hidden)
extern "C" boot_params* active_boot_params;
#pragma GCC visibility pop

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

// Physical address of the kernel command line: ext_cmd_line_ptr * 2^32 +
// hdr.cmd_line_ptr. 0 means there is none.
inline uint64_t boot_cmdline_addr(const boot_params* bp)
{
    return ((uint64_t)bp->ext_cmd_line_ptr << 32) | (uint64_t)bp->hdr.cmd_line_ptr;
}

// Initrd address and size: the ext_ fields give the high halves.
inline uint64_t boot_ramdisk_addr(const boot_params* bp)
{
    return ((uint64_t)bp->ext_ramdisk_image << 32) | (uint64_t)bp->hdr.ramdisk_image;
}

inline uint64_t boot_ramdisk_size(const boot_params* bp)
{
    return ((uint64_t)bp->ext_ramdisk_size << 32) | (uint64_t)bp->hdr.ramdisk_size;
}

// The loader counts are outside input: every reader goes through these so a
// bad count never walks past its table in the page.
inline uint32_t e820_count(const boot_params* bp)
{
    uint32_t n = bp->e820_entries;
    return n < E820_MAX_ENTRIES_PAGE ? n : E820_MAX_ENTRIES_PAGE;
}

inline uint32_t eddbuf_count(const boot_params* bp)
{
    uint32_t n = bp->eddbuf_entries;
    return n < EDDMAXNR ? n : EDDMAXNR;
}

inline uint32_t edd_mbr_sig_count(const boot_params* bp)
{
    uint32_t n = bp->edd_mbr_sig_buf_entries;
    return n < EDD_MBR_SIG_MAX ? n : EDD_MBR_SIG_MAX;
}

// Bytes a setup_data node occupies: its 16-byte header plus its data.
inline uint64_t setup_data_node_size(uint32_t len)
{
    return (uint64_t)sizeof(setup_data) + len;
}
