// UEFI types the stub reads and calls: status codes, GUIDs, memory types and
// descriptors, the system, boot-services and runtime-services tables, the
// console protocols, the loaded-image protocol, device-path nodes and the
// load-option record.
//
// One stub serves two firmware layouts from the same 64-bit code: 64-bit
// firmware, whose pointers and UINTN values are 8 bytes, and 32-bit firmware
// (mixed mode), whose pointers and UINTN values are 4 bytes while UINT64 fields
// keep their natural 8-byte alignment. So every firmware record that holds a
// pointer or UINTN is a template on that word, W = uint64_t or uint32_t; the
// layout in force is chosen at run time by firmware_native_64. Function
// members are plain W-wide addresses: only the firmware-call layer
// (fwcall.h) turns one into a call.
//
// Every offset the stub relies on is pinned below in both layouts.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The calling convention of 64-bit firmware (the Microsoft x64 convention).
#define EFIAPI __attribute__((ms_abi))

// ---------------------------------------------------------------------------
// Status codes
// ---------------------------------------------------------------------------

// Inside the stub a status is 64 bits wide and errors carry bit 63; 32-bit
// firmware reports the same codes with bit 31 instead (fwcall.h widens them).
using efi_status_t = uint64_t;

constexpr efi_status_t EFI_ERROR_BIT = 1ull << 63;
constexpr efi_status_t EFI_ERROR_BIT32 = 1ull << 31;

constexpr efi_status_t EFI_SUCCESS = 0;
constexpr efi_status_t EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr efi_status_t EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr efi_status_t EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr efi_status_t EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr efi_status_t EFI_NOT_READY = EFI_ERROR_BIT | 6;
constexpr efi_status_t EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr efi_status_t EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr efi_status_t EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
constexpr efi_status_t EFI_TIMEOUT = EFI_ERROR_BIT | 18;

constexpr bool efi_error(efi_status_t status) { return (status & EFI_ERROR_BIT) != 0; }

// ---------------------------------------------------------------------------
// GUIDs
// ---------------------------------------------------------------------------

// {Data1-Data2-Data3-Data4[0..1]-Data4[2..7]}, the first three fields
// little-endian in memory.
struct efi_guid_t {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(efi_guid_t) == 16);
static_assert(alignof(efi_guid_t) == 4);

constexpr efi_guid_t EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// Vendor of the architectural variables ("SecureBoot", "SetupMode", ...).
constexpr efi_guid_t EFI_GLOBAL_VARIABLE = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};

// ---------------------------------------------------------------------------
// Handles, events, enumerations
// ---------------------------------------------------------------------------

// Opaque to the stub. 32-bit firmware hands out 32-bit values, which the stub
// keeps zero-extended.
using efi_handle_t = void*;
using efi_event_t = void*;

// EFI_MEMORY_TYPE.
enum efi_memory_type : uint32_t {
    EfiReservedMemoryType = 0,
    EfiLoaderCode = 1,
    EfiLoaderData = 2,
    EfiBootServicesCode = 3,
    EfiBootServicesData = 4,
    EfiRuntimeServicesCode = 5,
    EfiRuntimeServicesData = 6,
    EfiConventionalMemory = 7,
    EfiUnusableMemory = 8,
    EfiACPIReclaimMemory = 9,
    EfiACPIMemoryNVS = 10,
    EfiMemoryMappedIO = 11,
    EfiMemoryMappedIOPortSpace = 12,
    EfiPalCode = 13,
    EfiPersistentMemory = 14,
    EfiUnacceptedMemoryType = 15,
};

// EFI_ALLOCATE_TYPE.
enum efi_allocate_type : uint32_t {
    AllocateAnyPages = 0,
    AllocateMaxAddress = 1,
    AllocateAddress = 2,
};

// EFI_LOCATE_SEARCH_TYPE.
enum efi_locate_search_type : uint32_t {
    AllHandles = 0,
    ByRegisterNotify = 1,
    ByProtocol = 2,
};

// EFI_TIMER_DELAY.
enum efi_timer_delay : uint32_t {
    TimerCancel = 0,
    TimerPeriodic = 1,
    TimerRelative = 2,
};

constexpr uint32_t EVT_TIMER = 0x80000000u;
constexpr uint64_t TPL_APPLICATION = 4;
constexpr uint64_t TPL_CALLBACK = 8;

constexpr uint64_t EFI_PAGE_SIZE = 4096;

// Memory attribute bits of EFI_MEMORY_DESCRIPTOR.Attribute.
constexpr uint64_t EFI_MEMORY_WB = 0x8;
constexpr uint64_t EFI_MEMORY_XP = 0x4000;
constexpr uint64_t EFI_MEMORY_RO = 0x20000;
constexpr uint64_t EFI_MEMORY_MORE_RELIABLE = 1ull << 16;
constexpr uint64_t EFI_MEMORY_SP = 1ull << 18;

// Variable attribute bits.
constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr uint32_t EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
constexpr uint32_t EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// ---------------------------------------------------------------------------
// Layout check
// ---------------------------------------------------------------------------

// Offset of a field of a layout template in the 64-bit and the 32-bit layout.
#define EFI_LAYOUT_CHECK(rec, field, off64, off32)                                         \
    static_assert(offsetof(rec<uint64_t>, field) == (off64), #rec "." #field " (64-bit)"); \
    static_assert(offsetof(rec<uint32_t>, field) == (off32), #rec "." #field " (32-bit)")
#define EFI_SIZE_CHECK(rec, size64, size32)                           \
    static_assert(sizeof(rec<uint64_t>) == (size64), #rec " (64-bit)"); \
    static_assert(sizeof(rec<uint32_t>) == (size32), #rec " (32-bit)")

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

// "IBI SYST" read as a little-endian u64.
constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;
// "BOOTSERV" and "RUNTSERV".
constexpr uint64_t EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;
constexpr uint64_t EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;

// The same 24 bytes in both layouts.
struct EFI_TABLE_HEADER {
    uint64_t Signature;
    uint32_t Revision;
    uint32_t HeaderSize;
    uint32_t CRC32;
    uint32_t Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

template <class W>
struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    W FirmwareVendor; // UTF-16, NUL-terminated
    uint32_t FirmwareRevision;
    W ConsoleInHandle;
    W ConIn;
    W ConsoleOutHandle;
    W ConOut;
    W StandardErrorHandle;
    W StdErr;
    W RuntimeServices;
    W BootServices;
    W NumberOfTableEntries;
    W ConfigurationTable;
};
EFI_LAYOUT_CHECK(EFI_SYSTEM_TABLE, Hdr.Signature, 0, 0);
EFI_LAYOUT_CHECK(EFI_SYSTEM_TABLE, Hdr.Revision, 8, 8);
EFI_LAYOUT_CHECK(EFI_SYSTEM_TABLE, FirmwareVendor, 0x18, 0x18);
EFI_LAYOUT_CHECK(EFI_SYSTEM_TABLE, ConIn, 0x30, 0x24);
EFI_LAYOUT_CHECK(EFI_SYSTEM_TABLE, ConOut, 0x40, 0x2c);
EFI_LAYOUT_CHECK(EFI_SYSTEM_TABLE, RuntimeServices, 0x58, 0x38);
EFI_LAYOUT_CHECK(EFI_SYSTEM_TABLE, BootServices, 0x60, 0x3c);
EFI_LAYOUT_CHECK(EFI_SYSTEM_TABLE, NumberOfTableEntries, 0x68, 0x40);
EFI_LAYOUT_CHECK(EFI_SYSTEM_TABLE, ConfigurationTable, 0x70, 0x44);
EFI_SIZE_CHECK(EFI_SYSTEM_TABLE, 0x78, 0x48);

template <class W>
struct EFI_CONFIGURATION_TABLE {
    efi_guid_t VendorGuid;
    W VendorTable;
};
EFI_LAYOUT_CHECK(EFI_CONFIGURATION_TABLE, VendorTable, 16, 16);
EFI_SIZE_CHECK(EFI_CONFIGURATION_TABLE, 24, 20);

// Every member in the order of the UEFI specification; the stub calls those
// whose offsets are checked.
template <class W>
struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;
    W RaiseTPL;
    W RestoreTPL;
    W AllocatePages;
    W FreePages;
    W GetMemoryMap;
    W AllocatePool;
    W FreePool;
    W CreateEvent;
    W SetTimer;
    W WaitForEvent;
    W SignalEvent;
    W CloseEvent;
    W CheckEvent;
    W InstallProtocolInterface;
    W ReinstallProtocolInterface;
    W UninstallProtocolInterface;
    W HandleProtocol;
    W Reserved;
    W RegisterProtocolNotify;
    W LocateHandle;
    W LocateDevicePath;
    W InstallConfigurationTable;
    W LoadImage;
    W StartImage;
    W Exit;
    W UnloadImage;
    W ExitBootServices;
    W GetNextMonotonicCount;
    W Stall;
    W SetWatchdogTimer;
    W ConnectController;
    W DisconnectController;
    W OpenProtocol;
    W CloseProtocol;
    W OpenProtocolInformation;
    W ProtocolsPerHandle;
    W LocateHandleBuffer;
    W LocateProtocol;
    W InstallMultipleProtocolInterfaces;
    W UninstallMultipleProtocolInterfaces;
    W CalculateCrc32;
    W CopyMem;
    W SetMem;
    W CreateEventEx;
};
EFI_LAYOUT_CHECK(EFI_BOOT_SERVICES, AllocatePages, 0x28, 0x20);
EFI_LAYOUT_CHECK(EFI_BOOT_SERVICES, FreePages, 0x30, 0x24);
EFI_LAYOUT_CHECK(EFI_BOOT_SERVICES, GetMemoryMap, 0x38, 0x28);
EFI_LAYOUT_CHECK(EFI_BOOT_SERVICES, AllocatePool, 0x40, 0x2c);
EFI_LAYOUT_CHECK(EFI_BOOT_SERVICES, FreePool, 0x48, 0x30);
EFI_LAYOUT_CHECK(EFI_BOOT_SERVICES, CreateEvent, 0x50, 0x34);
EFI_LAYOUT_CHECK(EFI_BOOT_SERVICES, SetTimer, 0x58, 0x38);
EFI_LAYOUT_CHECK(EFI_BOOT_SERVICES, WaitForEvent, 0x60, 0x3c);
EFI_LAYOUT_CHECK(EFI_BOOT_SERVICES, CloseEvent, 0x70, 0x44);
EFI_LAYOUT_CHECK(EFI_BOOT_SERVICES, HandleProtocol, 0x98, 0x58);
EFI_LAYOUT_CHECK(EFI_BOOT_SERVICES, LocateHandle, 0xb0, 0x64);
EFI_LAYOUT_CHECK(EFI_BOOT_SERVICES, LocateDevicePath, 0xb8, 0x68);
EFI_LAYOUT_CHECK(EFI_BOOT_SERVICES, InstallConfigurationTable, 0xc0, 0x6c);
EFI_LAYOUT_CHECK(EFI_BOOT_SERVICES, Exit, 0xd8, 0x78);
EFI_LAYOUT_CHECK(EFI_BOOT_SERVICES, ExitBootServices, 0xe8, 0x80);
EFI_LAYOUT_CHECK(EFI_BOOT_SERVICES, Stall, 0xf8, 0x88);
EFI_LAYOUT_CHECK(EFI_BOOT_SERVICES, DisconnectController, 0x110, 0x94);
EFI_LAYOUT_CHECK(EFI_BOOT_SERVICES, LocateProtocol, 0x140, 0xac);

template <class W>
struct EFI_RUNTIME_SERVICES {
    EFI_TABLE_HEADER Hdr;
    W GetTime;
    W SetTime;
    W GetWakeupTime;
    W SetWakeupTime;
    W SetVirtualAddressMap;
    W ConvertPointer;
    W GetVariable;
    W GetNextVariableName;
    W SetVariable;
    W GetNextHighMonotonicCount;
    W ResetSystem;
    W UpdateCapsule;
    W QueryCapsuleCapabilities;
    W QueryVariableInfo;
};
EFI_LAYOUT_CHECK(EFI_RUNTIME_SERVICES, GetVariable, 0x48, 0x30);
EFI_LAYOUT_CHECK(EFI_RUNTIME_SERVICES, SetVariable, 0x58, 0x38);

// ---------------------------------------------------------------------------
// Console protocols
// ---------------------------------------------------------------------------

template <class W>
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    W Reset;
    W OutputString;
    W TestString;
    W QueryMode;
    W SetMode;
    W SetAttribute;
    W ClearScreen;
    W SetCursorPosition;
    W EnableCursor;
    W Mode;
};
EFI_LAYOUT_CHECK(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString, 8, 4);

template <class W>
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
    W Reset;
    W ReadKeyStroke;
    W WaitForKey; // an event, not a function
};
EFI_LAYOUT_CHECK(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke, 8, 4);
EFI_LAYOUT_CHECK(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey, 0x10, 8);

struct EFI_INPUT_KEY {
    uint16_t ScanCode;
    uint16_t UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4);

// ---------------------------------------------------------------------------
// Loaded image
// ---------------------------------------------------------------------------

template <class W>
struct EFI_LOADED_IMAGE_PROTOCOL {
    uint32_t Revision;
    W ParentHandle;
    W SystemTable;
    W DeviceHandle;
    W FilePath;
    W Reserved;
    uint32_t LoadOptionsSize; // bytes
    W LoadOptions;
    W ImageBase;
    uint64_t ImageSize;
    uint32_t ImageCodeType;
    uint32_t ImageDataType;
    W Unload;
};
EFI_LAYOUT_CHECK(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle, 0x18, 0xc);
EFI_LAYOUT_CHECK(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize, 0x30, 0x18);
EFI_LAYOUT_CHECK(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions, 0x38, 0x1c);

// ---------------------------------------------------------------------------
// Memory map
// ---------------------------------------------------------------------------

// The same in both layouts. Firmware may space descriptors further apart than
// this record: always step by the descriptor size GetMemoryMap reports.
struct EFI_MEMORY_DESCRIPTOR {
    uint32_t Type;
    uint32_t Pad;
    uint64_t PhysicalStart;
    uint64_t VirtualStart;
    uint64_t NumberOfPages; // 4 KiB pages
    uint64_t Attribute;
};
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);

constexpr uint32_t EFI_MEMORY_DESCRIPTOR_VERSION = 1;

// ---------------------------------------------------------------------------
// Device paths
// ---------------------------------------------------------------------------

// Node header; `length` counts the header. Nodes are byte-packed.
struct __attribute__((packed)) efi_generic_dev_path {
    uint8_t type;
    uint8_t sub_type;
    uint16_t length;
};
static_assert(sizeof(efi_generic_dev_path) == 4);

constexpr uint8_t EFI_DEV_MEDIA = 4;
constexpr uint8_t EFI_DEV_MEDIA_VENDOR = 3;
constexpr uint8_t EFI_DEV_MEDIA_FILE = 4;
// The end of a path: `type` & 0x7f == 0x7f and `sub_type` 0xff.
constexpr uint8_t EFI_DEV_END_PATH = 0x7f;
constexpr uint8_t EFI_DEV_END_ENTIRE = 0xff;

inline bool efi_dev_path_is_end(uint8_t type, uint8_t sub_type)
{
    return (type & 0x7f) == EFI_DEV_END_PATH && sub_type == EFI_DEV_END_ENTIRE;
}

struct __attribute__((packed)) efi_vendor_dev_path {
    efi_generic_dev_path header;
    efi_guid_t vendorguid;
};
static_assert(sizeof(efi_vendor_dev_path) == 20);

// ---------------------------------------------------------------------------
// Boot-option record (EFI_LOAD_OPTION)
// ---------------------------------------------------------------------------

// u32 Attributes, u16 FilePathListLength, then the NUL-terminated UTF-16
// Description, FilePathListLength bytes of device-path nodes and the optional
// data: a variable-length, byte-packed record read field by field.
constexpr uint32_t EFI_LOAD_OPTION_HEADER_SIZE = 6;
constexpr uint32_t LOAD_OPTION_ACTIVE = 0x1;
constexpr uint32_t LOAD_OPTION_FORCE_RECONNECT = 0x2;
constexpr uint32_t LOAD_OPTION_HIDDEN = 0x8;
constexpr uint32_t LOAD_OPTION_CATEGORY = 0x1f00;

// ---------------------------------------------------------------------------
// Member prototypes (64-bit firmware)
// ---------------------------------------------------------------------------

// A 32-bit firmware receives the same arguments narrowed to 32-bit slots; see
// fwcall.h. Pointers the firmware only reads are const here.
typedef efi_status_t(EFIAPI* efi_allocate_pages_t)(uint32_t type, uint32_t memory_type,
                                                   uint64_t pages, uint64_t* memory);
typedef efi_status_t(EFIAPI* efi_free_pages_t)(uint64_t memory, uint64_t pages);
typedef efi_status_t(EFIAPI* efi_get_memory_map_t)(uint64_t* map_size, void* map,
                                                   uint64_t* map_key, uint64_t* desc_size,
                                                   uint32_t* desc_version);
typedef efi_status_t(EFIAPI* efi_allocate_pool_t)(uint32_t pool_type, uint64_t size,
                                                  void** buffer);
typedef efi_status_t(EFIAPI* efi_free_pool_t)(void* buffer);
typedef efi_status_t(EFIAPI* efi_create_event_t)(uint32_t type, uint64_t notify_tpl,
                                                 void* notify_function, void* notify_context,
                                                 efi_event_t* event);
typedef efi_status_t(EFIAPI* efi_set_timer_t)(efi_event_t event, uint32_t type,
                                              uint64_t trigger_time);
typedef efi_status_t(EFIAPI* efi_wait_for_event_t)(uint64_t number_of_events, void* events,
                                                   uint64_t* index);
typedef efi_status_t(EFIAPI* efi_close_event_t)(efi_event_t event);
typedef efi_status_t(EFIAPI* efi_handle_protocol_t)(efi_handle_t handle,
                                                    const efi_guid_t* protocol,
                                                    void** interface);
typedef efi_status_t(EFIAPI* efi_locate_handle_t)(uint32_t search_type,
                                                  const efi_guid_t* protocol,
                                                  void* search_key, uint64_t* buffer_size,
                                                  void* buffer);
typedef efi_status_t(EFIAPI* efi_locate_device_path_t)(const efi_guid_t* protocol,
                                                       const void** device_path,
                                                       efi_handle_t* device);
typedef efi_status_t(EFIAPI* efi_install_configuration_table_t)(const efi_guid_t* guid,
                                                                void* table);
typedef efi_status_t(EFIAPI* efi_exit_t)(efi_handle_t image_handle, efi_status_t exit_status,
                                         uint64_t exit_data_size, const char16_t* exit_data);
typedef efi_status_t(EFIAPI* efi_exit_boot_services_t)(efi_handle_t image_handle,
                                                       uint64_t map_key);
typedef efi_status_t(EFIAPI* efi_stall_t)(uint64_t microseconds);
typedef efi_status_t(EFIAPI* efi_disconnect_controller_t)(efi_handle_t controller,
                                                          efi_handle_t driver_image,
                                                          efi_handle_t child);
typedef efi_status_t(EFIAPI* efi_locate_protocol_t)(const efi_guid_t* protocol,
                                                    void* registration, void** interface);
typedef efi_status_t(EFIAPI* efi_get_variable_t)(const char16_t* name, const efi_guid_t* vendor,
                                                 uint32_t* attributes, uint64_t* data_size,
                                                 void* data);
typedef efi_status_t(EFIAPI* efi_set_variable_t)(const char16_t* name, const efi_guid_t* vendor,
                                                 uint32_t attributes, uint64_t data_size,
                                                 const void* data);
typedef efi_status_t(EFIAPI* efi_output_string_t)(void* this_, const char16_t* string);
typedef efi_status_t(EFIAPI* efi_read_key_stroke_t)(void* this_, EFI_INPUT_KEY* key);
