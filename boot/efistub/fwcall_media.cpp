// Typed wrappers of the LoadFile2, device-path, file-system and TCG2 members
// (see fwcall_media.h).
#include "boot/efistub/fwcall_media.h"

#include "boot/efistub/fwcall.h"

efi_status_t load_file2_load_file(void* protocol, const void* file_path, uint64_t* buffer_size,
                                  void* buffer)
{
    // The size is read and written by the firmware. Its low half is kept as the buffer's capacity,
    // while the high half is cleared because 32-bit firmware never stores it. In mixed mode a size
    // of 0x100001000 would therefore arrive as 0x1000.
    if (!firmware_native_64)
        efi_clear_high_half(buffer_size);
    return firmware_call<efi_load_file_t, EFI_LOAD_FILE2_PROTOCOL>(
        protocol, EFI_FIELD(LoadFile), protocol, file_path, (uint8_t)0, buffer_size, buffer);
}

// Calls the member without firmware_call, whose status widening would damage a pointer: the 32-bit
// address 0x80001000 would become 0x8000000000001000. efi_pointer zero-extends it instead, and a
// null answer stays null.
void* dp_from_text_convert_path(void* protocol, const char16_t* text)
{
    // The member answers a pointer, not a status: a 32-bit answer is an
    // address below 4 GiB, zero-extended.
    if (firmware_native_64) {
        uint64_t address =
            static_cast<const EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL<uint64_t>*>(protocol)
                ->ConvertTextToDevicePath;
        auto function = reinterpret_cast<efi_convert_text_to_device_path_t>(
            static_cast<uintptr_t>(address));
        return function(text);
    }
    uint32_t address = static_cast<const EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL<uint32_t>*>(protocol)
                           ->ConvertTextToDevicePath;
    return efi_pointer(fwcall_detail::call32(address, text));
}

// The root is itself a file protocol, so the file_ wrappers work on it and it is released with
// file_close.
efi_status_t sfs_open_volume(void* protocol, void** root)
{
    if (!firmware_native_64)
        efi_clear_high_half(root);
    return firmware_call<efi_open_volume_t, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(
        protocol, EFI_FIELD(OpenVolume), protocol, root);
}

efi_status_t file_open(void* file, void** new_handle, const char16_t* name, uint64_t open_mode,
                       uint64_t attributes)
{
    if (!firmware_native_64)
        efi_clear_high_half(new_handle);
    // The mode and attributes are UINT64 by value and take two slots each, which with the three
    // pointers makes seven. The high halves matter: the UEFI create flag is bit 63 of the open
    // mode.
    return firmware_call<efi_file_open_t, EFI_FILE_PROTOCOL>(
        file, EFI_FIELD(Open), file, new_handle, name, efi_arg64{open_mode},
        efi_arg64{attributes});
}

efi_status_t file_close(void* file)
{
    return firmware_call<efi_file_close_t, EFI_FILE_PROTOCOL>(file, EFI_FIELD(Close), file);
}

efi_status_t file_read(void* file, uint64_t* buffer_size, void* buffer)
{
    // In/out again: the buffer's capacity goes in and the number of bytes read comes back, so the
    // caller must set the variable before each call.
    if (!firmware_native_64)
        efi_clear_high_half(buffer_size);
    return firmware_call<efi_file_read_t, EFI_FILE_PROTOCOL>(file, EFI_FIELD(Read), file,
                                                             buffer_size, buffer);
}

efi_status_t file_get_info(void* file, const efi_guid_t* type, uint64_t* buffer_size,
                           void* buffer)
{
    if (!firmware_native_64)
        efi_clear_high_half(buffer_size);
    return firmware_call<efi_file_get_info_t, EFI_FILE_PROTOCOL>(
        file, EFI_FIELD(GetInfo), file, type, buffer_size, buffer);
}

efi_status_t tcg2_get_event_log(void* tcg2, uint32_t format, uint64_t* location,
                                uint64_t* last_entry, uint8_t* truncated)
{
    // No clearing here: the firmware writes all eight bytes of both addresses even in mixed mode,
    // and `truncated` is a single byte, so clearing bytes 4-7 would hit whatever lies after it.
    return firmware_call<efi_tcg2_get_event_log_t, EFI_TCG2_PROTOCOL>(
        tcg2, EFI_FIELD(GetEventLog), tcg2, format, location, last_entry, truncated);
}

// Fills the mixed-mode limit exactly: 1 + 2 + 2 + 2 + 1 = 8 slots. One more argument would fail
// the static_assert in call32.
efi_status_t tcg2_hash_log_extend_event(void* tcg2, uint64_t flags, uint64_t data,
                                        uint64_t length, const void* event)
{
    return firmware_call<efi_tcg2_hash_log_extend_event_t, EFI_TCG2_PROTOCOL>(
        tcg2, EFI_FIELD(HashLogExtendEvent), tcg2, efi_arg64{flags}, efi_arg64{data},
        efi_arg64{length}, event);
}
