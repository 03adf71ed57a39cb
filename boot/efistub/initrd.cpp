// Initrd loading (see initrd.h).
#include "boot/efistub/initrd.h"

#include "boot/efistub/console.h"
#include "boot/efistub/efi_protocols.h"
#include "boot/efistub/fwcall.h"
#include "boot/efistub/fwcall_media.h"
#include "boot/efistub/load_options.h"
#include "boot/efistub/memory.h"
#include "boot/efistub/settings.h"
#include "boot/efistub/tpm.h"
#include "boot/extract/string.h"

// Gets the initrd into pages of its own and publishes their address and size through a
// configuration table. load_initrd_image tries the LoadFile2 provider first, and only its
// EFI_NOT_FOUND leads on to load_initrd_files. That function loops over the load options:
// next_name cuts out a name, open_volume finds its volume and append_file adds the contents to one
// initrd_area. On success the pages and the table block stay allocated for the kernel; on a
// failure the pages loaded so far are released.
void* initrd_text_to_path = nullptr;

// The lengths count each node's 4-byte header: 4 + 16 GUID bytes make the 20 of the first node,
// and the bare end node is 4, giving 24 in all.
const uint8_t initrd_media_device_path[24] = {
    EFI_DEV_MEDIA, EFI_DEV_MEDIA_VENDOR, 20, 0,
    // KAVRO_EFI_INITRD_MEDIA_GUID
    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
    0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68,
    EFI_DEV_END_PATH, EFI_DEV_END_ENTIRE, 4, 0,
};

namespace {

constexpr uint64_t PAGE = 4096;

// EFI_FILE_INFO's fixed part followed by the file name.
struct file_info_record {
    EFI_FILE_INFO info;
    // Must follow info directly, because the firmware writes the file name right behind the fixed
    // part. The assertion checks this: 80 + 256 * 2 = 592.
    char16_t name[INITRD_NAME_UNITS];
};
static_assert(sizeof(file_info_record) == 592);

// Gives 0 for 0, 4096 for 1 and for 4096, and 8192 for 4097. The sum wraps for sizes above the
// last page boundary, so append_file rejects those before calling it.
uint64_t page_round(uint64_t size)
{
    return (size + PAGE - 1) & ~(PAGE - 1);
}

const char LOAD_FAILED[] = STUB_ERR "ERROR: Failed to load initrd: 0x%lx\n";

// The provider's data at *base, *size bytes as the loading call reports
// them, in pages allocated for the *held bytes the sizing call asked for.
efi_status_t load_through_load_file2(uint64_t hard_limit, uint64_t* base, uint64_t* size,
                                     uint64_t* held)
{
    // A local pointer, because bs_locate_device_path moves it past the nodes it matched; the load
    // calls below receive what remains of the path.
    const void* path = initrd_media_device_path;
    efi_handle_t handle = nullptr;
    efi_status_t status = bs_locate_device_path(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
    // EFI_NOT_FOUND from here tells load_initrd_image that there is no provider, so it turns to
    // the "initrd=" files.
    if (status != EFI_SUCCESS)
        return status;
    void* lf2 = nullptr;
    status = bs_handle_protocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &lf2);
    if (status != EFI_SUCCESS)
        return status;

    uint64_t wanted = 0;
    // With a null buffer the provider can only report the size it needs. Any answer but
    // EFI_BUFFER_TOO_SMALL becomes EFI_LOAD_ERROR, which the caller reports instead of falling
    // back to files.
    if (load_file2_load_file(lf2, path, &wanted, nullptr) != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    uint64_t addr = 0;
    status = allocate_pages_below(wanted, &addr, hard_limit);
    if (status != EFI_SUCCESS)
        return status;
    // The call overwrites got, while wanted keeps the allocated size that a release needs.
    uint64_t got = wanted;
    status = load_file2_load_file(lf2, path, &got, efi_pointer(addr));
    // A provider that claims more than the buffer it was given holds is not
    // believed.
    if (status != EFI_SUCCESS || got > wanted) {
        release_pages(wanted, addr);
        return EFI_LOAD_ERROR;
    }
    *base = addr;
    *size = got;
    *held = wanted;
    return EFI_SUCCESS;
}

// The next name after `prefix` in options[*pos, units), copied into `name`
// (always terminated); false when there is none.
bool next_name(const char16_t* options, uint32_t units, uint32_t* pos, const char16_t* prefix,
               uint32_t prefix_units, char16_t* name)
{
    // i is the index just behind a candidate prefix, so the loop ends unless at least one unit
    // follows it. In "initrd=a initrd=b" (17 units) the first match has i = 7 and leaves *pos at
    // 9; the next has i = 16 and yields "b".
    uint32_t i = *pos + prefix_units;
    for (; i < units; i++)
        if (!boot_memcmp(options + i - prefix_units, prefix, prefix_units * 2))
            break;
    if (i >= units)
        return false;
    while (i < units && (options[i] == u'/' || options[i] == u'\\'))
        i++;
    uint32_t n = 0;
    // Stops at 255 units to leave room for the terminator.
    while (i < units && n < INITRD_NAME_UNITS - 1) {
        char16_t c = options[i];
        if (c == 0 || c == u'\n' || c == u' ') {
            // Steps over the separator, so the next search starts behind it.
            i++;
            break;
        }
        name[n++] = c;
        i++;
    }
    name[n] = 0;
    *pos = i;
    return true;
}

// The volume holding `name`: a device path the name spells, else the image's
// own device. The name is replaced by the path's file part in the first case.
efi_status_t open_volume(const void* loaded_image, char16_t* name, void** volume)
{
    // This status and EFI_NOT_FOUND both lead to the image's own device below; here it stands for
    // firmware without the text protocol.
    efi_status_t status = EFI_UNSUPPORTED;
    if (!initrd_text_to_path)
        bs_locate_protocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr, &initrd_text_to_path);
    if (initrd_text_to_path) {
        const void* path = dp_from_text_convert_path(initrd_text_to_path, name);
        efi_handle_t handle = nullptr;
        void* fs = nullptr;
        status = EFI_NOT_FOUND;
        // On a match, path is left at the nodes behind the volume's own, which should be the file
        // part.
        if (path && bs_locate_device_path(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &path, &handle) ==
                        EFI_SUCCESS &&
            bs_handle_protocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs) ==
                EFI_SUCCESS) {
            const efi_generic_dev_path* node = static_cast<const efi_generic_dev_path*>(path);
            // The text did name a volume, so a remainder that is not a file path node is an error
            // and does not fall back to the image's device.
            if (node->type != EFI_DEV_MEDIA || node->sub_type != EFI_DEV_MEDIA_FILE) {
                stub_print(STUB_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n",
                           node->type, node->sub_type);
                return EFI_LOAD_ERROR;
            }
            // At most 255 units, and always terminated.
            uint32_t bytes = node->length < sizeof(efi_generic_dev_path)
                                 ? 0
                                 : node->length - sizeof(efi_generic_dev_path);
            if (bytes > (INITRD_NAME_UNITS - 1) * 2)
                bytes = (INITRD_NAME_UNITS - 1) * 2;
            // For "a.gz" with its 0 the node length is 4 + 10, so 10 bytes are copied and the
            // extra terminator goes to name[5].
            boot_memcpy(name, node + 1, bytes);
            name[bytes / 2] = 0;
            status = sfs_open_volume(fs, volume);
            if (status != EFI_SUCCESS)
                stub_print(STUB_ERR "ERROR: Failed to open volume\n");
            return status;
        }
    }
    if (status != EFI_UNSUPPORTED && status != EFI_NOT_FOUND)
        return status;

    efi_handle_t device = efi_pointer(
        efi_field<EFI_LOADED_IMAGE_PROTOCOL>(loaded_image, EFI_FIELD(DeviceHandle)));
    void* fs = nullptr;
    status = bs_handle_protocol(device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs);
    if (status != EFI_SUCCESS) {
        stub_print(STUB_ERR "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    status = sfs_open_volume(fs, volume);
    if (status != EFI_SUCCESS)
        stub_print(STUB_ERR "ERROR: Failed to open volume\n");
    return status;
}

} // namespace

namespace {

// The growing area the files go into.
struct initrd_area {
    uint64_t addr;
    // Bytes in use, not rounded; the pages behind addr cover page_round(size). While it is 0
    // nothing is allocated and addr is 0.
    uint64_t size;
};

// Appends the file `name` of `volume` to the area; the file is closed again.
efi_status_t append_file(void* volume, file_info_record& record, uint64_t soft_limit,
                         uint64_t hard_limit, initrd_area& area)
{
    // EFI file paths separate directories with a backslash, so this has to come before the open.
    for (char16_t* c = record.name; *c; c++)
        if (*c == u'/')
            *c = u'\\';
    void* file = nullptr;
    efi_status_t status = file_open(volume, &file, record.name, EFI_FILE_MODE_READ, 0);
    if (status != EFI_SUCCESS) {
        stub_print(STUB_ERR "ERROR: Failed to open file: %ls\n", record.name);
        return status;
    }

    // The name the firmware writes back may fill the whole record.
    uint64_t info_size = sizeof record;
    // Overwrites the whole record, name included; the requested name is gone after this call.
    status = file_get_info(file, &EFI_FILE_INFO_ID, &info_size, &record);
    if (status != EFI_SUCCESS) {
        stub_print(STUB_ERR "ERROR: Failed to get file info\n");
        file_close(file);
        return status;
    }
    uint64_t file_size = record.info.FileSize;
    uint64_t new_size = area.size + file_size;
    if (new_size < area.size || new_size > ~(PAGE - 1)) {
        // A total that wraps, or that no whole number of pages holds.
        stub_print(STUB_ERR "ERROR: Failed to allocate memory for files\n");
        file_close(file);
        return EFI_OUT_OF_RESOURCES;
    }
    // New pages are needed only when the page count grows. With 5000 bytes held, a file of 3000
    // still fits the two pages (8000), while one of 4000 makes 9000 and needs three.
    if (page_round(new_size) > page_round(area.size)) {
        uint64_t addr = 0;
        if (soft_limit < hard_limit) {
            // The soft limit is a preference: only running out of memory below it leads to a
            // second try under the hard limit.
            status = allocate_pages_below(new_size, &addr, soft_limit);
            if (status == EFI_OUT_OF_RESOURCES)
                status = allocate_pages_below(new_size, &addr, hard_limit);
        } else {
            status = allocate_pages_below(new_size, &addr, hard_limit);
        }
        if (status != EFI_SUCCESS) {
            stub_print(STUB_ERR "ERROR: Failed to allocate memory for files\n");
            file_close(file);
            return status;
        }
        // The old pages are released only after their contents are copied. If the allocation
        // failed, area still describes them and the caller releases them.
        if (area.size) {
            boot_memcpy(efi_pointer(addr), efi_pointer(area.addr), area.size);
            release_pages(area.size, area.addr);
        }
        area.addr = addr;
    }

    uint64_t piece = stub_nochunk ? ~0ull : INITRD_READ_PIECE;
    uint64_t at = area.addr + area.size;
    // Raised before reading, so that when a read fails the caller releases the full new allocation
    // and not just the old size's pages. The write position above needs the old size, hence the
    // order.
    area.size = new_size;
    // A short read is fine: the position and the remainder move by what arrived. An empty file
    // skips the loop.
    for (uint64_t remaining = file_size; remaining;) {
        uint64_t want = remaining < piece ? remaining : piece;
        uint64_t n = want;
        status = file_read(file, &n, efi_pointer(at));
        // A read that delivers nothing would never finish, and one that
        // claims more than was asked for overran the piece.
        if (status == EFI_SUCCESS && (n == 0 || n > want))
            status = EFI_LOAD_ERROR;
        if (status != EFI_SUCCESS) {
            stub_print(STUB_ERR "ERROR: Failed to read file\n");
            file_close(file);
            return status;
        }
        at += n;
        remaining -= n;
    }
    file_close(file);
    return EFI_SUCCESS;
}

} // namespace

efi_status_t load_initrd_files(const void* loaded_image, const char16_t* prefix,
                               uint32_t prefix_size, uint64_t soft_limit, uint64_t hard_limit,
                               uint64_t* load_addr, uint64_t* load_size)
{
    if (!load_addr || !load_size)
        return EFI_INVALID_PARAMETER;

    const void* options = efi_pointer(
        efi_field<EFI_LOADED_IMAGE_PROTOCOL>(loaded_image, EFI_FIELD(LoadOptions)));
    uint32_t options_size = (uint32_t)efi_field<EFI_LOADED_IMAGE_PROTOCOL>(
        loaded_image, EFI_FIELD(LoadOptionsSize));
    // Works on local copies; the loaded image's own fields stay as they are.
    unwrap_load_option(&options, &options_size);
    const char16_t* text = static_cast<const char16_t*>(options);
    uint32_t units = text ? options_size / 2 : 0;

    initrd_area area = {0, 0};
    uint32_t pos = 0;
    file_info_record record;
    // The one record serves every file: next_name fills its name, open_volume may replace it and
    // append_file overwrites all of it.
    while (next_name(text, units, &pos, prefix, prefix_size / 2, record.name)) {
        void* volume = nullptr;
        efi_status_t status = open_volume(loaded_image, record.name, &volume);
        if (status == EFI_SUCCESS) {
            status = append_file(volume, record, soft_limit, hard_limit, area);
            file_close(volume);
        }
        if (status != EFI_SUCCESS) {
            // One failing file gives up the files already appended as well.
            release_pages(area.size, area.addr);
            return status;
        }
    }

    *load_addr = area.addr;
    *load_size = area.size;
    return area.size ? EFI_SUCCESS : EFI_NOT_READY;
}

efi_status_t load_initrd_image(const void* loaded_image, uint64_t soft_limit,
                               uint64_t hard_limit, kavro_efi_initrd** out)
{
    // Success without a table: *out is not written on this path, nor on the other returns that
    // find no initrd.
    if (stub_noinitrd)
        return EFI_SUCCESS;

    uint64_t base = 0, size = 0, held = 0;
    efi_status_t status = load_through_load_file2(hard_limit, &base, &size, &held);
    if (status == EFI_SUCCESS) {
        stub_print(STUB_INFO "Loaded initrd from KAVRO_EFI_INITRD_MEDIA_GUID device path\n");
        // A failed measurement does not stop the load; it only leaves the message out.
        if (size && tpm_log_tagged_event(base, size, TPM_EVENT_INITRD) == EFI_SUCCESS)
            stub_print(STUB_INFO "Measured initrd data into PCR 9\n");
    } else if (status == EFI_NOT_FOUND) {
        if (!loaded_image)
            return EFI_SUCCESS;
        // 14 is the prefix in bytes: 7 UTF-16 units without the terminator.
        status = load_initrd_files(loaded_image, u"initrd=", 14, soft_limit, hard_limit, &base,
                                   &size);
        // Both count as having no initrd, so booting goes on without a message.
        if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY)
            return EFI_SUCCESS;
        held = size;
        if (status == EFI_SUCCESS)
            stub_print(STUB_INFO "Loaded initrd from command line option\n");
    }
    if (status != EFI_SUCCESS) {
        stub_print(LOAD_FAILED, status);
        return status;
    }

    void* block = nullptr;
    status = bs_allocate_pool(EfiLoaderData, sizeof(kavro_efi_initrd), &block);
    if (status == EFI_SUCCESS) {
        kavro_efi_initrd* table = static_cast<kavro_efi_initrd*>(block);
        table->base = base;
        table->size = size;
        // The firmware keeps the pointer to the table, so the block is freed only when the
        // installation fails.
        status = bs_install_configuration_table(&KAVRO_EFI_INITRD_MEDIA_GUID, table);
        if (status == EFI_SUCCESS) {
            if (out)
                *out = table;
            return EFI_SUCCESS;
        }
        bs_free_pool(block);
    }
    // Uses held, not size: a provider that asked for 8192 bytes and then delivered 100 still
    // occupies two pages.
    release_pages(held, base);
    stub_print(LOAD_FAILED, status);
    return status;
}
