// hdrcheck: checks a built boot image against the header tables, written
// from the layout rules rather than from the builder, so that the two are
// independent readings of the same rules.
//
//   hdrcheck --image <bootimage> --pm-elf <f> --setup-elf <f> --release <text>
//
// Every fixed value is compared as written; every derived value is derived
// again from the image file and the two ELF files' symbols. Each mismatch is
// printed as "hdrcheck: <field>: expected <v>, found <v>"; the exit status is
// non-zero when there is any. While the UEFI stub is not linked (no
// pe_entry64, pe_entry32 or handover_entry32 symbol), the fields that point
// at it must hold exactly the placeholder 0, and xloadflags may advertise
// only the entries that exist: 0x01 | 0x02 | 0x20 | 0x40 always, 0x04 with
// handover_entry32, 0x08 with handover_entry64, 0x10 with pe_entry64.
// handover_offset names handover_entry32, or lies 0x200 before
// handover_entry64 when only that one is linked.
#include "tools/pipeline/toolutil.h"

#include "boot/kernel_layout.h"

#include <cstring>
#include <string>

namespace {

// Counts mismatches over the whole run; main turns a nonzero count into the exit status.
int failures = 0;
// The whole image, loaded once by main before any of the helpers below reads it.
std::vector<uint8_t> img;

// Reads a little-endian value by starting at its highest byte, so the bytes 00 50 give 0x5000. A
// read beyond the end yields all ones, which no field of four bytes or fewer can hold, so expect
// reports it as a mismatch instead of stopping.
uint64_t le(uint64_t off, int size)
{
    if (off + size > img.size())
        return ~0ull;
    uint64_t v = 0;
    for (int i = size - 1; i >= 0; i--)
        v = (v << 8) | img[off + i];
    return v;
}

// Reports and counts but does not exit, so one run lists all the wrong fields it reaches.
void field_wrong(const std::string& field, const std::string& expected, const std::string& found)
{
    std::fprintf(stderr, "hdrcheck: %s: expected %s, found %s\n", field.c_str(), expected.c_str(),
                 found.c_str());
    failures++;
}

// Compares in 64 bits without cutting the expected value to the field's width: a derived value of
// 0x100000001 does not match a 4-byte field holding 1.
void expect(const std::string& field, uint64_t off, int size, uint64_t want)
{
    uint64_t got = le(off, size);
    if (got != want)
        field_wrong(field, tool::hex(want), tool::hex(got));
}

void expect_bytes(const std::string& field, uint64_t off, const void* want, size_t n)
{
    // The length test comes first so that memcmp runs only on bytes inside the image.
    if (off + n > img.size() || std::memcmp(img.data() + off, want, n) != 0)
        field_wrong(field, "'" + std::string(static_cast<const char*>(want), n) + "'", "other bytes");
}

}  // namespace

int main(int argc, char** argv)
{
    tool::set_tool_name("hdrcheck");
    std::string image_path, pm_path, setup_path, release;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--image") image_path = argv[i + 1];
        else if (a == "--pm-elf") pm_path = argv[i + 1];
        else if (a == "--setup-elf") setup_path = argv[i + 1];
        else if (a == "--release") release = argv[i + 1];
        else tool::fail("unknown option '%s'", a.c_str());
    }
    if (image_path.empty() || pm_path.empty() || setup_path.empty() || release.empty())
        tool::fail("usage: hdrcheck --image <f> --pm-elf <f> --setup-elf <f> --release <text>");
    img = tool::read_file(image_path);
    // This minimum also covers the loops below that index img directly, all of which stay under
    // 0x5000.
    if (img.size() < 0x5000)
        tool::fail("%s: too short for a boot image (%zu bytes)", image_path.c_str(), img.size());
    tool::elf_file pm(pm_path);
    tool::elf_file setup(setup_path, true);

    // Layout values the rules derive from the link.
    const uint64_t head = pm.require_symbol("_head");
    // The stored count leaves out the first sector: 39 stands for 40 sectors of 512 bytes, or
    // 0x5000.
    const uint64_t rm_len = (le(0x1f1, 1) + 1) * 512;  // checked against 0x5000 below
    const uint64_t pm_start = 0x5000;
    // Converts a link address to its place in the image, where _head lies at 0x5000. With _head at
    // 0x100000, a symbol at 0x101200 maps to 0x6200. Sections have equal file and memory offsets
    // here, so the result also serves as a file offset for data stored in the image.
    auto rva = [&](uint64_t sym) { return pm_start + sym - head; };
    const uint64_t data_rva = rva(pm.require_symbol("_data"));
    const uint64_t end_rva = rva(pm.require_symbol("image_end"));
    const uint64_t file_len = img.size();
    auto pe_entry = [&](const char* name) -> uint64_t {
        auto s = pm.symbol(name);
        return s ? rva(*s) : 0;  // placeholder while the stub is absent
    };

    // ---- MZ header
    expect("e_magic", 0, 2, 0x5a4d);
    for (uint64_t o = 2; o < 0x38; o++)
        if (img[o] != 0)
            field_wrong("mz_reserved", "0", tool::hex(img[o]) + " at " + tool::hex(o));
    expect("pe_image_id", 0x38, 4, 0x818223cd);
    expect("e_lfanew", 0x3c, 4, 0x40);

    // ---- COFF header
    expect("pe_signature", 0x40, 4, 0x00004550);
    expect("Machine", 0x44, 2, 0x8664);
    expect("NumberOfSections", 0x46, 2, 4);
    expect("TimeDateStamp", 0x48, 4, 0);
    expect("PointerToSymbolTable", 0x4c, 4, 0);
    expect("NumberOfSymbols", 0x50, 4, 1);
    // 0xa0 is the 112 fixed bytes of a PE32+ optional header plus six directories of 8 bytes. It
    // places the section table at 0x58 + 0xa0 = 0xf8.
    expect("SizeOfOptionalHeader", 0x54, 2, 0xa0);
    expect("Characteristics", 0x56, 2, 0x206);

    // ---- optional header (PE32+)
    const uint64_t text_size = data_rva - 0x5000;
    // Measured to image_end rather than to the end of the file, so it includes memory that has no
    // bytes in the image.
    const uint64_t data_vsize = end_rva - data_rva;
    expect("Magic", 0x58, 2, 0x20b);
    expect("MajorLinkerVersion", 0x5a, 1, 2);
    expect("MinorLinkerVersion", 0x5b, 1, 20);
    expect("SizeOfCode", 0x5c, 4, text_size);
    expect("SizeOfInitializedData", 0x60, 4, data_vsize);
    expect("SizeOfUninitializedData", 0x64, 4, 0);
    expect("AddressOfEntryPoint", 0x68, 4, pe_entry("pe_entry64"));
    expect("BaseOfCode", 0x6c, 4, 0x5000);
    expect("ImageBase", 0x70, 8, 0);
    expect("SectionAlignment", 0x78, 4, 0x1000);
    expect("FileAlignment", 0x7c, 4, 0x200);
    expect("MajorOperatingSystemVersion", 0x80, 2, 0);
    expect("MinorOperatingSystemVersion", 0x82, 2, 0);
    expect("MajorImageVersion", 0x84, 2, 3);
    expect("MinorImageVersion", 0x86, 2, 0);
    expect("MajorSubsystemVersion", 0x88, 2, 0);
    expect("MinorSubsystemVersion", 0x8a, 2, 0);
    expect("Win32VersionValue", 0x8c, 4, 0);
    expect("SizeOfImage", 0x90, 4, end_rva);
    expect("SizeOfHeaders", 0x94, 4, 0x1000);
    expect("CheckSum", 0x98, 4, 0);
    expect("Subsystem", 0x9c, 2, 10);
    expect("DllCharacteristics", 0x9e, 2, 0x100);
    expect("SizeOfStackReserve", 0xa0, 8, 0);
    expect("SizeOfStackCommit", 0xa8, 8, 0);
    expect("SizeOfHeapReserve", 0xb0, 8, 0);
    expect("SizeOfHeapCommit", 0xb8, 8, 0);
    expect("LoaderFlags", 0xc0, 4, 0);
    expect("NumberOfRvaAndSizes", 0xc4, 4, 6);
    // Each directory entry is an address and a size of 4 bytes each, hence the step of 8.
    for (int d = 0; d < 6; d++) {
        expect("DataDirectory[" + std::to_string(d) + "].VirtualAddress", 0xc8 + 8 * d, 4, 0);
        expect("DataDirectory[" + std::to_string(d) + "].Size", 0xcc + 8 * d, 4, 0);
    }

    // ---- section table
    struct sec { const char* name; uint64_t vsize, va, raw, ptr, flags; };
    // The four sections adjoin one another from 0x1000 on. Only .data has different sizes in file
    // and memory: its raw size runs to the end of the file, its virtual size to image_end.
    const sec secs[4] = {
        {".setup", 0x3000, 0x1000, 0x3000, 0x1000, 0x42000040},
        {".compat", 0x1000, 0x4000, 0x1000, 0x4000, 0x42000040},
        {".text", text_size, 0x5000, text_size, 0x5000, 0x60000020},
        {".data", data_vsize, data_rva, file_len - data_rva, data_rva, 0xc0000040},
    };
    for (int i = 0; i < 4; i++) {
        // Section headers are 40 bytes, so four of them end at 0xf8 + 160 = 0x198, where the fill
        // checked below begins.
        uint64_t o = 0xf8 + 40 * i;
        std::string n = secs[i].name;
        // The name is compared as all 8 bytes of the field, so the zero padding after a short name
        // is checked as well.
        char name8[8] = {};
        std::memcpy(name8, secs[i].name, std::strlen(secs[i].name));
        expect_bytes(n + ".Name", o, name8, 8);
        expect(n + ".VirtualSize", o + 8, 4, secs[i].vsize);
        expect(n + ".VirtualAddress", o + 12, 4, secs[i].va);
        expect(n + ".SizeOfRawData", o + 16, 4, secs[i].raw);
        expect(n + ".PointerToRawData", o + 20, 4, secs[i].ptr);
        expect(n + ".PointerToRelocations", o + 24, 4, 0);
        expect(n + ".PointerToLinenumbers", o + 28, 4, 0);
        expect(n + ".NumberOfRelocations", o + 32, 2, 0);
        expect(n + ".NumberOfLinenumbers", o + 34, 2, 0);
        expect(n + ".Characteristics", o + 36, 4, secs[i].flags);
    }
    // The fill runs up to and including 0x1f0, the last byte before the setup header.
    for (uint64_t o = 0x198; o <= 0x1f0; o++)
        if (img[o] != 0xff)
            field_wrong("fill", "0xff", tool::hex(img[o]) + " at " + tool::hex(o));

    // ---- setup_header
    const uint64_t h = 0x1f1;
    const uint64_t rm_entry = setup.require_symbol("rm_entry");
    const uint64_t kv = setup.require_symbol("kernel_version");
    const uint64_t rm_end = setup.require_symbol("rm_setup_end");
    const uint64_t syssize = le(h + 0x03, 4);
    expect("setup_sects", h + 0x00, 1, 0x5000 / 512 - 1);
    expect("root_flags", h + 0x01, 2, 1);
    // syssize counts 16-byte units after the real-mode part. A file of 0x805000 bytes needs
    // 0x800000 / 16 = 0x80000, and its length must also be a multiple of 512.
    if (rm_len != 0x5000 || file_len != rm_len + syssize * 16 || file_len % 0x200)
        field_wrong("syssize", tool::hex((file_len - 0x5000) / 16) + " (file length " +
                 tool::hex(file_len) + ")", tool::hex(syssize));
    expect("ram_size", h + 0x07, 2, 0);
    expect("vid_mode", h + 0x09, 2, 0xffff);
    expect("root_dev", h + 0x0b, 2, 0);
    expect("boot_flag", h + 0x0d, 2, 0xaa55);
    // A two-byte short jump at 0x200: opcode 0xeb, then a displacement counted from the next
    // instruction at 0x202. With rm_entry at 0x280 the displacement is 0x7e and the field reads
    // 0x7eeb.
    expect("jump", h + 0x0f, 2, 0xeb | (((rm_entry - 0x202) & 0xff) << 8));
    expect("header", h + 0x11, 4, 0x53726448);
    expect("version", h + 0x15, 2, 0x020f);
    expect("realmode_swtch", h + 0x17, 4, 0);
    expect("start_sys_seg", h + 0x1b, 2, 0x1000);
    // The field holds the string's offset less 0x200; the version check at the end adds it back.
    expect("kernel_version", h + 0x1d, 2, kv - 0x200);
    expect("type_of_loader", h + 0x1f, 1, 0);
    expect("loadflags", h + 0x20, 1, 0x01);
    expect("setup_move_size", h + 0x21, 2, 0x8000);
    expect("code32_start", h + 0x23, 4, 0x100000);
    expect("ramdisk_image", h + 0x27, 4, 0);
    expect("ramdisk_size", h + 0x2b, 4, 0);
    expect("bootsect_kludge", h + 0x2f, 4, 0);
    // The heap ends 1024 bytes past the setup code, and the field again stores the offset less
    // 0x200: rm_setup_end at 0x4c00 gives 0x4e00.
    expect("heap_end_ptr", h + 0x33, 2, rm_end + 1024 - 0x200);
    expect("ext_loader_ver", h + 0x35, 1, 0);
    expect("ext_loader_type", h + 0x36, 1, 0);
    expect("cmd_line_ptr", h + 0x37, 4, 0);
    expect("initrd_addr_max", h + 0x3b, 4, 0x7fffffff);
    expect("kernel_alignment", h + 0x3f, 4, PLACEMENT_ALIGN);
    expect("relocatable_kernel", h + 0x43, 1, 1);
    expect("min_alignment", h + 0x44, 1, PLACEMENT_ALIGN_SHIFT);
    // 0x63 is the sum of the bits that are set in every case. With handover_entry64 and pe_entry64
    // linked but not handover_entry32, the result is 0x63 + 0x08 + 0x10 = 0x7b.
    expect("xloadflags", h + 0x45, 2,
           0x63 | (pm.symbol("handover_entry32") ? 0x04 : 0) | (pm.symbol("handover_entry64") ? 0x08 : 0)
               | (pm.symbol("pe_entry64") ? 0x10 : 0));
    expect("cmdline_size", h + 0x47, 4, 0x7ff);
    expect("hardware_subarch", h + 0x4b, 4, 0);
    expect("hardware_subarch_data", h + 0x4f, 8, 0);
    expect("payload_offset", h + 0x57, 4, pm.require_symbol("kernel_payload") - head);
    expect("setup_data", h + 0x5f, 8, 0);
    expect("pref_address", h + 0x67, 8, KERNEL_PHYS_BASE);
    // With only handover_entry64 linked, 0x600 bytes past _head, the field must be 0x400.
    expect("handover_offset", h + 0x73, 4,
           pm.symbol("handover_entry32")   ? *pm.symbol("handover_entry32") - head
           : pm.symbol("handover_entry64") ? *pm.symbol("handover_entry64") - 0x200 - head
                                           : 0);
    expect("kernel_info_offset", h + 0x77, 4, pm.require_symbol("kernel_info") - head);

    // payload_length: the XZ stream (header magic to footer magic) plus the
    // 4-byte trailer, which holds the unpacked size the image's code reads.
    const uint64_t poff = pm_start + le(h + 0x57, 4);
    const uint64_t plen = le(h + 0x5b, 4);
    static const uint8_t xz_magic[6] = {0xfd, '7', 'z', 'X', 'Z', 0};
    // The tests must run in this order: the range and minimum length make the later reads valid.
    // 32 bytes is the smallest XZ stream, a 12-byte header, an 8-byte index and a 12-byte footer,
    // and 4 more hold the trailer. The footer's closing YZ therefore lies 6 and 5 bytes before the
    // payload's end.
    bool stream_ok = poff + plen <= file_len && plen >= 4 + 32
                     && std::memcmp(img.data() + poff, xz_magic, 6) == 0
                     && img[poff + plen - 6] == 'Y' && img[poff + plen - 5] == 'Z';
    const uint64_t unpacked_sym = rva(pm.require_symbol("payload_unpacked_size"));
    const uint64_t packed_sym = rva(pm.require_symbol("payload_packed_size"));
    const uint64_t mem_sym = rva(pm.require_symbol("kernel_mem_size"));
    // The length is stored twice, in the header and in the image's own data, and both must agree.
    if (!stream_ok || le(packed_sym, 4) != plen)
        field_wrong("payload_length", "XZ stream length + 4 (= payload_packed_size " +
                 tool::hex(le(packed_sym, 4)) + ")", tool::hex(plen));
    // Without a valid stream there is no trailer to read; all ones is used instead, which a 4-byte
    // value read from the image cannot equal.
    const uint64_t trailer = stream_ok ? le(poff + plen - 4, 4) : ~0ull;
    if (trailer != le(unpacked_sym, 4))
        field_wrong("payload trailer", "payload_unpacked_size " + tool::hex(le(unpacked_sym, 4)),
                 tool::hex(trailer));
    // The three values must be adjacent: 8 bytes of kernel_mem_size, then 4 bytes for each of the
    // payload sizes.
    if (packed_sym != mem_sym + 8 || unpacked_sym != packed_sym + 4)
        field_wrong("build values", "kernel_mem_size, payload_packed_size, payload_unpacked_size together",
                 "another layout");

    // init_size: the larger of kernel_mem_size and the image span plus the
    // in-place margin, rounded up to 4 KiB.
    const uint64_t unpacked = le(unpacked_sym, 4);
    const uint64_t span = end_rva - pm_start;
    // Signed, because a payload that hardly compresses could exceed the sum and make the margin
    // negative; it then counts as 0.
    int64_t margin = int64_t(unpacked + unpacked / 256 + 131072) - int64_t(plen);
    if (margin < 0)
        margin = 0;
    // The margin is rounded up to whole pages before it is added to the span. For 33554432
    // unpacked bytes and a payload of 8388612, the margin is 33554432 + 131072 + 131072 - 8388612
    // = 25427964, which rounds up to 6208 pages or 25427968 bytes.
    const uint64_t want_init = std::max<uint64_t>(le(mem_sym, 8), span + ((margin + 4095) / 4096) * 4096);
    expect("init_size", h + 0x6f, 4, want_init);

    // ---- kernel_info
    const uint64_t ki = pm_start + le(h + 0x77, 4);
    expect_bytes("kernel_info.header", ki, "ZkIn", 4);
    expect("kernel_info.size", ki + 4, 4, 16);
    expect("kernel_info.size_total", ki + 8, 4, 16);
    expect("kernel_info.setup_type_max", ki + 12, 4, 0x80000009);

    // ---- .compat
    expect("compat.type", 0x4000, 1, 1);
    expect("compat.size", 0x4001, 1, 8);
    expect("compat.machine", 0x4002, 2, 0x14c);
    expect("compat.entry", 0x4004, 4, pe_entry("pe_entry32"));
    expect("compat.end", 0x4008, 8, 0);

    // ---- version string
    const uint64_t vs = le(h + 0x1d, 2) + 0x200;
    std::string text;
    // Stops at the terminator or at 0x5000. An offset at or beyond that limit leaves the text
    // empty, which fails the comparison below.
    for (uint64_t o = vs; o < 0x5000 && img[o]; o++)
        text.push_back(static_cast<char>(img[o]));
    const std::string opener = release + " (";
    size_t at = text.find('@');
    size_t close = text.find(") #1 SMP PREEMPT_DYNAMIC ");
    // Checks the shape, not the user, host or date. In "6.1 (u@h) #1 SMP PREEMPT_DYNAMIC D" the
    // '@' is at 6 and the closing part at 8, which is the required order. The last test demands at
    // least one character after the fixed text, where the date stands.
    if (text.compare(0, opener.size(), opener) != 0 || at == std::string::npos
        || close == std::string::npos || at > close
        || close + std::strlen(") #1 SMP PREEMPT_DYNAMIC ") >= text.size())
        field_wrong("version string", "'" + release + " (user@host) #1 SMP PREEMPT_DYNAMIC <date>'",
                 "'" + text + "'");

    if (failures) {
        std::fprintf(stderr, "hdrcheck: %s: %d field(s) wrong\n", image_path.c_str(), failures);
        return 1;
    }
    return 0;
}
