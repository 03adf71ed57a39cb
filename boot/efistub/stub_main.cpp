// The main sequence of the stub (see stub_main.h): firmware checks, options,
// kernel placement and decode, the tables handed to the kernel, the exit from
// boot services and the jump.
#include "boot/efistub/stub_main.h"

#include "boot/coco/sev.h"
#include "boot/coco/snp.h"

#include "boot/efistub/config_table.h"
#include "boot/efistub/console.h"
#include "boot/efistub/device_info.h"
#include "boot/efistub/efi_protocols.h"
#include "boot/efistub/exit_boot.h"
#include "boot/efistub/mem_protect.h"
#include "boot/efistub/memory.h"
#include "boot/efistub/fwcall.h"
#include "boot/efistub/globals.h"
#include "boot/efistub/graphics.h"
#include "boot/efistub/options.h"
#include "boot/efistub/paging_switch.h"
#include "boot/efistub/random.h"
#include "boot/efistub/secureboot.h"
#include "boot/efistub/settings.h"
#include "boot/extract/diag.h"
#include "boot/extract/string.h"
#include "boot/extract/unpack.h"
#include "boot/efistub/initrd.h"
#include "boot/efistub/tpm.h"
#include "boot/placement/entropy.h"
#include "boot/placement/kaslr.h"
#include "boot/setup_data_walk.h"

namespace {

// AMI firmware of revision 2.00 or older cannot place the kernel at a random
// physical address.
constexpr uint32_t AMI_FIXED_SLOT_MAX_REVISION = 0x20000;
constexpr char16_t AMI_VENDOR[] = u"American Megatrends";
constexpr char16_t APPLE_VENDOR[] = u"Apple";

// What the kernel proper finds in alt_mem_k on this road.
constexpr uint32_t STUB_ALT_MEM_K = 0x8000;

uint64_t system_table_field_revision(const void* systab)
{
    return efi_field<EFI_SYSTEM_TABLE>(systab, EFI_FIELD(Hdr.Revision));
}

[[noreturn]] void fail(efi_handle_t image_handle, efi_status_t status)
{
    stub_print(STUB_ERR "ERROR: efi_stub_entry() failed!\n");
    exit_to_firmware(image_handle, status);
}

// The DXE services table, kept only when its header says what it is.
void find_dxe_services()
{
    firmware_dxe_services = find_config_table(DXE_SERVICES_TABLE_GUID);
    if (firmware_dxe_services
        && static_cast<const EFI_TABLE_HEADER*>(firmware_dxe_services)->Signature
               != DXE_SERVICES_SIGNATURE) {
        stub_print(STUB_WARNING "WARNING: Ignoring DXE services table: invalid signature\n");
        firmware_dxe_services = nullptr;
    }
}

// The seed that places the kernel: its low half picks the physical slot, its
// high half the virtual offset. Returns the virtual offset.
uint64_t choose_placement(boot_params* bp, const void* systab, uint64_t* seed)
{
    *seed = 0;
    if (stub_nokaslr)
        return kernel_phys_base;
    // Without an RNG protocol the seed stays 0 and the mix alone decides.
    get_rng_bytes(sizeof *seed, reinterpret_cast<uint8_t*>(seed));
    *seed ^= mix_boot_entropy();
    const uint64_t virt_offset = kernel_virt_offset(*seed, kernel_virt_window());
    if (system_table_field_revision(systab) <= AMI_FIXED_SLOT_MAX_REVISION
        && firmware_vendor_is(AMI_VENDOR)) {
        stub_print(STUB_DEBUG
                   "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
        *seed &= ~0xffffffffull;
    }
    bp->hdr.loadflags |= LOADFLAG_RANDOMIZED;
    return virt_offset;
}

// Pages for the kernel, the decode into them and their protection. Returns
// the kernel's entry address; leaves through fail() on any error.
uint64_t place_kernel(efi_handle_t image_handle, uint64_t seed, uint64_t virt_offset)
{
    const uint64_t size = kernel_alloc_size();
    const uint64_t alloc_max = firmware_native_64 ? ~0ull : 0xffffffffull;
    uint64_t addr = 0;
    efi_status_t status = alloc_random_slot(size, PLACEMENT_ALIGN, &addr, (uint32_t)seed,
                                            EfiLoaderCode, kernel_phys_base, alloc_max);
    if (status != EFI_SUCCESS) {
        stub_print(STUB_ERR "ERROR: Failed to decompress kernel\n");
        fail(image_handle, status);
    }

    const unpack_result kernel =
        unpack_kernel_image(reinterpret_cast<uint8_t*>((uintptr_t)addr), virt_offset);
    if (kernel.error) {
        // A payload that decoded but cannot be placed or relocated is one the
        // image was built wrong with: nothing to go back to.
        if (!kernel.in_decoder)
            boot_fatal(kernel.message);
        report_decompress_error(kernel.message);
        release_pages(size, addr);
        stub_print(STUB_ERR "ERROR: Failed to decompress kernel\n");
        fail(image_handle, EFI_LOAD_ERROR);
    }

    status = make_range_executable(addr, kernel_mem_size);
    if (status != EFI_SUCCESS) {
        stub_print(STUB_ERR "ERROR: Failed to decompress kernel\n");
        fail(image_handle, status);
    }
    return addr + kernel.entry;
}

void load_initrd(efi_handle_t image_handle, boot_params* bp)
{
    kavro_efi_initrd* initrd = nullptr;
    const efi_status_t status =
        load_initrd_image(firmware_loaded_image, bp->hdr.initrd_addr_max, ~0ull, &initrd);
    if (status != EFI_SUCCESS)
        fail(image_handle, status); // the loader printed its own message
    if (!initrd || !initrd->size)
        return;
    bp->hdr.ramdisk_image = (uint32_t)initrd->base;
    bp->ext_ramdisk_image = (uint32_t)(initrd->base >> 32);
    bp->hdr.ramdisk_size = (uint32_t)initrd->size;
    bp->ext_ramdisk_size = (uint32_t)(initrd->size >> 32);
}

// GOP first; UGA when there is no GOP or it could not be set up. Never fails.
void setup_graphics(boot_params* bp)
{
    boot_memset(&bp->screen_info, 0, sizeof bp->screen_info);
    uint64_t size = 0;
    efi_status_t status =
        bs_locate_handle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr);
    if (status == EFI_BUFFER_TOO_SMALL)
        status = select_graphics_mode(&bp->screen_info, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
    else
        status = EFI_NOT_FOUND;
    if (status != EFI_SUCCESS)
        uga_fallback(&bp->screen_info);
}

// Lets firmware that can hand memory over unaccepted do so.
void allow_unaccepted_memory()
{
    void* protocol = nullptr;
    if (bs_locate_protocol(&MEMORY_ACCEPTANCE_PROTOCOL_GUID, nullptr, &protocol) != EFI_SUCCESS
        || !protocol)
        return;
    if (memory_acceptance_allow(protocol) != EFI_SUCCESS)
        stub_print(STUB_ERR "ERROR: Memory acceptance protocol failed\n");
}

} // namespace

uint64_t kernel_alloc_size()
{
    const uint64_t need =
        payload_unpacked_size > kernel_mem_size ? payload_unpacked_size : kernel_mem_size;
    return (need + PLACEMENT_ALIGN - 1) & ~(PLACEMENT_ALIGN - 1);
}

uint64_t kernel_virt_window()
{
    return KERNEL_MAP_LIMIT - kernel_phys_base - kernel_mem_size;
}

uint64_t kernel_virt_offset(uint64_t seed, uint64_t window)
{
    const uint64_t share = (window * (seed >> 32)) >> 32;
    return (kernel_phys_base + share) & ~(PLACEMENT_ALIGN - 1);
}

bool firmware_vendor_is(const char16_t* expected)
{
    const uint64_t vendor = efi_field<EFI_SYSTEM_TABLE>(firmware_systab, EFI_FIELD(FirmwareVendor));
    if (!vendor)
        return false;
    const char16_t* unit = static_cast<const char16_t*>(efi_pointer(vendor));
    for (;; ++unit, ++expected) {
        if (*unit != *expected)
            return false;
        if (!*expected)
            return true;
    }
}

void report_decompress_error(const char* message)
{
    stub_print(STUB_WARNING "WARNING: Decompression failed: %s\n", message);
}

void efi_stub_entry(efi_handle_t image_handle, void* system_table, boot_params* bp)
{
    active_boot_params = bp;
    firmware_systab = system_table;

    if (static_cast<const EFI_TABLE_HEADER*>(system_table)->Signature != EFI_SYSTEM_TABLE_SIGNATURE)
        exit_to_firmware(image_handle, EFI_INVALID_PARAMETER);

    const uint64_t unsupported = snp_unsupported_features(read_sev_status());
    if (unsupported) {
        stub_print(STUB_ERR "ERROR: Unsupported SEV-SNP features detected: 0x%llx\n",
                   (unsigned long long)unsupported);
        exit_to_firmware(image_handle, EFI_UNSUPPORTED);
    }

    find_dxe_services();
    // Absent on older firmware: the pointer then stays null.
    firmware_memattr = nullptr;
    bs_locate_protocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr, &firmware_memattr);

    efi_status_t status = efi_setup_5level_paging();
    if (status != EFI_SUCCESS) {
        stub_print(STUB_ERR "ERROR: efi_setup_5level_paging() failed!\n");
        fail(image_handle, status);
    }

    const uint64_t cmdline = boot_cmdline_addr(bp);
    status = parse_stub_options(reinterpret_cast<const char*>((uintptr_t)cmdline));
    if (status != EFI_SUCCESS) {
        stub_print(STUB_ERR "ERROR: Failed to parse options\n");
        fail(image_handle, status);
    }

    // A loader's setup_data chain that comes back on itself would hold the
    // nodes appended below, and the kernel proper, in an endless walk; it is
    // refused while the firmware can still be told.
    if (setup_data_chain_loops(bp->hdr.setup_data)) {
        stub_print(STUB_ERR "ERROR: %s\n", SETUP_DATA_LOOP_MESSAGE);
        fail(image_handle, EFI_INVALID_PARAMETER);
    }

    uint64_t seed = 0;
    const uint64_t virt_offset = choose_placement(bp, system_table, &seed);
    const uint64_t kernel_entry = place_kernel(image_handle, seed, virt_offset);

    load_initrd(image_handle, bp);

    // A value a loader already put there stays.
    if (!bp->secure_boot)
        bp->secure_boot = query_secure_boot();

    install_seed_table();
    save_tpm_event_log();

    setup_graphics(bp);
    attach_pci_option_roms(bp);
    if (firmware_vendor_is(APPLE_VENDOR))
        attach_apple_properties(bp);
    allow_unaccepted_memory();

    e820_extension extension = {};
    status = exit_boot(bp, image_handle, &extension);
    if (status != EFI_SUCCESS) {
        stub_print(STUB_ERR "ERROR: exit_boot() failed!\n");
        fail(image_handle, status);
    }

    // No firmware service from here on.
    bp->alt_mem_k = STUB_ALT_MEM_K;
    // Rows that did not fit cannot be reported any more; the kernel gets
    // those that did.
    convert_memory_map_to_e820(bp, extension.node, extension.size);
    detect_sev(bp);
    // Leaves interrupts off, as the kernel expects them.
    efi_switch_paging_depth();
    jump_to_kernel(kernel_entry, bp);
}
