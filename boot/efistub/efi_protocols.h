// Protocols and firmware tables the stub locates, in both firmware layouts
// (see efi_types.h): random numbers, graphics output and UGA draw, PCI I/O,
// LoadFile2, device paths from text, the simple file system and its files,
// the TCG2 protocol with its event-log records, the memory-attribute
// protocol, the DXE services table with its memory-space descriptor, and two
// vendor protocols (Apple device properties, memory acceptance).
//
// Only the members and fields the stub uses carry offset checks; the other
// members are listed so that those offsets follow from the member order of the
// UEFI, PI and TCG standards.
#pragma once

#include "boot/efistub/efi_types.h"

// ---------------------------------------------------------------------------
// GUIDs
// ---------------------------------------------------------------------------

inline constexpr efi_guid_t EFI_RNG_PROTOCOL_GUID = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
// A value for the `algorithm` argument of GetRNG, not a protocol to locate; it asks for raw
// entropy instead of the output of a deterministic generator.
inline constexpr efi_guid_t EFI_RNG_ALGORITHM_RAW = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};
inline constexpr efi_guid_t EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
// Marks handles and has no functions of its own, so no layout template for it follows.
inline constexpr efi_guid_t EFI_CONSOLE_OUT_DEVICE_GUID = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
inline constexpr efi_guid_t EFI_UGA_DRAW_PROTOCOL_GUID = {
    0x982c298b, 0xf4fa, 0x41cb, {0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39}};
inline constexpr efi_guid_t EFI_PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
inline constexpr efi_guid_t EFI_LOAD_FILE2_PROTOCOL_GUID = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
inline constexpr efi_guid_t EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID = {
    0x05c99a21, 0xc70f, 0x4ad2, {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}};
inline constexpr efi_guid_t EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// Passed as `type` to the file protocol's GetInfo to select the EFI_FILE_INFO record; it is not a
// protocol.
inline constexpr efi_guid_t EFI_FILE_INFO_ID = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid_t EFI_TCG2_PROTOCOL_GUID = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
// Matched against VendorGuid in the system table's configuration table array, not located as a
// protocol; the entry leads to an efi_tcg2_final_events_table.
inline constexpr efi_guid_t EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
inline constexpr efi_guid_t EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = {
    0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};
// Also a configuration table entry; it leads to EFI_DXE_SERVICES, whose functions therefore take
// no `this_`.
inline constexpr efi_guid_t DXE_SERVICES_TABLE_GUID = {
    0x05ad34ba, 0x6f02, 0x4214, {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};
inline constexpr efi_guid_t APPLE_DEVICE_PROPERTIES_PROTOCOL_GUID = {
    0x91bd12fe, 0xf6c3, 0x44fb, {0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0}};
inline constexpr efi_guid_t MEMORY_ACCEPTANCE_PROTOCOL_GUID = {
    0xc5a010fe, 0x38a7, 0x4531, {0x8a, 0x4a, 0x05, 0x00, 0xd2, 0xfd, 0x16, 0x49}};
// Vendor of the variable "MokSBStateRT" that an earlier boot stage sets.
inline constexpr efi_guid_t MOK_SB_STATE_VENDOR_GUID = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

// ---------------------------------------------------------------------------
// Random numbers
// ---------------------------------------------------------------------------

template <class W>
struct EFI_RNG_PROTOCOL {
    // Keeps GetRNG one word in. Removing or reordering members shifts the ones behind them, and a
    // call would then go to the wrong firmware function.
    W GetInfo;
    W GetRNG;
};
// The last two arguments are the 64-bit and the 32-bit offset: one word precedes GetRNG, hence 8
// and 4. A mismatch stops the build.
EFI_LAYOUT_CHECK(EFI_RNG_PROTOCOL, GetRNG, 8, 4);

// algorithm null: the firmware's default algorithm.
typedef efi_status_t(EFIAPI* efi_get_rng_t)(void* this_, const efi_guid_t* algorithm,
                                            uint64_t length, uint8_t* value);

// ---------------------------------------------------------------------------
// Memory acceptance
// ---------------------------------------------------------------------------

// Firmware that can hand memory over unaccepted does so once asked.
template <class W>
struct EFI_MEMORY_ACCEPTANCE_PROTOCOL {
    W AllowUnacceptedMemory;
};
EFI_LAYOUT_CHECK(EFI_MEMORY_ACCEPTANCE_PROTOCOL, AllowUnacceptedMemory, 0, 0);

typedef efi_status_t(EFIAPI* efi_allow_unaccepted_memory_t)(void* this_);

// ---------------------------------------------------------------------------
// Graphics output and UGA draw
// ---------------------------------------------------------------------------

template <class W>
struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
    W QueryMode;
    W SetMode;
    W Blt;
    // The address of a data record, not a function: EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE in the same
    // layout W. Three words come before it, so 3 * 8 = 0x18 and 3 * 4 = 0xc.
    W Mode;
};
EFI_LAYOUT_CHECK(EFI_GRAPHICS_OUTPUT_PROTOCOL, QueryMode, 0, 0);
EFI_LAYOUT_CHECK(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode, 8, 4);
EFI_LAYOUT_CHECK(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode, 0x18, 0xc);

// The firmware's own record of the current mode, reached through the protocol's Mode word. It must
// be read with the same W as the protocol, since Info and the fields after SizeOfInfo depend on
// it.
template <class W>
struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
    // A count, not the highest number: with MaxMode 3 the modes to query are 0, 1 and 2.
    uint32_t MaxMode;
    uint32_t Mode;
    // Address of the EFI_GRAPHICS_OUTPUT_MODE_INFORMATION for the mode now set.
    W Info;
    W SizeOfInfo;
    // A physical address of 64 bits in both layouts, so even 32-bit firmware can report a frame
    // buffer above 4 GiB.
    uint64_t FrameBufferBase;
    W FrameBufferSize;
};
EFI_LAYOUT_CHECK(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, MaxMode, 0, 0);
EFI_LAYOUT_CHECK(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Mode, 4, 4);
EFI_LAYOUT_CHECK(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info, 8, 8);
// Two u32 and two words come first: 8 + 16 = 0x18, or 8 + 8 = 0x10. Both are multiples of 8, so no
// padding is added.
EFI_LAYOUT_CHECK(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase, 0x18, 0x10);

// EFI_GRAPHICS_PIXEL_FORMAT.
enum efi_graphics_pixel_format : uint32_t {
    // Listed from the lowest byte up: in a little-endian 32-bit pixel red is bits 0-7, green 8-15
    // and blue 16-23.
    PixelRedGreenBlueReserved8BitPerColor = 0,
    // Red and blue trade places: blue is bits 0-7 and red 16-23.
    PixelBlueGreenRedReserved8BitPerColor = 1,
    // The one format for which PixelInformation holds meaningful masks.
    PixelBitMask = 2,
    // No linear frame buffer: pixels can be reached only through Blt, so FrameBufferBase must not
    // be used for such a mode.
    PixelBltOnly = 3,
};

// Each mask has the bits of its colour set; a position and width follow from it. RedMask
// 0x00ff0000, for example, means 8 bits starting at bit 16.
struct EFI_PIXEL_BITMASK {
    uint32_t RedMask;
    uint32_t GreenMask;
    uint32_t BlueMask;
    uint32_t ReservedMask;
};

// The same in both layouts.
struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
    uint32_t Version;
    uint32_t HorizontalResolution;
    uint32_t VerticalResolution;
    // Holds an efi_graphics_pixel_format value as firmware wrote it, so a reader has to cope with
    // numbers outside that list.
    uint32_t PixelFormat;
    EFI_PIXEL_BITMASK PixelInformation;
    // The line stride in pixels, which can exceed HorizontalResolution. Bytes per line come from
    // this field: 1366 visible pixels with a stride of 1376 at 4 bytes each give 5504 bytes, not
    // 5464.
    uint32_t PixelsPerScanLine;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, HorizontalResolution) == 4);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, VerticalResolution) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 0xc);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 0x10);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 0x20);
// Nine u32 values, the four masks included, make 36 bytes. With no pointer or UINTN inside, one
// plain struct serves both layouts.
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 0x24);

// On success `info` receives a pool buffer that the firmware allocated and the caller must free.
// Querying does not change the mode in force.
typedef efi_status_t(EFIAPI* efi_gop_query_mode_t)(void* this_, uint32_t mode,
                                                   uint64_t* size_of_info, void** info);
// A successful call changes the current mode, so Info and the frame buffer fields must be read
// again afterwards; values saved earlier describe the old mode.
typedef efi_status_t(EFIAPI* efi_gop_set_mode_t)(void* this_, uint32_t mode);

template <class W>
struct EFI_UGA_DRAW_PROTOCOL {
    W GetMode;
    W SetMode;
    W Blt;
};
EFI_LAYOUT_CHECK(EFI_UGA_DRAW_PROTOCOL, GetMode, 0, 0);

// All four values are outputs. No frame buffer address is among them, so this call can supply a
// display size but nothing to draw into directly.
typedef efi_status_t(EFIAPI* efi_uga_get_mode_t)(void* this_, uint32_t* width, uint32_t* height,
                                                 uint32_t* depth, uint32_t* refresh);

// ---------------------------------------------------------------------------
// PCI I/O
// ---------------------------------------------------------------------------

template <class W>
struct EFI_PCI_IO_PROTOCOL_ACCESS {
    // A pair of words; each use inside EFI_PCI_IO_PROTOCOL moves the later members by 16 or 8
    // bytes.
    W Read;
    W Write;
};

template <class W>
struct EFI_PCI_IO_PROTOCOL {
    W PollMem;
    W PollIo;
    EFI_PCI_IO_PROTOCOL_ACCESS<W> Mem;
    EFI_PCI_IO_PROTOCOL_ACCESS<W> Io;
    // Configuration space, as opposed to the device's memory (Mem) and port (Io) ranges. Six words
    // precede it, so Read lies at 6 * 8 = 0x30 or 6 * 4 = 0x18.
    EFI_PCI_IO_PROTOCOL_ACCESS<W> Pci;
    W CopyMem;
    W Map;
    W Unmap;
    W AllocateBuffer;
    W FreeBuffer;
    W Flush;
    W GetLocation;
    W Attributes;
    W GetBarAttributes;
    W SetBarAttributes;
    // In bytes, and 64 bits wide in both layouts. The 18 words before it end at 0x90 or 0x48, both
    // 8-byte aligned, so there is no gap.
    uint64_t RomSize;
    // Address of the ROM copy that firmware keeps in memory; RomSize bytes are readable there. It
    // follows an 8-byte field in both layouts, hence 0x98 and 0x50.
    W RomImage;
};
EFI_LAYOUT_CHECK(EFI_PCI_IO_PROTOCOL, Pci.Read, 0x30, 0x18);
EFI_LAYOUT_CHECK(EFI_PCI_IO_PROTOCOL, Pci.Write, 0x38, 0x1c);
EFI_LAYOUT_CHECK(EFI_PCI_IO_PROTOCOL, GetLocation, 0x70, 0x38);
EFI_LAYOUT_CHECK(EFI_PCI_IO_PROTOCOL, RomSize, 0x90, 0x48);
EFI_LAYOUT_CHECK(EFI_PCI_IO_PROTOCOL, RomImage, 0x98, 0x50);

// EFI_PCI_IO_PROTOCOL_WIDTH.
enum efi_pci_io_width : uint32_t {
    // The codes are the base-2 logarithm of the access size: code 2 means 1 << 2 = 4 bytes.
    EfiPciIoWidthUint8 = 0,
    EfiPciIoWidthUint16 = 1,
    EfiPciIoWidthUint32 = 2,
};

// Fits both Pci.Read and Pci.Write. `count` is in units of `width`, not bytes: EfiPciIoWidthUint16
// with count 2 moves 4 bytes, and `buffer` must hold that much.
typedef efi_status_t(EFIAPI* efi_pci_io_config_t)(void* this_, uint32_t width, uint32_t offset,
                                                  uint64_t count, void* buffer);
// The four outputs are UINTN for the firmware, so 32-bit firmware stores only 4 bytes of each.
typedef efi_status_t(EFIAPI* efi_pci_io_get_location_t)(void* this_, uint64_t* segment,
                                                        uint64_t* bus, uint64_t* device,
                                                        uint64_t* function);

// ---------------------------------------------------------------------------
// LoadFile2, device paths from text, file system
// ---------------------------------------------------------------------------

template <class W>
struct EFI_LOAD_FILE2_PROTOCOL {
    W LoadFile;
};
EFI_LAYOUT_CHECK(EFI_LOAD_FILE2_PROTOCOL, LoadFile, 0, 0);

// Usually called twice: with a null buffer it answers EFI_BUFFER_TOO_SMALL and sets *buffer_size,
// then a buffer of that size receives the data. LoadFile2 expects `boot_policy` to be 0.
typedef efi_status_t(EFIAPI* efi_load_file_t)(void* this_, const void* file_path,
                                              uint8_t boot_policy, uint64_t* buffer_size,
                                              void* buffer);

template <class W>
struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
    W ConvertTextToDeviceNode;
    // Converts a whole path, where the member before it converts a single node. The path it
    // returns is a pool allocation that the caller frees; null means failure.
    W ConvertTextToDevicePath;
};
EFI_LAYOUT_CHECK(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDevicePath, 8, 4);

// Answers a pointer, not a status (fwcall.h: firmware_call_value).
typedef void*(EFIAPI* efi_convert_text_to_device_path_t)(const char16_t* text);

template <class W>
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    // Eight bytes in both layouts, which is why the member after it has the same offset, 8, in
    // each.
    uint64_t Revision;
    W OpenVolume;
};
EFI_LAYOUT_CHECK(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume, 8, 8);

// `root` receives an EFI_FILE_PROTOCOL for the volume's top directory; it is an open handle of its
// own and needs a Close.
typedef efi_status_t(EFIAPI* efi_open_volume_t)(void* this_, void** root);

// One interface for the root, directories and files; each open handle is the address of such a
// record and is passed as `this_`. Offsets are 8 plus the words before a member: GetInfo has
// seven, giving 8 + 56 = 0x40 or 8 + 28 = 0x24.
template <class W>
struct EFI_FILE_PROTOCOL {
    uint64_t Revision;
    W Open;
    W Close;
    W Delete;
    W Read;
    W Write;
    W GetPosition;
    W SetPosition;
    W GetInfo;
    W SetInfo;
    W Flush;
};
EFI_LAYOUT_CHECK(EFI_FILE_PROTOCOL, Open, 8, 8);
EFI_LAYOUT_CHECK(EFI_FILE_PROTOCOL, Close, 0x10, 0xc);
EFI_LAYOUT_CHECK(EFI_FILE_PROTOCOL, Read, 0x20, 0x14);
EFI_LAYOUT_CHECK(EFI_FILE_PROTOCOL, GetInfo, 0x40, 0x24);

// Opens an existing file only; creating one needs further mode bits, and Open's `attributes`
// matter only then.
constexpr uint64_t EFI_FILE_MODE_READ = 0x1;

// Open's mode and attributes are UINT64 by value: two slots each for 32-bit
// firmware.
typedef efi_status_t(EFIAPI* efi_file_open_t)(void* this_, void** new_handle,
                                              const char16_t* file_name, uint64_t open_mode,
                                              uint64_t attributes);
// Ends the handle's life: `this_` must not be used after the call.
typedef efi_status_t(EFIAPI* efi_file_close_t)(void* this_);
// *buffer_size is the capacity going in and the bytes read coming out. Reaching the end of a file
// is a success with a smaller count, or 0, so callers must check the count as well as the status.
typedef efi_status_t(EFIAPI* efi_file_read_t)(void* this_, uint64_t* buffer_size, void* buffer);
// A buffer that is too small gives EFI_BUFFER_TOO_SMALL and the needed size. For EFI_FILE_INFO
// that exceeds 80 because of the name: "initrd" takes 7 * 2 = 14 more bytes, 94 in all.
typedef efi_status_t(EFIAPI* efi_file_get_info_t)(void* this_, const efi_guid_t* type,
                                                  uint64_t* buffer_size, void* buffer);

struct EFI_TIME {
    uint16_t Year;
    uint8_t Month;
    uint8_t Day;
    uint8_t Hour;
    uint8_t Minute;
    uint8_t Second;
    // Fills byte 7 so that Nanosecond starts at 8, its natural alignment.
    uint8_t Pad1;
    uint32_t Nanosecond;
    int16_t TimeZone;
    uint8_t Daylight;
    uint8_t Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

// The fixed part; the NUL-terminated UTF-16 file name follows at 80.
struct EFI_FILE_INFO {
    // Size of this record including the file name, not of the file.
    uint64_t Size;
    // Length of the contents in bytes, the figure to size a read buffer by; PhysicalSize is the
    // space taken on the volume.
    uint64_t FileSize;
    uint64_t PhysicalSize;
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    uint64_t Attribute;
};
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(sizeof(EFI_FILE_INFO) == 80);

// ---------------------------------------------------------------------------
// TCG2 protocol and event-log records
// ---------------------------------------------------------------------------

template <class W>
struct EFI_TCG2_PROTOCOL {
    W GetCapability;
    W GetEventLog;
    // Hashes the data, extends the PCR and appends to the event log in one call.
    W HashLogExtendEvent;
    W SubmitCommand;
    W GetActivePcrBanks;
    W SetActivePcrBanks;
    W GetResultOfSetActivePcrBanks;
};
EFI_LAYOUT_CHECK(EFI_TCG2_PROTOCOL, GetEventLog, 8, 4);
EFI_LAYOUT_CHECK(EFI_TCG2_PROTOCOL, HashLogExtendEvent, 0x10, 8);

// The format values are single bits; GetEventLog takes one of them per call. This one selects
// tcg_pcr_event entries, the next the crypto-agile ones.
constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;
// Marks informational entries that are not extended into a PCR, among them the first entry of a
// crypto-agile log.
constexpr uint32_t EV_NO_ACTION = 3;
constexpr uint32_t EV_EVENT_TAG = 6;
constexpr uint16_t EFI_TCG2_EVENT_HEADER_VERSION = 1;

// location and last entry are physical addresses (UINT64) in both layouts.
typedef efi_status_t(EFIAPI* efi_tcg2_get_event_log_t)(void* this_, uint32_t format,
                                                       uint64_t* location,
                                                       uint64_t* last_entry,
                                                       uint8_t* truncated);
// flags, data address and length are UINT64 by value: two slots each for
// 32-bit firmware.
typedef efi_status_t(EFIAPI* efi_tcg2_hash_log_extend_event_t)(void* this_, uint64_t flags,
                                                               uint64_t data,
                                                               uint64_t length,
                                                               const void* event);

// Packing matters: with natural alignment PCRIndex would move from 6 to 8 and the header would
// grow from 14 to 16 bytes.
struct __attribute__((packed)) EFI_TCG2_EVENT_HEADER {
    // Covers this header alone, 14 bytes, without the leading Size or the event data.
    uint32_t HeaderSize;
    uint16_t HeaderVersion;
    uint32_t PCRIndex;
    uint32_t EventType;
};
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);

struct __attribute__((packed)) EFI_TCG2_EVENT {
    // Covers the whole structure: 4 + 14 + the bytes in Event. A tagged event with 10 data bytes
    // gives 18 + 8 + 10 = 36.
    uint32_t Size;
    EFI_TCG2_EVENT_HEADER Header;
    // What goes into the log; the bytes to be hashed are passed separately, as `data` and `length`
    // of HashLogExtendEvent.
    uint8_t Event[];
};
static_assert(offsetof(EFI_TCG2_EVENT, Header) == 4);
static_assert(offsetof(EFI_TCG2_EVENT, Header.HeaderVersion) == 8);
static_assert(offsetof(EFI_TCG2_EVENT, Header.PCRIndex) == 10);
static_assert(offsetof(EFI_TCG2_EVENT, Header.EventType) == 14);
static_assert(offsetof(EFI_TCG2_EVENT, Event) == 18);

// The event of an EV_EVENT_TAG entry.
struct __attribute__((packed)) tcg_tagged_event {
    uint32_t tagged_event_id;
    // Counts only the bytes that follow, not the 8 bytes of id and size.
    uint32_t tagged_event_data_size;
    uint8_t tagged_event_data[];
};
static_assert(offsetof(tcg_tagged_event, tagged_event_data) == 8);

// TCG 1.2 log entry; 32 + event_size bytes.
struct __attribute__((packed)) tcg_pcr_event {
    uint32_t pcr_idx;
    uint32_t event_type;
    // SHA-1 sized; the 1.2 format has no room for another algorithm.
    uint8_t digest[20];
    uint32_t event_size;
    uint8_t event[];
};
static_assert(offsetof(tcg_pcr_event, event_size) == 28);
static_assert(offsetof(tcg_pcr_event, event) == 32);

// Crypto-agile log entry: `count` digests (u16 alg_id, then the digest) and a
// tcg_event_field follow.
struct __attribute__((packed)) tcg_pcr_event2_head {
    uint32_t pcr_idx;
    uint32_t event_type;
    // Digest lengths are not stored in the entry, so a walker takes them from the log's
    // digest_sizes table. With one 32-byte digest an entry is 12 + (2 + 32) + 4 + event_size = 50
    // + event_size bytes.
    uint32_t count;
};
static_assert(sizeof(tcg_pcr_event2_head) == 12);

// Its position depends on the digests before it: after a single 32-byte digest it starts at 46,
// which is not 4-byte aligned, so the struct is packed.
struct __attribute__((packed)) tcg_event_field {
    uint32_t event_size;
    uint8_t event[];
};

// Maps an algorithm id to its digest length in bytes, which is what makes the entries after the
// first one walkable.
struct __attribute__((packed)) tcg_efi_specid_event_algs {
    uint16_t alg_id;
    uint16_t digest_size;
};

// The event of a crypto-agile log's first (TCG 1.2 format) entry.
struct __attribute__((packed)) tcg_efi_specid_event_head {
    uint8_t signature[16]; // "Spec ID Event03" and its NUL
    uint32_t platform_class;
    uint8_t spec_version_minor;
    uint8_t spec_version_major;
    uint8_t spec_errata;
    uint8_t uintnsize;
    // Number of digest_sizes entries. Two algorithms, for example, put the end of the table at 28
    // + 2 * 4 = 36.
    uint32_t num_algs;
    tcg_efi_specid_event_algs digest_sizes[];
};
static_assert(offsetof(tcg_efi_specid_event_head, num_algs) == 24);
static_assert(offsetof(tcg_efi_specid_event_head, digest_sizes) == 28);

// Collects events logged after the event log was fetched, as crypto-agile entries. It gives a
// count but no byte length, so its size is found by walking nr_events entries.
struct efi_tcg2_final_events_table {
    uint64_t version;
    uint64_t nr_events;
    uint8_t events[];
};
static_assert(offsetof(efi_tcg2_final_events_table, events) == 16);

// ---------------------------------------------------------------------------
// Memory attributes and the DXE services table
// ---------------------------------------------------------------------------

template <class W>
struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
    W GetMemoryAttributes;
    // Adds the given bits and leaves others as they are; ClearMemoryAttributes removes bits the
    // same way. Making a range read-only and executable thus takes a set of EFI_MEMORY_RO and a
    // clear of EFI_MEMORY_XP.
    W SetMemoryAttributes;
    W ClearMemoryAttributes;
};
EFI_LAYOUT_CHECK(EFI_MEMORY_ATTRIBUTE_PROTOCOL, GetMemoryAttributes, 0, 0);
EFI_LAYOUT_CHECK(EFI_MEMORY_ATTRIBUTE_PROTOCOL, SetMemoryAttributes, 8, 4);
EFI_LAYOUT_CHECK(EFI_MEMORY_ATTRIBUTE_PROTOCOL, ClearMemoryAttributes, 0x10, 8);

// Base, length and attribute mask are UINT64 by value: two slots each for
// 32-bit firmware.
typedef efi_status_t(EFIAPI* efi_get_memory_attributes_t)(void* this_, uint64_t base,
                                                          uint64_t length,
                                                          uint64_t* attributes);
// Shared by SetMemoryAttributes and ClearMemoryAttributes. `base` and `length` must be multiples
// of EFI_PAGE_SIZE.
typedef efi_status_t(EFIAPI* efi_update_memory_attributes_t)(void* this_, uint64_t base,
                                                             uint64_t length,
                                                             uint64_t attributes);

// "DXE_SERV" read as a little-endian u64.
constexpr uint64_t DXE_SERVICES_SIGNATURE = 0x565245535f455844ull;

template <class W>
struct EFI_DXE_SERVICES {
    // Hdr.Signature is the field to compare with DXE_SERVICES_SIGNATURE before using the table.
    // The 24 header bytes and four words put GetMemorySpaceDescriptor at 24 + 32 = 0x38 or 24 + 16
    // = 0x28.
    EFI_TABLE_HEADER Hdr;
    W AddMemorySpace;
    W AllocateMemorySpace;
    W FreeMemorySpace;
    W RemoveMemorySpace;
    W GetMemorySpaceDescriptor;
    W SetMemorySpaceAttributes;
    W GetMemorySpaceMap;
    W AddIoSpace;
    W AllocateIoSpace;
    W FreeIoSpace;
    W RemoveIoSpace;
    W GetIoSpaceDescriptor;
    W GetIoSpaceMap;
    W Dispatch;
    W Schedule;
    W Trust;
    W ProcessFirmwareVolume;
    W SetMemorySpaceCapabilities;
};
EFI_LAYOUT_CHECK(EFI_DXE_SERVICES, GetMemorySpaceDescriptor, 0x38, 0x28);
EFI_LAYOUT_CHECK(EFI_DXE_SERVICES, SetMemorySpaceAttributes, 0x40, 0x2c);

// EFI_GCD_MEMORY_TYPE.
constexpr uint32_t EfiGcdMemoryTypeSystemMemory = 2;

template <class W>
struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
    uint64_t BaseAddress;
    uint64_t Length;
    // What the range can support; Attributes below is what is in force now.
    uint64_t Capabilities;
    uint64_t Attributes;
    // Four bytes at 0x20. The 64-bit layout then pads to 0x28 for ImageHandle, while the 32-bit
    // one continues at 0x24.
    uint32_t GcdMemoryType;
    W ImageHandle;
    W DeviceHandle;
};
EFI_LAYOUT_CHECK(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Length, 8, 8);
EFI_LAYOUT_CHECK(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Attributes, 0x18, 0x18);
EFI_LAYOUT_CHECK(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType, 0x20, 0x20);
// The 32-bit fields end at 0x2c, but the u64 members force 8-byte alignment, so the size rounds up
// to 0x30.
EFI_SIZE_CHECK(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, 0x38, 0x30);

// Fills the caller's descriptor with the region containing `base`. That region may start earlier
// and end before the range of interest does, so covering a range means clipping and asking again
// at each region's end.
typedef efi_status_t(EFIAPI* efi_get_memory_space_descriptor_t)(uint64_t base,
                                                                void* descriptor);
// `attributes` is the complete new value for the range, unlike the bit-wise set and clear of the
// memory-attribute protocol, so bits to be kept must be passed again.
typedef efi_status_t(EFIAPI* efi_set_memory_space_attributes_t)(uint64_t base, uint64_t length,
                                                                uint64_t attributes);

// ---------------------------------------------------------------------------
// Vendor protocols
// ---------------------------------------------------------------------------

constexpr uint64_t APPLE_PROPERTIES_PROTOCOL_VERSION = 0x10000;

template <class W>
struct apple_properties_protocol {
    // A number, not a function address; it is compared with APPLE_PROPERTIES_PROTOCOL_VERSION.
    W version;
    W get;
    W set;
    W del;
    W read_all;
};
EFI_LAYOUT_CHECK(apple_properties_protocol, version, 0, 0);
EFI_LAYOUT_CHECK(apple_properties_protocol, read_all, 0x20, 0x10);

// *size is the buffer's capacity going in and the blob's size coming out. It is a u32 in both
// layouts, unlike the UINTN sizes of the standard calls.
typedef efi_status_t(EFIAPI* apple_properties_read_all_t)(void* this_, void* buffer,
                                                          uint32_t* size);

// Has the same shape as EFI_MEMORY_ACCEPTANCE_PROTOCOL, a single function word at offset 0; a
// change to one layout has to be made in the other too.
template <class W>
struct memory_acceptance_protocol {
    W allow_unaccepted_memory;
};
EFI_LAYOUT_CHECK(memory_acceptance_protocol, allow_unaccepted_memory, 0, 0);

typedef efi_status_t(EFIAPI* allow_unaccepted_memory_t)(void* this_);
