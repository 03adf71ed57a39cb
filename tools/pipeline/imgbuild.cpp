// imgbuild: assembles the boot image file from the real-mode setup and the
// protected-mode part, and writes every header value the outside readers
// (boot loaders, UEFI firmware) see: MZ stub, PE/COFF headers and section
// table, setup_header, the .compat record and the version string.
//
//   imgbuild --setup-elf <f> --setup-bin <f> --pm-elf <f> --pm-bin <f>
//            [--manifest <payload manifest>] --release <text> -o <image>
//
// The version string's user, host and date come from KIMG_BUILD_USER,
// KIMG_BUILD_HOST and SOURCE_DATE_EPOCH (falling back to USER, the host name
// and the current time), so a build with the same environment is
// byte-for-byte reproducible.
//
// Symbols read from the setup ELF (linked at offset 0 of the image):
//   rm_entry            target of the two-byte jump at 0x200
//   kernel_version      slot for the version string, up to kernel_version_end
//   rm_setup_end        end of the setup's memory image (start of its heap)
// Symbols read from the protected-mode ELF (relative to _head):
//   _head, entry_64bit, kernel_payload, kernel_info, _data, image_bss_start,
//   image_end, kernel_mem_size, payload_packed_size, payload_unpacked_size;
//   pe_entry64, pe_entry32, handover_entry32 and handover_entry64 when the
//   UEFI stub is linked. While they are absent, AddressOfEntryPoint, the
//   .compat entry point and handover_offset hold the placeholder 0.
//   handover_offset names the 32-bit handover entry; the 64-bit one lies
//   0x200 bytes after it, so with only the 64-bit entry linked the offset is
//   taken from that one, 0x200 before it.
//
// xloadflags advertises only entries that exist: bits 0, 1, 5 and 6 always
// (the 64-bit entry at +0x200, loading above 4 GiB, 5-level paging), the
// 32-bit and 64-bit UEFI handover bits with handover_entry32 and
// handover_entry64, and the UEFI chain-start bit with the 64-bit PE entry
// pe_entry64. A firmware that trusted an advertised entry that is not there
// would run into the MZ header.
#include "tools/pipeline/toolutil.h"

#include "boot/boot_params.h"
#include "boot/kernel_layout.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <elf.h>
#include <map>
#include <unistd.h>

namespace {

constexpr uint32_t realmode_len = 0x5000;
constexpr uint32_t hdr = 0x1f1;

struct image {
    std::vector<uint8_t> b;
    void u8(size_t off, uint8_t v) { b.at(off) = v; }
    void u16(size_t off, uint16_t v) { for (int i = 0; i < 2; i++) b.at(off + i) = uint8_t(v >> (8 * i)); }
    void u32(size_t off, uint32_t v) { for (int i = 0; i < 4; i++) b.at(off + i) = uint8_t(v >> (8 * i)); }
    void u64(size_t off, uint64_t v) { for (int i = 0; i < 8; i++) b.at(off + i) = uint8_t(v >> (8 * i)); }
    void bytes(size_t off, const char* s, size_t n) { for (size_t i = 0; i < n; i++) b.at(off + i) = uint8_t(s[i]); }
};

uint32_t rd32(const std::vector<uint8_t>& b, uint64_t off)
{
    if (off + 4 > b.size())
        tool::fail("read of 4 bytes at %s beyond the protected-mode binary", tool::hex(off).c_str());
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}


std::map<std::string, uint64_t> read_manifest(const std::string& path)
{
    std::map<std::string, uint64_t> m;
    std::vector<uint8_t> raw = tool::read_file(path);
    std::string text(raw.begin(), raw.end());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        m[line.substr(0, eq)] = std::strtoull(line.c_str() + eq + 1, nullptr, 0);
    }
    return m;
}

std::string env_or(const char* name, const std::string& fallback)
{
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : fallback;
}

std::string version_string(const std::string& release)
{
    char host[256] = "localhost";
    gethostname(host, sizeof host - 1);
    std::string user = env_or("KIMG_BUILD_USER", env_or("USER", "builder"));
    std::string hostname = env_or("KIMG_BUILD_HOST", host);
    time_t t = std::time(nullptr);
    if (const char* e = std::getenv("SOURCE_DATE_EPOCH"); e && *e) {
        char* end = nullptr;
        long long v = std::strtoll(e, &end, 10);
        if (!end || *end || v < 0)
            tool::fail("SOURCE_DATE_EPOCH '%s' is not a number of seconds", e);
        t = static_cast<time_t>(v);
    }
    struct tm tm;
    gmtime_r(&t, &tm);
    char date[64];
    std::strftime(date, sizeof date, "%a %b %e %H:%M:%S UTC %Y", &tm);
    return release + " (" + user + "@" + hostname + ") #1 SMP PREEMPT_DYNAMIC " + date;
}

}  // namespace

int main(int argc, char** argv)
{
    tool::set_tool_name("imgbuild");
    std::string setup_elf, setup_bin, pm_elf_path, pm_bin_path, manifest_path, release, out;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto val = [&]() -> std::string {
            if (i + 1 >= argc)
                tool::fail("option %s needs a value", a.c_str());
            return argv[++i];
        };
        if (a == "--setup-elf") setup_elf = val();
        else if (a == "--setup-bin") setup_bin = val();
        else if (a == "--pm-elf") pm_elf_path = val();
        else if (a == "--pm-bin") pm_bin_path = val();
        else if (a == "--manifest") manifest_path = val();
        else if (a == "--release") release = val();
        else if (a == "-o") out = val();
        else tool::fail("unknown option '%s'", a.c_str());
    }
    if (setup_elf.empty() || setup_bin.empty() || pm_elf_path.empty() || pm_bin_path.empty()
        || release.empty() || out.empty())
        tool::fail("usage: imgbuild --setup-elf <f> --setup-bin <f> --pm-elf <f> --pm-bin <f> "
                   "[--manifest <f>] --release <text> -o <image>");

    // ---- real-mode part -------------------------------------------------
    tool::elf_file sel(setup_elf, true);
    std::vector<uint8_t> setup = tool::read_file(setup_bin);
    if (setup.size() > realmode_len)
        tool::fail("%s: the real-mode setup is %zu bytes, more than the %u bytes of the real-mode "
                   "part", setup_bin.c_str(), setup.size(), realmode_len);
    if (setup.size() < 0x26c)
        tool::fail("%s: the real-mode setup is too short to hold the boot header", setup_bin.c_str());
    setup.resize(realmode_len, 0);
    for (uint32_t o = 0x4000; o < 0x4020; o++)
        if (setup[o] != 0)
            tool::fail("%s: the .compat slot [0x4000, 0x4020) of the setup is not empty", setup_bin.c_str());
    const uint64_t rm_entry = sel.require_symbol("rm_entry");
    const uint64_t kv = sel.require_symbol("kernel_version");
    const uint64_t kv_end = sel.require_symbol("kernel_version_end");
    const uint64_t rm_end = sel.require_symbol("rm_setup_end");
    const int64_t jump = int64_t(rm_entry) - 0x202;
    if (jump < -128 || jump > 127)
        tool::fail("%s: rm_entry at %s is out of reach of the short jump at 0x200", setup_elf.c_str(),
                   tool::hex(rm_entry).c_str());
    if (kv < 0x26c || kv_end > realmode_len || kv_end <= kv || (kv < 0x4010 && kv_end > 0x4000))
        tool::fail("%s: kernel_version slot [%s, %s) does not lie in the real-mode part",
                   setup_elf.c_str(), tool::hex(kv).c_str(), tool::hex(kv_end).c_str());
    const std::string version = version_string(release);
    if (version.size() + 1 > kv_end - kv)
        tool::fail("version string of %zu bytes does not fit the %llu-byte kernel_version slot",
                   version.size() + 1, static_cast<unsigned long long>(kv_end - kv));
    if (rm_end + 1024 - 0x200 > 0xffff)
        tool::fail("%s: rm_setup_end %s leaves no room for the setup's stack in its segment",
                   setup_elf.c_str(), tool::hex(rm_end).c_str());

    // ---- protected-mode part -------------------------------------------
    tool::elf_file pm(pm_elf_path);
    std::vector<uint8_t> pmb = tool::read_file(pm_bin_path);
    const uint64_t head = pm.require_symbol("_head");
    auto off = [&](const char* name) { return pm.require_symbol(name) - head; };
    const uint64_t entry64 = off("entry_64bit");
    const uint64_t payload = off("kernel_payload");
    const uint64_t kinfo = off("kernel_info");
    const uint64_t data = off("_data");
    const uint64_t bss = off("image_bss_start");
    const uint64_t end = off("image_end");
    const uint64_t mem_size_sym = off("kernel_mem_size");
    const uint64_t packed_sym = off("payload_packed_size");
    const uint64_t unpacked_sym = off("payload_unpacked_size");
    if (entry64 != 0x200)
        tool::fail("%s: entry_64bit lies at _head + %s, not _head + 0x200", pm_elf_path.c_str(),
                   tool::hex(entry64).c_str());
    if (data % 0x1000 || bss % 0x1000 || end % 0x1000)
        tool::fail("%s: _data, image_bss_start and image_end must be page-aligned", pm_elf_path.c_str());
    if (!(data <= bss && bss <= end))
        tool::fail("%s: _data, image_bss_start and image_end are out of order", pm_elf_path.c_str());
    if (pmb.size() < data || pmb.size() > bss)
        tool::fail("%s: the binary (%zu bytes) must end between _data and image_bss_start",
                   pm_bin_path.c_str(), pmb.size());
    // Everything initialised must be in the file: the bytes between its end
    // and image_bss_start are copied by the self-relocation but not loaded.
    for (const auto& s : pm.sections)
        if ((s.flags & SHF_ALLOC) && s.type == SHT_PROGBITS && s.size
            && s.addr - head + s.size > pmb.size())
            tool::fail("%s: initialised section %s ends beyond the protected-mode binary",
                       pm_elf_path.c_str(), s.name.c_str());

    const uint32_t mem_lo = rd32(pmb, mem_size_sym);
    const uint64_t mem_size = mem_lo | (uint64_t(rd32(pmb, mem_size_sym + 4)) << 32);
    const uint32_t packed = rd32(pmb, packed_sym);
    const uint32_t unpacked = rd32(pmb, unpacked_sym);
    if (packed_sym != mem_size_sym + 8 || unpacked_sym != packed_sym + 4)
        tool::fail("%s: kernel_mem_size, payload_packed_size and payload_unpacked_size are not "
                   "stored together in that order", pm_elf_path.c_str());
    if (payload + packed > pmb.size() || packed < 4 + 32)
        tool::fail("%s: the payload (%u bytes at %s) does not lie in the binary", pm_bin_path.c_str(),
                   packed, tool::hex(payload).c_str());
    static const uint8_t xz_magic[6] = {0xfd, '7', 'z', 'X', 'Z', 0};
    if (std::memcmp(pmb.data() + payload, xz_magic, 6) != 0)
        tool::fail("%s: no XZ stream at kernel_payload", pm_bin_path.c_str());
    if (rd32(pmb, payload + packed - 4) != unpacked)
        tool::fail("%s: the payload's trailer (%u) differs from payload_unpacked_size (%u)",
                   pm_bin_path.c_str(), rd32(pmb, payload + packed - 4), unpacked);
    if (!manifest_path.empty()) {
        auto m = read_manifest(manifest_path);
        if (m["payload_length"] != packed || m["payload_unpacked_size"] != unpacked
            || m["kernel_mem_size"] != mem_size)
            tool::fail("%s: the linked build values differ from the payload manifest %s",
                       pm_elf_path.c_str(), manifest_path.c_str());
    }
    if (std::memcmp(pmb.data() + kinfo, "ZkIn", 4) != 0 || rd32(pmb, kinfo + 4) != 16
        || rd32(pmb, kinfo + 8) != 16 || rd32(pmb, kinfo + 12) != 0x80000009)
        tool::fail("%s: kernel_info does not hold \"ZkIn\", 16, 16, 0x80000009", pm_bin_path.c_str());
    std::optional<uint64_t> pe64 = pm.symbol("pe_entry64");
    std::optional<uint64_t> pe32 = pm.symbol("pe_entry32");
    std::optional<uint64_t> ho32 = pm.symbol("handover_entry32");
    std::optional<uint64_t> ho64 = pm.symbol("handover_entry64");
    if (ho32 && ho64 && *ho64 != *ho32 + 0x200)
        tool::fail("%s: handover_entry64 is not handover_entry32 + 0x200", pm_elf_path.c_str());
    if (ho64 && !ho32 && *ho64 < head + 0x200)
        tool::fail("%s: handover_entry64 lies less than 0x200 bytes after _head", pm_elf_path.c_str());
    std::optional<uint64_t> handover;
    if (ho32)
        handover = *ho32 - head;
    else if (ho64)
        handover = *ho64 - 0x200 - head;
    uint16_t xloadflags = XLF_KERNEL_64 | XLF_CAN_BE_LOADED_ABOVE_4G | XLF_5LEVEL | XLF_5LEVEL_ENABLED;
    if (ho32)
        xloadflags |= XLF_EFI_HANDOVER_32;
    if (ho64)
        xloadflags |= XLF_EFI_HANDOVER_64;
    if (pe64)
        xloadflags |= XLF_EFI_CHAIN_START;

    // ---- sizes ----------------------------------------------------------
    uint64_t pm_file = (pmb.size() + 0x1ff) & ~uint64_t(0x1ff);
    const uint64_t file_len = realmode_len + pm_file;
    const uint64_t data_rva = realmode_len + data;
    const uint64_t end_rva = realmode_len + end;
    const uint64_t span = end;  // image_end - _head
    int64_t margin = int64_t(unpacked) + unpacked / 256 + 131072 - int64_t(packed);
    if (margin < 0)
        margin = 0;
    uint64_t in_place = span + ((uint64_t(margin) + 0xfff) & ~uint64_t(0xfff));
    uint64_t init_size = std::max<uint64_t>(mem_size, in_place);
    if (init_size > UINT32_MAX)
        tool::fail("init_size %s would not fit the header's 32-bit field", tool::hex(init_size).c_str());
    if (pm_file / 16 > UINT32_MAX || file_len > UINT32_MAX)
        tool::fail("protected-mode part of %llu bytes would not fit syssize",
                   static_cast<unsigned long long>(pm_file));
    if (end_rva > UINT32_MAX)
        tool::fail("image_end %s would not fit SizeOfImage", tool::hex(end_rva).c_str());

    image img;
    img.b = setup;
    img.b.insert(img.b.end(), pmb.begin(), pmb.end());
    img.b.resize(file_len, 0);

    // ---- MZ and PE/COFF -------------------------------------------------
    for (uint32_t o = 0; o < 0x198; o++)
        img.u8(o, 0);
    img.bytes(0, "MZ", 2);
    img.u32(0x38, 0x818223cd);
    img.u32(0x3c, 0x40);
    img.bytes(0x40, "PE\0\0", 4);
    img.u16(0x44, 0x8664);         // Machine
    img.u16(0x46, 4);              // NumberOfSections
    img.u32(0x48, 0);              // TimeDateStamp
    img.u32(0x4c, 0);              // PointerToSymbolTable
    img.u32(0x50, 1);              // NumberOfSymbols
    img.u16(0x54, 0xa0);           // SizeOfOptionalHeader
    img.u16(0x56, 0x206);          // Characteristics
    const uint32_t text_size = uint32_t(data_rva - realmode_len);
    const uint32_t data_vsize = uint32_t(end_rva - data_rva);
    img.u16(0x58, 0x20b);          // PE32+
    img.u8(0x5a, 2);               // linker 2.20
    img.u8(0x5b, 20);
    img.u32(0x5c, text_size);      // SizeOfCode
    img.u32(0x60, data_vsize);     // SizeOfInitializedData
    img.u32(0x64, 0);              // SizeOfUninitializedData
    img.u32(0x68, pe64 ? uint32_t(realmode_len + *pe64 - head) : 0);  // AddressOfEntryPoint
    img.u32(0x6c, realmode_len);   // BaseOfCode
    img.u64(0x70, 0);              // ImageBase
    img.u32(0x78, 0x1000);         // SectionAlignment
    img.u32(0x7c, 0x200);          // FileAlignment
    img.u16(0x84, 3);              // image version 3.0
    img.u32(0x90, uint32_t(end_rva));  // SizeOfImage
    img.u32(0x94, 0x1000);         // SizeOfHeaders
    img.u16(0x9c, 10);             // EFI application
    img.u16(0x9e, 0x100);          // NX compatible
    img.u32(0xc4, 6);              // NumberOfRvaAndSizes; all six directories empty
    struct sec { const char* name; uint32_t vsize, va, raw, ptr, flags; };
    const sec secs[4] = {
        {".setup", 0x3000, 0x1000, 0x3000, 0x1000, 0x42000040},
        {".compat", 0x1000, 0x4000, 0x1000, 0x4000, 0x42000040},
        {".text", text_size, realmode_len, text_size, realmode_len, 0x60000020},
        {".data", data_vsize, uint32_t(data_rva), uint32_t(file_len - data_rva), uint32_t(data_rva),
         0xc0000040},
    };
    for (int i = 0; i < 4; i++) {
        size_t o = 0xf8 + 40 * i;
        img.bytes(o, secs[i].name, std::strlen(secs[i].name));
        img.u32(o + 8, secs[i].vsize);
        img.u32(o + 12, secs[i].va);
        img.u32(o + 16, secs[i].raw);
        img.u32(o + 20, secs[i].ptr);
        img.u32(o + 36, secs[i].flags);
    }
    for (uint32_t o = 0x198; o <= 0x1f0; o++)
        img.u8(o, 0xff);

    // ---- setup_header ---------------------------------------------------
    for (uint32_t o = hdr; o < 0x26c; o++)
        img.u8(o, 0);
    img.u8(hdr + 0x00, uint8_t(realmode_len / 512 - 1));   // setup_sects
    img.u16(hdr + 0x01, 1);                                // root_flags
    img.u32(hdr + 0x03, uint32_t(pm_file / 16));           // syssize
    img.u16(hdr + 0x09, 0xffff);                           // vid_mode
    img.u16(hdr + 0x0d, 0xaa55);                           // boot_flag
    img.u8(hdr + 0x0f, 0xeb);                              // jump
    img.u8(hdr + 0x10, uint8_t(int8_t(jump)));
    img.bytes(hdr + 0x11, "HdrS", 4);
    img.u16(hdr + 0x15, 0x020f);                           // version
    img.u16(hdr + 0x1b, 0x1000);                           // start_sys_seg
    img.u16(hdr + 0x1d, uint16_t(kv - 0x200));             // kernel_version
    img.u8(hdr + 0x20, 0x01);                              // loadflags
    img.u16(hdr + 0x21, 0x8000);                           // setup_move_size
    img.u32(hdr + 0x23, 0x100000);                         // code32_start
    img.u16(hdr + 0x33, uint16_t(rm_end + 1024 - 0x200));  // heap_end_ptr
    img.u32(hdr + 0x3b, 0x7fffffff);                       // initrd_addr_max
    img.u32(hdr + 0x3f, PLACEMENT_ALIGN);                  // kernel_alignment
    img.u8(hdr + 0x43, 1);                                 // relocatable_kernel
    img.u8(hdr + 0x44, PLACEMENT_ALIGN_SHIFT);             // min_alignment
    img.u16(hdr + 0x45, xloadflags);                       // xloadflags
    img.u32(hdr + 0x47, 0x7ff);                            // cmdline_size
    img.u32(hdr + 0x57, uint32_t(payload));                // payload_offset
    img.u32(hdr + 0x5b, packed);                           // payload_length
    img.u64(hdr + 0x67, KERNEL_PHYS_BASE);                 // pref_address
    img.u32(hdr + 0x6f, uint32_t(init_size));              // init_size
    img.u32(hdr + 0x73, handover ? uint32_t(*handover) : 0);  // handover_offset
    img.u32(hdr + 0x77, uint32_t(kinfo));                  // kernel_info_offset

    // ---- .compat and the version string ---------------------------------
    for (uint32_t o = 0x4000; o < 0x4010; o++)
        img.u8(o, 0);
    img.u8(0x4000, 1);
    img.u8(0x4001, 8);
    img.u16(0x4002, 0x14c);
    img.u32(0x4004, pe32 ? uint32_t(realmode_len + *pe32 - head) : 0);
    for (uint64_t o = kv; o < kv_end; o++)
        img.u8(o, 0);
    img.bytes(kv, version.c_str(), version.size());

    tool::output_set o;
    o.add(out, img.b);
    o.commit();
    return 0;
}
