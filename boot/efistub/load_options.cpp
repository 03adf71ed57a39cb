// Load options to the kernel command line (see load_options.h).
#include "boot/efistub/load_options.h"

#include "boot/efistub/console.h"
#include "boot/efistub/fwcall.h"
#include "boot/extract/format.h"
#include "boot/extract/params.h"
#include "boot/efistub/tpm.h"

namespace {

// The options are firmware bytes with no alignment promise: read them a byte
// at a time.
uint16_t read16(const uint8_t* p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

uint32_t read32(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

bool is_high_surrogate(uint16_t u) { return u >= 0xd800 && u <= 0xdbff; }
bool is_low_surrogate(uint16_t u) { return u >= 0xdc00 && u <= 0xdfff; }

constexpr uint32_t LOAD_OPTION_KNOWN_BITS =
    LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN | LOAD_OPTION_CATEGORY;

// UTF-8 length of the command line in `units` UTF-16 units at `text`,
// following the conversion the formatter makes of it (see step 7 below).
uint32_t command_line_length(const uint8_t* text, uint32_t units)
{
    uint32_t count = 0;
    uint32_t safe = 0;
    bool in_quote = false;
    for (uint32_t i = 0; i < units; i++) {
        uint16_t c = read16(text + 2 * i);
        if (c < 0x80) {
            if (c == 0 || c == '\n')
                break;
            if (c == '"')
                in_quote = !in_quote;
            else if (!in_quote && char_is_space((char)c))
                safe = count;
            count += 1;
        } else {
            count += c < 0x800 ? 2 : 3;
            if (is_high_surrogate(c)) {
                if (i + 1 == units) {
                    // A high surrogate in the last unit is dropped.
                    count -= 3;
                    break;
                }
                if (is_low_surrogate(read16(text + 2 * (i + 1)))) {
                    count += 1;
                    i++;
                }
            }
        }
        if (count > STUB_CMDLINE_MAX) {
            stub_print(STUB_ERR "ERROR: Command line is too long: truncated to %d bytes\n",
                       (int)safe);
            return safe;
        }
    }
    return count;
}

} // namespace

load_option_warning_flags load_option_warnings;

void unwrap_load_option(const void** options, uint32_t* size)
{
    const uint8_t* start = static_cast<const uint8_t*>(*options);
    if (!start || *size < EFI_LOAD_OPTION_HEADER_SIZE)
        return;
    if (read32(start) & ~LOAD_OPTION_KNOWN_BITS)
        return;
    uint16_t file_path_list_length = read16(start + 4);

    const uint8_t* pos = start + EFI_LOAD_OPTION_HEADER_SIZE;
    uint32_t remaining = *size - EFI_LOAD_OPTION_HEADER_SIZE;
    // Description: UTF-16 up to and including its 0 unit.
    for (;;) {
        if (remaining < 2)
            return;
        uint16_t unit = read16(pos);
        pos += 2;
        remaining -= 2;
        if (unit == 0)
            break;
    }
    // FilePathList: device-path nodes up to and including the end node.
    const uint8_t* file_path_list = pos;
    for (;;) {
        if (remaining < sizeof(efi_generic_dev_path))
            return;
        uint8_t type = pos[0];
        uint8_t sub_type = pos[1];
        uint16_t length = read16(pos + 2);
        if (length < sizeof(efi_generic_dev_path) || length > remaining)
            return;
        pos += length;
        remaining -= length;
        if (efi_dev_path_is_end(type, sub_type))
            break;
    }
    if (pos != file_path_list + file_path_list_length)
        return;

    if (!load_option_warnings.descriptor) {
        stub_print(STUB_WARNING
                   "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
        load_option_warnings.descriptor = true;
    }
    if (!load_option_warnings.workaround) {
        stub_print(STUB_WARNING "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
        load_option_warnings.workaround = true;
    }
    *options = remaining ? pos : nullptr;
    *size = remaining;
}

char* load_options_to_cmdline(const void* loaded_image, uint32_t* out_size)
{
    const void* options = efi_pointer(
        efi_field<EFI_LOADED_IMAGE_PROTOCOL>(loaded_image, EFI_FIELD(LoadOptions)));
    uint32_t size = (uint32_t)efi_field<EFI_LOADED_IMAGE_PROTOCOL>(loaded_image,
                                                                  EFI_FIELD(LoadOptionsSize));
    // The raw options, before any unwrapping; the result does not matter here.
    if (options && size > 0)
        tpm_log_tagged_event((uint64_t)(uintptr_t)options, size, TPM_EVENT_LOAD_OPTIONS);

    unwrap_load_option(&options, &size);
    uint32_t units = options ? size / 2 : 0;
    uint32_t count = command_line_length(static_cast<const uint8_t*>(options), units);

    char* cmdline = nullptr;
    if (bs_allocate_pool(EfiLoaderData, count + 1, reinterpret_cast<void**>(&cmdline)) !=
        EFI_SUCCESS)
        return nullptr;
    // Converts exactly the characters counted above (it never reads the unit
    // after the count), except that an unpaired high surrogate whose three
    // bytes would end exactly at the count is left out.
    boot_snprintf(cmdline, count + 1, "%.*ls", (int)count, options);
    *out_size = count + 1;
    return cmdline;
}
