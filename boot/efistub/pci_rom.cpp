// PCI option ROMs as setup_data nodes (see device_info.h).
#include "boot/efistub/device_info.h"

#include "boot/efistub/console.h"
#include "boot/efistub/efi_protocols.h"
#include "boot/efistub/exit_boot.h"
#include "boot/efistub/fwcall.h"
#include "boot/efistub/fwcall_devices.h"
#include "boot/extract/string.h"

// The handles of `protocol` in a pool buffer; null when there are none or
// the firmware would not list them. *count is the number of handles.
void* locate_protocol_handles(const efi_guid_t* protocol, uint64_t* count, bool report)
{
    uint64_t size = 0;
    // A probe without a buffer: only EFI_BUFFER_TOO_SMALL brings a usable byte count in size. Any
    // other answer, success included, counts as no handles, and *count stays unwritten.
    efi_status_t status = bs_locate_handle(ByProtocol, protocol, nullptr, &size, nullptr);
    if (status != EFI_BUFFER_TOO_SMALL)
        return nullptr;
    void* handles = nullptr;
    if (bs_allocate_pool(EfiLoaderData, size, &handles) != EFI_SUCCESS) {
        // report governs this message alone; the other failures return null silently.
        if (report)
            stub_print(STUB_ERR "ERROR: Failed to allocate memory for 'pci_handle'\n");
        return nullptr;
    }
    uint64_t capacity = size;
    if (bs_locate_handle(ByProtocol, protocol, nullptr, &size, handles) != EFI_SUCCESS) {
        bs_free_pool(handles);
        return nullptr;
    }
    // Never more handles than the buffer holds, whatever size comes back.
    *count = (size < capacity ? size : capacity) / efi_handle_width();
    // The buffer now belongs to the caller, who must free it with bs_free_pool.
    return handles;
}

namespace {

// Builds one node, a pci_setup_rom header followed by the ROM image, and links it into bp's setup
// data. Linking comes last and each earlier failure frees the block, so the list never receives a
// half-filled node.
void attach_rom(boot_params* bp, void* pci)
{
    uint64_t romsize = efi_field<EFI_PCI_IO_PROTOCOL>(pci, EFI_FIELD(RomSize));
    const void* romimage = efi_pointer(efi_field<EFI_PCI_IO_PROTOCOL>(pci, EFI_FIELD(RomImage)));
    if (romsize < 1 || romsize > PCI_ROM_MAX_SIZE || !romimage)
        return;
    void* block = nullptr;
    if (bs_allocate_pool(EfiLoaderData, sizeof(pci_setup_rom) + romsize, &block) != EFI_SUCCESS) {
        stub_print(STUB_ERR "ERROR: Failed to allocate memory for 'rom'\n");
        return;
    }
    pci_setup_rom* rom = static_cast<pci_setup_rom*>(block);
    // Pool memory is not cleared by the firmware. Only the header needs zeroing, because the copy
    // below fills the image area completely.
    boot_memset(rom, 0, sizeof *rom);
    rom->data.type = SETUP_DATA_PCI_ROM;
    // len counts what follows the generic setup_data header: the remaining pci_setup_rom fields
    // plus the image. It is therefore larger than pcilen, which is the image size alone.
    rom->data.len = (uint32_t)(sizeof *rom - sizeof rom->data + romsize);
    rom->pcilen = romsize;
    if (pci_io_config_read(pci, EfiPciIoWidthUint16, 0, 1, &rom->vendor) != EFI_SUCCESS) {
        stub_print(STUB_ERR "ERROR: Failed to read rom->vendor\n");
        bs_free_pool(block);
        return;
    }
    if (pci_io_config_read(pci, EfiPciIoWidthUint16, 2, 1, &rom->devid) != EFI_SUCCESS) {
        stub_print(STUB_ERR "ERROR: Failed to read rom->devid\n");
        bs_free_pool(block);
        return;
    }
    if (pci_io_get_location(pci, &rom->segment, &rom->bus, &rom->device, &rom->function) !=
        EFI_SUCCESS) {
        bs_free_pool(block);
        return;
    }
    boot_memcpy(rom->romdata, romimage, romsize);
    // From here the list refers to the block, so it must not be freed.
    append_setup_data(bp, static_cast<setup_data*>(block));
}

} // namespace

void attach_pci_option_roms(boot_params* bp)
{
    uint64_t count = 0;
    void* handles = locate_protocol_handles(&EFI_PCI_IO_PROTOCOL_GUID, &count, true);
    if (!handles)
        return;
    for (uint64_t i = 0; i < count; i++) {
        void* pci = nullptr;
        // A success status with a null interface is skipped too, since attach_rom reads fields
        // through the pointer at once.
        if (bs_handle_protocol(efi_handle_at(handles, i), &EFI_PCI_IO_PROTOCOL_GUID, &pci) !=
                EFI_SUCCESS ||
            !pci)
            continue;
        attach_rom(bp, pci);
    }
    // Only the handle list is released; the ROM nodes stay allocated for whoever reads the setup
    // data.
    bs_free_pool(handles);
}
