// kpack: packs the kernel proper into the boot image's payload.
//
//   kpack --elf <kernel.elf> --stripped <kernel.stripped> --reltab <table>
//         --out-dir <dir> [variant options]
//
// The unpacked payload is the stripped kernel ELF followed by its relocation
// table. It is compressed into one XZ stream (CRC32 check, x86 branch filter,
// LZMA2 with a 32 MiB dictionary) and followed by its unpacked length as a
// little-endian u32. Outputs in <dir>:
//   payload.bin        stream + trailer
//   payload.S          .incbin of payload.bin in section .payload, and the
//                      build values the image's code reads
//   payload_values.h   the same values as macros, for host code and tests
//   manifest           key=value lines for the image builder
//
// Variant options exist to build the malformed or unusual payloads the decode
// tests need: --check none|crc32|crc64|sha256, --no-x86, --x86-start N,
// --delta, --dict N, --block-size N, --corrupt-at N, --bad-magic,
// --not-elf, --palign N; and, written into the stripped ELF after it was
// checked, --phoff N (e_phoff), --paddr N, --poffset N, --memsz N (those
// fields of the first PT_LOAD) and --add-reloc64 N (one more 64-bit
// relocation entry).
#include "tools/pipeline/toolutil.h"

#include "boot/kernel_layout.h"

#include <cstring>
#include <optional>
#include <elf.h>
#include <lzma.h>
#include <string>

namespace {


// Settings of one run. The defaults give the normal payload, and each variant has its own "off"
// value: corrupt_at is -1 because offset 0 is a valid position, and block_size 0 means one block
// for the whole input. palign 0 leaves p_align alone. The std::optional fields need a separate
// "not given" state because 0 is a value a test may want to write.
struct options {
    std::string elf, stripped, reltab, out_dir;
    lzma_check check = LZMA_CHECK_CRC32;
    bool x86 = true;
    uint32_t x86_start = 0;
    bool delta = false;
    uint32_t dict = 32u << 20;
    uint64_t block_size = 0;
    int64_t corrupt_at = -1;
    bool bad_magic = false;
    bool not_elf = false;
    uint64_t palign = 0;
    std::optional<uint64_t> phoff, paddr, poffset, memsz;
    std::optional<uint32_t> add_reloc64;
};

// Base 0 lets the prefix choose the radix, so "0x20" gives 32, "32" gives 32 and "010" gives 8.
// Trailing characters are refused, so "32M" ends the run instead of being read as 32.
uint64_t num(const char* s)
{
    char* end = nullptr;
    // strtoull sets errno on overflow but leaves it alone on success, so a stale value would make
    // a good number look bad.
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 0);
    if (errno || !end || *end)
        tool::fail("bad number '%s'", s);
    return v;
}

// Walks the arguments once. A repeated option overwrites the earlier value, and the four paths are
// checked only after the loop, so options may come in any order.
options parse(int argc, char** argv)
{
    options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Advances the loop's own index, so the value is consumed here and is not looked at again
        // as an option name.
        auto val = [&]() -> const char* {
            if (i + 1 >= argc)
                tool::fail("option %s needs a value", a.c_str());
            return argv[++i];
        };
        if (a == "--elf") o.elf = val();
        else if (a == "--stripped") o.stripped = val();
        else if (a == "--reltab") o.reltab = val();
        else if (a == "--out-dir") o.out_dir = val();
        else if (a == "--check") {
            std::string c = val();
            if (c == "none") o.check = LZMA_CHECK_NONE;
            else if (c == "crc32") o.check = LZMA_CHECK_CRC32;
            else if (c == "crc64") o.check = LZMA_CHECK_CRC64;
            else if (c == "sha256") o.check = LZMA_CHECK_SHA256;
            else tool::fail("unknown check '%s'", c.c_str());
        }
        else if (a == "--no-x86") o.x86 = false;
        else if (a == "--x86-start") o.x86_start = static_cast<uint32_t>(num(val()));
        else if (a == "--delta") o.delta = true;
        else if (a == "--dict") o.dict = static_cast<uint32_t>(num(val()));
        else if (a == "--block-size") o.block_size = num(val());
        else if (a == "--corrupt-at") o.corrupt_at = static_cast<int64_t>(num(val()));
        else if (a == "--bad-magic") o.bad_magic = true;
        else if (a == "--not-elf") o.not_elf = true;
        else if (a == "--palign") o.palign = num(val());
        else if (a == "--phoff") o.phoff = num(val());
        else if (a == "--paddr") o.paddr = num(val());
        else if (a == "--poffset") o.poffset = num(val());
        else if (a == "--memsz") o.memsz = num(val());
        else if (a == "--add-reloc64") o.add_reloc64 = static_cast<uint32_t>(num(val()));
        else tool::fail("unknown option '%s'", a.c_str());
    }
    if (o.elf.empty() || o.stripped.empty() || o.reltab.empty() || o.out_dir.empty())
        tool::fail("usage: kpack --elf <kernel.elf> --stripped <stripped> --reltab <table> "
                   "--out-dir <dir> [variant options]");
    return o;
}

// Copies with memcpy because a field at an arbitrary byte offset may be misaligned for T. The
// value comes out in host byte order, and there is no range check: off + sizeof(T) must already be
// known to lie within b.
template <typename T> T get(const std::vector<uint8_t>& b, size_t off)
{
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

// Counterpart of get, with the same precondition. It overwrites in place and does not grow the
// vector.
template <typename T> void put(std::vector<uint8_t>& b, size_t off, T v)
{
    std::memcpy(b.data() + off, &v, sizeof v);
}

// Checks the stripped kernel the way the boot image will read it, and applies
// the --palign variant to its first PT_LOAD.
void check_stripped(const options& o, std::vector<uint8_t>& k)
{
    // The size test has to come first: an ELF64 header is 64 bytes, and every fixed offset read
    // below lies inside it.
    if (k.size() < 64 || std::memcmp(k.data(), "\x7f" "ELF", 4) != 0 || k[EI_CLASS] != ELFCLASS64
        || get<uint16_t>(k, 0x12) != EM_X86_64)
        tool::fail("%s: not an ELF64 x86-64 file", o.stripped.c_str());
    // 0x20 is e_phoff and 0x38 is e_phnum. Entries are taken as 56 bytes, the size of an ELF64
    // program header, so 3 headers at offset 64 need a file of at least 64 + 168 = 232 bytes.
    uint64_t phoff = get<uint64_t>(k, 0x20);
    uint16_t phnum = get<uint16_t>(k, 0x38);
    if (phoff + uint64_t(phnum) * 56 > k.size())
        tool::fail("%s: program headers lie beyond the end of the file", o.stripped.c_str());
    bool patched = false;
    for (unsigned i = 0; i < phnum; i++) {
        size_t ph = phoff + i * 56;
        if (get<uint32_t>(k, ph) != PT_LOAD)
            continue;
        // Within a program header, +8 is p_offset, +0x18 p_paddr, +0x20 p_filesz and +0x30
        // p_align.
        uint64_t off = get<uint64_t>(k, ph + 8), paddr = get<uint64_t>(k, ph + 0x18);
        uint64_t filesz = get<uint64_t>(k, ph + 0x20), align = get<uint64_t>(k, ph + 0x30);
        // Only the first PT_LOAD gets the requested alignment. It then skips the checks below,
        // since the alignment test would reject the odd value the variant exists to produce. Later
        // segments are checked as usual.
        if (o.palign && !patched) {
            put<uint64_t>(k, ph + 0x30, o.palign);
            patched = true;
            continue;
        }
        // Zero needs its own test because 0 % PLACEMENT_ALIGN is 0 and would pass as a multiple.
        if (align % PLACEMENT_ALIGN != 0 || align == 0)
            tool::fail("%s: PT_LOAD segment %u is not 2 MiB-aligned (p_align %s)",
                       o.stripped.c_str(), i, tool::hex(align).c_str());
        if (off + filesz > k.size())
            tool::fail("%s: PT_LOAD segment %u lies beyond the end of the file", o.stripped.c_str(), i);
        if (paddr < KERNEL_PHYS_BASE)
            tool::fail("%s: PT_LOAD segment %u has p_paddr %s below the kernel's physical base",
                       o.stripped.c_str(), i, tool::hex(paddr).c_str());
    }
}

// The malformed-header variants, written over a kernel that passed the checks.
void apply_header_variants(const options& o, std::vector<uint8_t>& k)
{
    // Both values are read before anything is written. The table is therefore walked at its real
    // position even when --phoff is about to replace e_phoff. The reads rely on check_stripped
    // having run first on the same bytes.
    const uint64_t phoff = get<uint64_t>(k, 0x20);
    const uint16_t phnum = get<uint16_t>(k, 0x38);
    for (unsigned i = 0; i < phnum; i++) {
        size_t ph = phoff + i * 56;
        if (get<uint32_t>(k, ph) != PT_LOAD)
            continue;
        if (o.poffset) put<uint64_t>(k, ph + 8, *o.poffset);
        if (o.paddr) put<uint64_t>(k, ph + 0x18, *o.paddr);
        if (o.memsz) put<uint64_t>(k, ph + 0x28, *o.memsz);
        // Stops after the first PT_LOAD, so the other segments keep their true fields.
        break;
    }
    if (o.phoff)
        put<uint64_t>(k, 0x20, *o.phoff);
}

// Builds the .xz container piece by piece (stream header, blocks, index, footer) instead of using
// the one-call encoder, because the block size, check and filter chain are all chosen by options.
// The result is decoded and compared before it is returned, so deliberate damage such as
// --bad-magic has to be applied by the caller afterwards.
std::vector<uint8_t> compress(const options& o, const std::vector<uint8_t>& in)
{
    lzma_options_lzma lz;
    if (lzma_lzma_preset(&lz, 9))
        tool::fail("liblzma: preset 9 unavailable");
    // Must follow the preset call, which fills in the whole structure including its own dictionary
    // size.
    lz.dict_size = o.dict;
    lzma_options_bcj bcj{};
    bcj.start_offset = o.x86_start;
    lzma_options_delta dl{};
    dl.type = LZMA_DELTA_TYPE_BYTE;
    dl.dist = 4;
    // Room for the longest chain: delta, x86, LZMA2 and the terminator. The encoder applies the
    // filters in array order, and LZMA2 has to be the last real one because it is the filter that
    // compresses.
    lzma_filter filters[4];
    int n = 0;
    if (o.delta)
        filters[n++] = {LZMA_FILTER_DELTA, &dl};
    // Null options mean the filter's default start offset of 0, so the structure is passed only
    // for a non-zero --x86-start.
    if (o.x86)
        filters[n++] = {LZMA_FILTER_X86, o.x86_start ? &bcj : nullptr};
    filters[n++] = {LZMA_FILTER_LZMA2, &lz};
    filters[n] = {LZMA_VLI_UNKNOWN, nullptr};

    std::vector<uint8_t> out(LZMA_STREAM_HEADER_SIZE);
    lzma_stream_flags flags{};
    flags.version = 0;
    flags.check = o.check;
    if (lzma_stream_header_encode(&flags, out.data()) != LZMA_OK)
        tool::fail("liblzma: cannot encode the stream header");
    lzma_index* idx = lzma_index_init(nullptr);
    // With 10 bytes of input and a block size of 4, the loop below makes blocks at 0, 4 and 8 of
    // 4, 4 and 2 bytes.
    uint64_t chunk = o.block_size ? o.block_size : in.size();
    if (chunk == 0)
        chunk = 1;
    // The second condition lets empty input through once, so it still yields one block of length
    // 0. The break at the end of the body then leaves the loop.
    for (uint64_t pos = 0; pos < in.size() || (pos == 0 && in.empty()); pos += chunk) {
        uint64_t len = std::min<uint64_t>(chunk, in.size() - pos);
        lzma_block block{};
        block.version = 0;
        block.check = o.check;
        block.filters = filters;
        // Grow by the worst-case encoded size, let the encoder move out_pos past what it wrote,
        // then cut back to out_pos. The next block, or the index, must start directly after this
        // one with no gap.
        size_t cap = lzma_block_buffer_bound(len);
        size_t base = out.size(), out_pos = base;
        out.resize(base + cap);
        lzma_ret r = lzma_block_buffer_encode(&block, nullptr, in.data() + pos, len, out.data(),
                                              &out_pos, out.size());
        if (r != LZMA_OK)
            tool::fail("liblzma: block encoding failed (%d)", static_cast<int>(r));
        out.resize(out_pos);
        // The index records both sizes of each block in stream order. The sizes are read from
        // block after encoding, because the encoder fills them in.
        if (lzma_index_append(idx, nullptr, lzma_block_unpadded_size(&block),
                              block.uncompressed_size) != LZMA_OK)
            tool::fail("liblzma: index append failed");
        if (in.empty())
            break;
    }
    size_t base = out.size(), out_pos = base;
    out.resize(base + lzma_index_size(idx));
    if (lzma_index_buffer_encode(idx, out.data(), &out_pos, out.size()) != LZMA_OK)
        tool::fail("liblzma: index encoding failed");
    // The footer stores the index size so that a reader can find the index from the end of the
    // stream. It has to be taken before lzma_index_end frees the index. The check type in flags
    // stays as it was for the header, since header and footer must agree.
    flags.backward_size = lzma_index_size(idx);
    lzma_index_end(idx, nullptr);
    out.resize(out_pos + LZMA_STREAM_HEADER_SIZE);
    if (lzma_stream_footer_encode(&flags, out.data() + out_pos) != LZMA_OK)
        tool::fail("liblzma: cannot encode the stream footer");

    // Decode it again: what goes into the image must give back the input.
    std::vector<uint8_t> back(in.size() + 1);
    // No memory limit, so a large --dict does not make this decode fail.
    uint64_t memlimit = UINT64_MAX;
    size_t ip = 0, op = 0;
    lzma_ret r = lzma_stream_buffer_decode(&memlimit, 0, nullptr, out.data(), &ip, out.size(),
                                           back.data(), &op, back.size());
    // All three conditions matter besides the return code: the whole stream was consumed, the
    // length matches, and the bytes are equal.
    if (r != LZMA_OK || ip != out.size() || op != in.size()
        || std::memcmp(back.data(), in.data(), in.size()) != 0)
        tool::fail("liblzma: the stream does not decode back to its input (%d)", static_cast<int>(r));
    return out;
}

}  // namespace

// Checks the linked kernel, assembles the unpacked payload, compresses it, applies the damage
// variants and writes four outputs that carry the same numbers. Variants that alter the payload's
// content go in before compression, so the stream is still valid XZ. --bad-magic and --corrupt-at
// go in after it.
int main(int argc, char** argv)
{
    tool::set_tool_name("kpack");
    options o = parse(argc, argv);
    tool::elf_file elf(o.elf);
    if (elf.e_type != ET_EXEC)
        tool::fail("%s: not an executable ELF file", o.elf.c_str());
    for (size_t i = 0; i < elf.phdrs.size(); i++)
        if (elf.phdrs[i].type == PT_LOAD && (elf.phdrs[i].align == 0 || elf.phdrs[i].align % PLACEMENT_ALIGN))
            tool::fail("%s: PT_LOAD segment %zu is not 2 MiB-aligned (p_align %s)", o.elf.c_str(), i,
                       tool::hex(elf.phdrs[i].align).c_str());
    uint64_t text = elf.require_symbol("_text");
    uint64_t end = elf.require_symbol("_end");
    uint64_t bss = elf.require_symbol("__bss_start");
    // Keeps the unsigned differences mem_size and bss_offset further down from wrapping. Equal
    // addresses are accepted, so an empty bss gives bss_offset equal to mem_size.
    if (end < text || bss < text || bss > end)
        tool::fail("%s: _text, __bss_start and _end are out of order", o.elf.c_str());
    // entry_offset is e_entry minus this base, so a lower entry point would wrap to a huge offset.
    if (elf.e_entry < KERNEL_PHYS_BASE)
        tool::fail("%s: entry point %s lies below the kernel's physical base", o.elf.c_str(),
                   tool::hex(elf.e_entry).c_str());

    std::vector<uint8_t> unpacked = tool::read_file(o.stripped);
    // The order is fixed: the checks need the unmodified headers, and the variants would fail
    // them.
    check_stripped(o, unpacked);
    apply_header_variants(o, unpacked);
    std::vector<uint8_t> table = tool::read_file(o.reltab);
    // At least three 32-bit words, and no partial word at the end.
    if (table.size() < 12 || table.size() % 4)
        tool::fail("%s: not a relocation table (size %zu)", o.reltab.c_str(), table.size());
    if (o.add_reloc64) {
        // Right after the final terminator: the first entry of the 64-bit list.
        uint8_t w[4];
        std::memcpy(w, &*o.add_reloc64, 4);
        table.insert(table.begin() + 4, w, w + 4);
    }
    // The table directly follows the ELF bytes, without padding or a length field between them.
    unpacked.insert(unpacked.end(), table.begin(), table.end());
    if (o.not_elf)
        unpacked[0] ^= 0xff;
    // Tested before compressing. It also makes the narrowing to the 32-bit trailer below lossless.
    if (unpacked.size() > UINT32_MAX)
        tool::fail("unpacked payload of %zu bytes would not fit the u32 size fields", unpacked.size());

    std::vector<uint8_t> stream = compress(o, unpacked);
    if (o.bad_magic)
        stream[0] ^= 0xff;
    // The offset counts from the start of the XZ stream and cannot reach the trailer, which is
    // added later. XOR with a non-zero constant guarantees that the byte really changes.
    if (o.corrupt_at >= 0) {
        if (static_cast<uint64_t>(o.corrupt_at) >= stream.size())
            tool::fail("--corrupt-at %lld lies beyond the stream (%zu bytes)",
                       static_cast<long long>(o.corrupt_at), stream.size());
        stream[o.corrupt_at] ^= 0x55;
    }
    // The packed size includes the 4-byte trailer. A stream of 1000 bytes gives 1004, with the
    // unpacked length stored at offset 1000. imgbuild reads it back from payload + packed - 4 and
    // refuses the image if it differs from payload_unpacked_size.
    uint64_t packed = stream.size() + 4;
    if (packed > UINT32_MAX)
        tool::fail("payload of %llu bytes would not fit the header's payload_length field",
                   static_cast<unsigned long long>(packed));
    uint32_t trailer = static_cast<uint32_t>(unpacked.size());
    std::vector<uint8_t> payload = stream;
    payload.resize(stream.size() + 4);
    std::memcpy(payload.data() + stream.size(), &trailer, 4);

    // With _text at 0xffffffff81000000, __bss_start at 0xffffffff83000000 and _end at
    // 0xffffffff83400000, mem_size is 0x2400000 and bss_offset is 0x2000000. These two are
    // distances between link addresses, while entry_offset is measured from the physical base.
    const uint64_t mem_size = end - text;
    const uint64_t bss_offset = bss - text;
    const uint64_t entry_offset = elf.e_entry - KERNEL_PHYS_BASE;
    std::string bin = o.out_dir + "/payload.bin";

    char buf[4096];
    std::string s;
    s += "/* Generated by kpack: the kernel payload and the build values read by the image. */\n";
    s += "\t.section .payload,\"a\",@progbits\n";
    s += "\t.globl kernel_payload\n\t.hidden kernel_payload\n\t.type kernel_payload,@object\n";
    // The path is written as given through --out-dir, so a relative one is resolved by the
    // assembler when payload.S is assembled, not here.
    s += "kernel_payload:\n\t.incbin \"" + bin + "\"\n";
    s += "\t.size kernel_payload, . - kernel_payload\n";
    s += "\t.globl kernel_payload_end\n\t.hidden kernel_payload_end\nkernel_payload_end:\n\n";
    s += "\t.section .rodata.build_values,\"a\",@progbits\n\t.balign 8\n";
    for (const char* sym : {"kernel_mem_size", "payload_packed_size", "payload_unpacked_size",
                            "kernel_bss_offset", "kernel_link_vaddr"})
        s += std::string("\t.globl ") + sym + "\n\t.hidden " + sym + "\n";
    // The order and widths are a contract with imgbuild, which requires payload_packed_size 8
    // bytes after kernel_mem_size and payload_unpacked_size 4 bytes after that. With the .balign 8
    // above, the five values lie at offsets 0, 8, 12, 16 and 24, so each is naturally aligned.
    std::snprintf(buf, sizeof buf,
                  "kernel_mem_size:\t.quad 0x%llx\n"
                  "payload_packed_size:\t.long 0x%llx\n"
                  "payload_unpacked_size:\t.long 0x%x\n"
                  "kernel_bss_offset:\t.quad 0x%llx\n"
                  "kernel_link_vaddr:\t.quad 0x%llx\n\n",
                  (unsigned long long)mem_size, (unsigned long long)packed, trailer,
                  (unsigned long long)bss_offset, (unsigned long long)text);
    // The kernel_info record appended next is 16 bytes: a 4-byte tag and three longs. imgbuild
    // compares all four words, so a change here needs the same change there. The symbol is weak,
    // so a strong definition elsewhere in the link takes precedence.
    s += buf;
    // Boot-protocol 2.15 record; a loader finds it through kernel_info_offset.
    s += "\t.section .rodata.kernel_info,\"a\",@progbits\n\t.balign 4\n"
         "\t.weak kernel_info\n\t.hidden kernel_info\n\t.type kernel_info,@object\n"
         "kernel_info:\n\t.ascii \"ZkIn\"\n\t.long 16\n\t.long 16\n\t.long 0x80000009\n"
         "\t.size kernel_info, 16\n";
    // Marks the object as not needing an executable stack. Without this section the GNU linker may
    // assume that it does.
    s += "\t.section .note.GNU-stack,\"\",@progbits\n";

    std::string h;
    h += "/* Generated by kpack. */\n#pragma once\n";
    std::snprintf(buf, sizeof buf,
                  "#define KPACK_KERNEL_MEM_SIZE 0x%llxull\n"
                  "#define KPACK_PAYLOAD_PACKED_SIZE 0x%llxu\n"
                  "#define KPACK_PAYLOAD_UNPACKED_SIZE 0x%xu\n"
                  "#define KPACK_KERNEL_BSS_OFFSET 0x%llxull\n"
                  "#define KPACK_KERNEL_LINK_VADDR 0x%llxull\n"
                  "#define KPACK_KERNEL_ENTRY_OFFSET 0x%llxull\n",
                  (unsigned long long)mem_size, (unsigned long long)packed, trailer,
                  (unsigned long long)bss_offset, (unsigned long long)text,
                  (unsigned long long)entry_offset);
    h += buf;

    // Reuses buf for the manifest, which must stay untouched until add_text receives it below.
    // imgbuild compares payload_length, payload_unpacked_size and kernel_mem_size with the linked
    // image. It parses numbers with base 0, so the 0x prefix is required for these hex digits.
    std::snprintf(buf, sizeof buf,
                  "payload_length=0x%llx\nxz_stream_length=0x%zx\npayload_unpacked_size=0x%x\n"
                  "kernel_mem_size=0x%llx\nkernel_bss_offset=0x%llx\nkernel_link_vaddr=0x%llx\n"
                  "kernel_entry_offset=0x%llx\n",
                  (unsigned long long)packed, stream.size(), trailer, (unsigned long long)mem_size,
                  (unsigned long long)bss_offset, (unsigned long long)text,
                  (unsigned long long)entry_offset);
    // All four outputs are registered before the single commit, and every failure check above
    // comes before any of them is added.
    tool::output_set out;
    out.add(bin, payload);
    out.add_text(o.out_dir + "/payload.S", s);
    out.add_text(o.out_dir + "/payload_values.h", h);
    out.add_text(o.out_dir + "/manifest", buf);
    out.commit();
    return 0;
}
