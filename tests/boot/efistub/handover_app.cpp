// Test-only UEFI application: a boot loader that starts the image through its
// 64-bit handover entry, as loaders of the x86 boot protocol's UEFI handover
// do. It reads \KERNEL.EFI from its own volume, copies the protected-mode
// part to a 2 MiB-aligned block of init_size bytes whose rest (the image's
// bss among it) it fills with junk, builds a boot-parameter page from the
// image's setup header with the command line "nokaslr", and jumps to
// handover_offset + 0x200 with the System V arguments (image handle, system
// table, page). Progress and failures go to the console as "HO ..." lines.
#include "boot/efistub/efi_protocols.h"
#include "boot/efistub/efi_types.h"

namespace {

using W = uint64_t;
EFI_SYSTEM_TABLE<W>* st;
EFI_BOOT_SERVICES<W>* bs;

constexpr uint64_t FILE_MAX = 16ull << 20;
constexpr uint8_t XLF_EFI_HANDOVER_64 = 1 << 3;
constexpr uint8_t JUNK = 0xa5;

void say(const char16_t* text)
{
    auto* out = reinterpret_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL<W>*>(st->ConOut);
    reinterpret_cast<efi_output_string_t>(out->OutputString)(out, text);
}

efi_status_t fail(const char16_t* what)
{
    say(u"HO failed: ");
    say(what);
    say(u"\r\n");
    return EFI_LOAD_ERROR;
}

void fill(uint8_t* p, uint8_t v, uint64_t n)
{
    for (uint64_t i = 0; i < n; i++)
        p[i] = v;
}

void copy(uint8_t* d, const uint8_t* s, uint64_t n)
{
    for (uint64_t i = 0; i < n; i++)
        d[i] = s[i];
}

template <class T>
T rd(const uint8_t* p, uint64_t off)
{
    T v;
    copy(reinterpret_cast<uint8_t*>(&v), p + off, sizeof v);
    return v;
}

uint64_t alloc_pages(uint64_t bytes, uint64_t max = ~0ull)
{
    uint64_t addr = max;
    auto fn = reinterpret_cast<efi_allocate_pages_t>(bs->AllocatePages);
    if (fn(max == ~0ull ? AllocateAnyPages : AllocateMaxAddress, EfiLoaderData,
           (bytes + 4095) / 4096, &addr) != EFI_SUCCESS)
        return 0;
    return addr;
}

typedef void (*__attribute__((sysv_abi)) handover_fn)(efi_handle_t, void*, void*);

} // namespace

extern "C" efi_status_t EFIAPI efi_main(efi_handle_t handle, EFI_SYSTEM_TABLE<W>* systab)
{
    st = systab;
    bs = reinterpret_cast<EFI_BOOT_SERVICES<W>*>(st->BootServices);
    auto handle_protocol = reinterpret_cast<efi_handle_protocol_t>(bs->HandleProtocol);

    void* li = nullptr;
    if (handle_protocol(handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &li) != EFI_SUCCESS)
        return fail(u"loaded image");
    auto* loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL<W>*>(li);
    void* fs = nullptr;
    if (handle_protocol(reinterpret_cast<efi_handle_t>(loaded->DeviceHandle),
                        &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs) != EFI_SUCCESS)
        return fail(u"file system");
    auto* sfs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL<W>*>(fs);
    void* root = nullptr;
    if (reinterpret_cast<efi_open_volume_t>(sfs->OpenVolume)(sfs, &root) != EFI_SUCCESS)
        return fail(u"volume");
    auto* dir = static_cast<EFI_FILE_PROTOCOL<W>*>(root);
    void* file = nullptr;
    if (reinterpret_cast<efi_file_open_t>(dir->Open)(dir, &file, u"\\KERNEL.EFI", EFI_FILE_MODE_READ,
                                                     0) != EFI_SUCCESS)
        return fail(u"open \\KERNEL.EFI");
    auto* f = static_cast<EFI_FILE_PROTOCOL<W>*>(file);
    uint8_t* img = reinterpret_cast<uint8_t*>(alloc_pages(FILE_MAX));
    if (!img)
        return fail(u"file buffer");
    uint64_t size = FILE_MAX;
    if (reinterpret_cast<efi_file_read_t>(f->Read)(f, &size, img) != EFI_SUCCESS || size < 0x1000)
        return fail(u"read");

    // The setup header: where the protected-mode part starts, its entries.
    uint32_t setup_sects = img[0x1f1] ? img[0x1f1] : 4;
    const uint64_t pm_offset = (setup_sects + 1) * 512ull;
    if (rd<uint32_t>(img, 0x202) != 0x53726448)
        return fail(u"no HdrS");
    if (!(img[0x236] & XLF_EFI_HANDOVER_64))
        return fail(u"no 64-bit handover entry advertised");
    const uint32_t handover = rd<uint32_t>(img, 0x264);
    const uint32_t init_size = rd<uint32_t>(img, 0x260);
    const uint32_t align = rd<uint32_t>(img, 0x230);
    const uint64_t pm_size = size - pm_offset;

    const uint64_t block = alloc_pages(init_size + align);
    if (!block)
        return fail(u"image block");
    uint8_t* pm = reinterpret_cast<uint8_t*>((block + align - 1) & ~uint64_t(align - 1));
    copy(pm, img + pm_offset, pm_size);
    // What a loader may leave behind: the stub must not rely on its bss.
    fill(pm + pm_size, JUNK, init_size - pm_size);

    uint8_t* bp = reinterpret_cast<uint8_t*>(alloc_pages(4096, 0xffffffff));
    char* cmdline = reinterpret_cast<char*>(alloc_pages(4096, 0xffffffff));
    if (!bp || !cmdline)
        return fail(u"page");
    fill(bp, 0, 4096);
    const uint64_t hdr_end = 0x202 + img[0x201];
    copy(bp + 0x1f1, img + 0x1f1, hdr_end - 0x1f1);
    bp[0x210] = 0xff; // type_of_loader: undefined
    copy(reinterpret_cast<uint8_t*>(cmdline), reinterpret_cast<const uint8_t*>("nokaslr"), 8);
    const uint32_t cmd = static_cast<uint32_t>(reinterpret_cast<uint64_t>(cmdline));
    copy(bp + 0x228, reinterpret_cast<const uint8_t*>(&cmd), 4);

    say(u"HO entering the 64-bit handover entry\r\n");
    auto entry = reinterpret_cast<handover_fn>(pm + handover + 0x200);
    entry(handle, systab, bp);
    return fail(u"the handover entry returned");
}
