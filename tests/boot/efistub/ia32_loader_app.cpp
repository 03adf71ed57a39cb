// Test-only 32-bit UEFI application: a boot loader on 32-bit firmware that
// starts the 64-bit image by one of its two 32-bit roads. It reads
// \KERNEL.EFI from its own volume, then:
//  - built plain, it loads the PE sections into a block of SizeOfImage bytes
//    (the bss zeroed), installs a loaded-image protocol for it on a new
//    handle with the load options "nokaslr", and calls the IA32 entry point
//    the .compat record names, with that handle and the system table, as
//    32-bit firmware that honours the record would;
//  - built with IA32_HANDOVER, it copies the protected-mode part into a block
//    of init_size bytes whose rest (the bss among it) it fills with junk,
//    builds a boot-parameter page from the setup header with the command
//    line "nokaslr", and calls the 32-bit handover entry (cdecl: image handle,
//    system table, page). The page claims an output window of almost 2 GiB,
//    far more than any loader reserved: the entry must not build anything in
//    it (the machine has less memory than that). With IA32_NO_PAGE as well,
//    it installs a loaded-image protocol for the block as the plain build
//    does and passes no page: the entry must then take the PE road.
// Should an entry return, its status is printed as "IA32 entry returned
// 0x%08x". Progress and failures are "IA32 ..." lines.
#include "boot/efistub/efi_protocols.h"
#include "boot/efistub/efi_types.h"

namespace {

using W = uint32_t;
using uintn = uint32_t;
using status32 = uint32_t;

// The 32-bit prototypes of the members called here (cdecl).
typedef status32 (*output_string_fn)(void* self, const char16_t* text);
typedef status32 (*handle_protocol_fn)(void* handle, const efi_guid_t* guid, void** iface);
typedef status32 (*allocate_pages_fn)(uint32_t type, uint32_t memory_type, uintn pages, uint64_t* memory);
typedef status32 (*install_protocol_fn)(void** handle, const efi_guid_t* guid, uint32_t kind, void* iface);
typedef status32 (*open_volume_fn)(void* self, void** root);
typedef status32 (*file_open_fn)(void* self, void** file, const char16_t* name, uint64_t mode,
                                 uint64_t attributes);
typedef status32 (*file_read_fn)(void* self, uintn* size, void* buffer);
typedef status32 (*compat_entry_fn)(void* handle, void* systab);
typedef status32 (*handover_entry_fn)(void* handle, void* systab, void* page);

constexpr uint32_t FILE_MAX = 16u << 20;
constexpr uint32_t SUCCESS = 0;
constexpr uint32_t LOAD_ERROR = 0x80000001u;
constexpr uint16_t MACHINE_IA32 = 0x14c;
constexpr uint8_t XLF_EFI_HANDOVER_32 = 1 << 2;
constexpr uint8_t JUNK = 0xa5;

EFI_SYSTEM_TABLE<W>* st;
EFI_BOOT_SERVICES<W>* bs;

void say(const char16_t* text)
{
    auto* out = reinterpret_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL<W>*>(st->ConOut);
    reinterpret_cast<output_string_fn>(out->OutputString)(out, text);
}

void say_hex(uint32_t v)
{
    char16_t text[11] = u"0x00000000";
    for (int i = 0; i < 8; i++)
        text[9 - i] = u"0123456789abcdef"[(v >> (4 * i)) & 15];
    say(text);
}

status32 fail(const char16_t* what)
{
    say(u"IA32 failed: ");
    say(what);
    say(u"\r\n");
    return LOAD_ERROR;
}

void fill(uint8_t* p, uint8_t v, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        ((volatile uint8_t*)p)[i] = v;
}

void copy(uint8_t* d, const uint8_t* s, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        ((volatile uint8_t*)d)[i] = s[i];
}

template <class T> T rd(const uint8_t* p, uint32_t off)
{
    T v;
    copy(reinterpret_cast<uint8_t*>(&v), p + off, sizeof v);
    return v;
}

template <class T> void wr(uint8_t* p, uint32_t off, T v)
{
    copy(p + off, reinterpret_cast<const uint8_t*>(&v), sizeof v);
}

uint8_t* alloc_pages(uint32_t type, uint32_t memory_type, uint32_t bytes, uint64_t at)
{
    uint64_t addr = at;
    if (reinterpret_cast<allocate_pages_fn>(bs->AllocatePages)(type, memory_type, (bytes + 4095) / 4096,
                                                               &addr)
        != SUCCESS)
        return nullptr;
    return reinterpret_cast<uint8_t*>(static_cast<uint32_t>(addr));
}

// The IA32 entry's RVA from the .compat record, 0 when there is none.
uint32_t compat_entry(const uint8_t* img, uint32_t size)
{
    const uint32_t pe = rd<uint32_t>(img, 0x3c);
    if (pe + 24 > size || rd<uint32_t>(img, pe) != 0x4550)
        return 0;
    const uint16_t sections = rd<uint16_t>(img, pe + 6);
    const uint32_t table = pe + 24 + rd<uint16_t>(img, pe + 20);
    for (uint32_t i = 0; i < sections; i++) {
        const uint8_t* s = img + table + i * 40;
        if (rd<uint64_t>(s, 0) != rd<uint64_t>(reinterpret_cast<const uint8_t*>(".compat"), 0))
            continue;
        for (uint32_t at = rd<uint32_t>(s, 20), end = at + rd<uint32_t>(s, 16); at + 8 <= end && img[at] != 0;
             at += img[at + 1]) {
            if (img[at] == 1 && img[at + 1] >= 8 && rd<uint16_t>(img, at + 2) == MACHINE_IA32)
                return rd<uint32_t>(img, at + 4);
            if (img[at + 1] == 0)
                break;
        }
    }
    return 0;
}

EFI_LOADED_IMAGE_PROTOCOL<W> kernel_image;
const char16_t options[] = u"nokaslr";

// A new handle whose loaded-image protocol describes the image at base with
// the load options "nokaslr"; null when the firmware refuses it.
void* install_kernel_image(void* handle, const EFI_LOADED_IMAGE_PROTOCOL<W>* loaded, uint8_t* base,
                           uint32_t size)
{
    kernel_image.Revision = 0x1000;
    kernel_image.ParentHandle = reinterpret_cast<W>(handle);
    kernel_image.SystemTable = reinterpret_cast<W>(st);
    kernel_image.DeviceHandle = loaded->DeviceHandle;
    kernel_image.LoadOptionsSize = sizeof(options);
    kernel_image.LoadOptions = reinterpret_cast<W>(options);
    kernel_image.ImageBase = reinterpret_cast<W>(base);
    kernel_image.ImageSize = size;
    kernel_image.ImageCodeType = EfiLoaderCode;
    kernel_image.ImageDataType = EfiLoaderData;
    void* kernel_handle = nullptr;
    if (reinterpret_cast<install_protocol_fn>(bs->InstallProtocolInterface)(
            &kernel_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, 0, &kernel_image)
        != SUCCESS)
        return nullptr;
    return kernel_handle;
}

#if !defined(IA32_HANDOVER)
// The .compat road.
status32 start(void* handle, EFI_LOADED_IMAGE_PROTOCOL<W>* loaded, const uint8_t* img, uint32_t size)
{
    const uint32_t entry = compat_entry(img, size);
    if (!entry)
        return fail(u"no IA32 entry in .compat");
    const uint32_t pe = rd<uint32_t>(img, 0x3c);
    const uint32_t image_size = rd<uint32_t>(img, pe + 24 + 56);
    const uint32_t header_size = rd<uint32_t>(img, pe + 24 + 60);
    uint8_t* base = alloc_pages(AllocateAnyPages, EfiLoaderCode, image_size, 0);
    if (!base)
        return fail(u"image block");
    fill(base, 0, image_size);
    copy(base, img, header_size);
    const uint16_t sections = rd<uint16_t>(img, pe + 6);
    const uint32_t table = pe + 24 + rd<uint16_t>(img, pe + 20);
    for (uint32_t i = 0; i < sections; i++) {
        const uint8_t* s = img + table + i * 40;
        const uint32_t va = rd<uint32_t>(s, 12), raw_size = rd<uint32_t>(s, 16), raw = rd<uint32_t>(s, 20);
        if (va + raw_size > image_size || raw + raw_size > size)
            return fail(u"section outside the image");
        copy(base + va, img + raw, raw_size);
    }

    void* kernel_handle = install_kernel_image(handle, loaded, base, image_size);
    if (!kernel_handle)
        return fail(u"install loaded image");

    say(u"IA32 calling the .compat entry\r\n");
    auto call = reinterpret_cast<compat_entry_fn>(base + entry);
    return call(kernel_handle, st);
}
#else
// The 32-bit handover road.
status32 start(void* handle, EFI_LOADED_IMAGE_PROTOCOL<W>* loaded, const uint8_t* img, uint32_t size)
{
    const uint32_t setup_sects = img[0x1f1] ? img[0x1f1] : 4;
    const uint32_t pm_offset = (setup_sects + 1) * 512;
    if (rd<uint32_t>(img, 0x202) != 0x53726448)
        return fail(u"no HdrS");
    if (!(img[0x236] & XLF_EFI_HANDOVER_32))
        return fail(u"no 32-bit handover entry advertised");
    const uint32_t handover = rd<uint32_t>(img, 0x264);
    const uint32_t init_size = rd<uint32_t>(img, 0x260);
    const uint32_t align = rd<uint32_t>(img, 0x230);
    const uint32_t pm_size = size - pm_offset;

    uint8_t* block = alloc_pages(AllocateAnyPages, EfiLoaderData, init_size + align, 0);
    if (!block)
        return fail(u"image block");
    uint8_t* pm = reinterpret_cast<uint8_t*>((reinterpret_cast<uint32_t>(block) + align - 1) & ~(align - 1));
    copy(pm, img + pm_offset, pm_size);
    // What a loader may leave behind: the stub must not rely on its bss.
    fill(pm + pm_size, JUNK, init_size - pm_size);

    uint8_t* bp = alloc_pages(AllocateAnyPages, EfiLoaderData, 4096, 0);
    uint8_t* cmdline = alloc_pages(AllocateAnyPages, EfiLoaderData, 4096, 0);
    if (!bp || !cmdline)
        return fail(u"page");
    fill(bp, 0, 4096);
    const uint32_t hdr_end = 0x202 + img[0x201];
    copy(bp + 0x1f1, img + 0x1f1, hdr_end - 0x1f1);
    bp[0x210] = 0xff;  // type_of_loader: undefined
    copy(cmdline, reinterpret_cast<const uint8_t*>("nokaslr"), 8);
    wr<uint32_t>(bp, 0x228, reinterpret_cast<uint32_t>(cmdline));
    // A window nobody reserved: output aligned to 2 MiB, init_size ~2 GiB.
    wr<uint32_t>(bp, 0x230, 0x200000);
    wr<uint32_t>(bp, 0x260, 0x7fe00000);

    auto call = reinterpret_cast<handover_entry_fn>(pm + handover);
#if defined(IA32_NO_PAGE)
    // No page at all: the entry must go the way of the IA32 PE entry, with
    // a loaded-image protocol of its own to take the load options from.
    void* kernel_handle = install_kernel_image(handle, loaded, pm, init_size);
    if (!kernel_handle)
        return fail(u"install loaded image");
    say(u"IA32 calling the 32-bit handover entry without a page\r\n");
    return call(kernel_handle, st, nullptr);
#else
    (void)loaded;
    say(u"IA32 calling the 32-bit handover entry\r\n");
    return call(handle, st, bp);
#endif
}
#endif

}  // namespace

extern "C" status32 efi_main(void* handle, EFI_SYSTEM_TABLE<W>* systab)
{
    st = systab;
    bs = reinterpret_cast<EFI_BOOT_SERVICES<W>*>(st->BootServices);
    auto handle_protocol = reinterpret_cast<handle_protocol_fn>(bs->HandleProtocol);

    void* li = nullptr;
    if (handle_protocol(handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &li) != SUCCESS)
        return fail(u"loaded image");
    auto* loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL<W>*>(li);
    void* fs = nullptr;
    if (handle_protocol(reinterpret_cast<void*>(loaded->DeviceHandle), &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                        &fs)
        != SUCCESS)
        return fail(u"file system");
    auto* sfs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL<W>*>(fs);
    void* root = nullptr;
    if (reinterpret_cast<open_volume_fn>(sfs->OpenVolume)(sfs, &root) != SUCCESS)
        return fail(u"volume");
    auto* dir = static_cast<EFI_FILE_PROTOCOL<W>*>(root);
    void* file = nullptr;
    if (reinterpret_cast<file_open_fn>(dir->Open)(dir, &file, u"\\KERNEL.EFI", EFI_FILE_MODE_READ, 0)
        != SUCCESS)
        return fail(u"open \\KERNEL.EFI");
    auto* f = static_cast<EFI_FILE_PROTOCOL<W>*>(file);
    uint8_t* img = alloc_pages(AllocateAnyPages, EfiLoaderData, FILE_MAX, 0);
    if (!img)
        return fail(u"file buffer");
    uintn size = FILE_MAX;
    if (reinterpret_cast<file_read_fn>(f->Read)(f, &size, img) != SUCCESS || size < 0x1000)
        return fail(u"read");

    const status32 status = start(handle, loaded, img, size);
    say(u"IA32 entry returned ");
    say_hex(status);
    say(u"\r\n");
    return status;
}
