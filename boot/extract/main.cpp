// The main extraction sequence of the boot-protocol roads: settle the page,
// bring up the console and the heap, let placement choose where the kernel
// proper goes, check that choice, decode and relocate the kernel, and return
// where to enter it.
#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/extract/canonical.h"
#include "boot/extract/console.h"
#include "boot/extract/diag.h"
#include "boot/extract/heap.h"
#include "boot/extract/main.h"
#include "boot/extract/string.h"
#include "boot/extract/unpack.h"
#include "boot/coco/tdx.h"
#include "boot/coco/unaccepted.h"
#include "boot/kernel_layout.h"
#include "boot/placement/acpi.h"
#include "boot/placement/idt.h"
#include "boot/placement/kaslr.h"
#include "boot/setup_data_walk.h"

namespace {

constexpr uint64_t kMaxHeapAddress = 0x3fffffffffffull;

struct keep_row {
    uint32_t offset;
    uint32_t length;
};

}  // namespace

// The fields a page whose sentinel is set may still be trusted with; every
// other byte is cleared.
extern "C" const keep_row scrub_keep_list[20] = {
    {0x000, 64},   // screen_info
    {0x040, 20},   // apm_bios_info
    {0x058, 8},    // tboot_addr
    {0x060, 16},   // ist_info
    {0x080, 16},   // hd0_info
    {0x090, 16},   // hd1_info
    {0x0a0, 16},   // sys_desc_table
    {0x0b0, 16},   // olpc_ofw_header
    {0x1c0, 32},   // efi_info
    {0x1e0, 4},    // alt_mem_k
    {0x1e4, 4},    // scratch
    {0x1e8, 1},    // e820_entries
    {0x1e9, 1},    // eddbuf_entries
    {0x1ea, 1},    // edd_mbr_sig_buf_entries
    {0x290, 64},   // edd_mbr_sig_buffer
    {0x1ec, 1},    // secure_boot
    {0x1f1, 123},  // hdr
    {0x2d0, 2560}, // e820_table
    {0xd00, 492},  // eddbuf
    {0x13c, 4},    // cc_blob_address
};

__attribute__((section(".bss.boot_params_scratch"), aligned(4096)))
uint8_t boot_params_scratch[BOOT_PARAMS_SIZE];

// The one placement record of the boot, zero in the bss as the choice expects.
static placement_state kernel_placement;

uint64_t extraction_needed_size()
{
    uint64_t size = payload_unpacked_size;
    if (kernel_mem_size > size) size = kernel_mem_size;
    return (size + PLACEMENT_ALIGN - 1) & ~(PLACEMENT_ALIGN - 1);
}

namespace {

void scrub_boot_params(boot_params* bp, uint8_t* scratch)
{
    auto* page = reinterpret_cast<uint8_t*>(bp);
    memset(scratch, 0, BOOT_PARAMS_SIZE);
    for (const keep_row& row : scrub_keep_list)
        memcpy(scratch + row.offset, page + row.offset, row.length);
    memcpy(page, scratch, BOOT_PARAMS_SIZE);
}

// The identity-map set-up ends its walk quietly at a setup_data node it
// cannot reach or where the chain comes back on itself, since nothing can
// print there; the boot stops over either here, where the console can say
// why, rather than leave the chain to readers that may never run.
void check_setup_data_chain(const boot_params* bp)
{
    setup_data_walk walk = setup_data_walk_from(bp->hdr.setup_data);
    for (; walk.node; setup_data_walk_next(walk))
        require_canonical(walk.node, sizeof(setup_data), "setup_data");
    if (walk.looped) boot_fatal(SETUP_DATA_LOOP_MESSAGE);
}

void check_placement(uint64_t output, uint64_t virt, uint64_t needed, uint64_t heap)
{
    if (output & (PLACEMENT_ALIGN - 1)) boot_fatal("Destination physical address inappropriately aligned");
    if (virt & (PLACEMENT_ALIGN - 1)) boot_fatal("Destination virtual address inappropriately aligned");
    if (heap > kMaxHeapAddress) boot_fatal("Destination address too large");
    if (virt + needed > KERNEL_MAP_LIMIT)
        boot_fatal("Destination virtual address is beyond the kernel mapping area");
}

}  // namespace

#if !defined(BOOT_HOSTED)
// The image's own 64 KiB heap area; host tests supply an address of their own,
// since a host address would fail the "too large" check.
extern "C" uint8_t* extraction_heap_area() { return boot_heap_area; }
#endif

extern "C" uint64_t decompressor_main(boot_params* bp, uint64_t output)
{
    setup_header hdr = bp->hdr;
    hdr.loadflags &= static_cast<uint8_t>(~LOADFLAG_RANDOMIZED);
    bp->hdr.loadflags = hdr.loadflags;
    uint64_t virt = kernel_phys_base;
    active_boot_params = bp;

    if (bp->sentinel) scrub_boot_params(bp, boot_params_scratch);

    screen_info si = bp->screen_info;
    if (si.orig_video_mode == VIDEO_MODE_MONO_TEXT) {
        early_console.vga_base = VGA_TEXT_MONO_BASE;
        early_console.vga_crtc_port = VGA_CRTC_MONO_INDEX;
    } else {
        early_console.vga_base = VGA_TEXT_COLOUR_BASE;
        early_console.vga_crtc_port = VGA_CRTC_COLOUR_INDEX;
    }
    early_console.lines = si.orig_video_lines;
    early_console.cols = si.orig_video_cols;

    port_io_install_defaults();
    detect_tdx();
    early_console_setup();

    // The scanners took a command line they cannot reach for none; the boot
    // stops over it now that the console can say why.
    const uint64_t cmdline = boot_cmdline_addr(bp);
    if (cmdline) require_canonical(cmdline, 1, "the command line");
    check_setup_data_chain(bp);

    bp->acpi_rsdp_addr = locate_rsdp();

    const uint64_t heap = reinterpret_cast<uint64_t>(extraction_heap_area());
    boot_heap_install(heap, BOOT_HEAP_SIZE);

    const uint64_t needed = extraction_needed_size();
    pick_kernel_location(kernel_placement, reinterpret_cast<uint64_t>(kernel_payload), payload_packed_size,
                         &output, needed, &virt);
    check_placement(output, virt, needed, heap);

    if (find_unaccepted_table()) accept_marked_memory(output, output + needed);

    // Nothing else may use the window once unpacking went wrong: every
    // failure, the decoder's included, stops the boot here.
    const unpack_result kernel = unpack_kernel_image(reinterpret_cast<uint8_t*>(output), virt);
    if (kernel.error) boot_fatal(kernel.message);

    drop_boot_idt();
    return output + kernel.entry;
}
