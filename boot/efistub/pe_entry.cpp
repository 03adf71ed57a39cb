// The PE road: 64-bit firmware starts the image as a UEFI application. There
// is no boot-parameter page from anybody, so the one inside the image is
// filled and the command line is built from the image's load options.
#include "boot/efistub/fwcall.h"
#include "boot/efistub/globals.h"
#include "boot/efistub/console.h"
#include "boot/efistub/load_options.h"
#include "boot/efistub/stub_main.h"

namespace {

// What the page says about the loader on this road: read-only root, the
// "normal" video mode, and the loader id of a UEFI stub start.
constexpr uint16_t PE_ROOT_FLAGS = 1;
constexpr uint16_t PE_VID_MODE = 0xffff;
constexpr uint8_t PE_TYPE_OF_LOADER = 0x21;

} // namespace

// The image's AddressOfEntryPoint, called with the firmware's convention.
// stub_boot_params lies in the bss, which the firmware's image loader
// provides zero-filled.
extern "C" EFIAPI efi_status_t pe_entry64(efi_handle_t image_handle, void* system_table)
{
    firmware_systab = system_table;
    if (static_cast<const EFI_TABLE_HEADER*>(system_table)->Signature != EFI_SYSTEM_TABLE_SIGNATURE)
        exit_to_firmware(image_handle, EFI_INVALID_PARAMETER);

    efi_status_t status =
        bs_handle_protocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &firmware_loaded_image);
    if (status != EFI_SUCCESS) {
        stub_print(STUB_ERR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
        exit_to_firmware(image_handle, status);
    }

    boot_params* bp = &stub_boot_params;
    bp->hdr.root_flags = PE_ROOT_FLAGS;
    bp->hdr.vid_mode = PE_VID_MODE;
    bp->hdr.type_of_loader = PE_TYPE_OF_LOADER;

    uint32_t size = 0;
    const char* cmdline = load_options_to_cmdline(firmware_loaded_image, &size);
    if (!cmdline)
        exit_to_firmware(image_handle, EFI_OUT_OF_RESOURCES);
    const uint64_t addr = (uint64_t)(uintptr_t)cmdline;
    bp->hdr.cmd_line_ptr = (uint32_t)addr;
    bp->ext_cmd_line_ptr = (uint32_t)(addr >> 32);

    efi_stub_entry(image_handle, system_table, bp);
}
