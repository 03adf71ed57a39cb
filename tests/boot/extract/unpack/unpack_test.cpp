// unpack_kernel_image: decode, ELF placement and relocation, on payloads made
// here with liblzma (a trusted encoder) and on the packer's variants of the
// test kernel; plus the link-twice oracle: the test kernel linked at V and at
// V + delta, the first unpacked with delta, must give the second's placed
// segments byte for byte. Output buffers are exactly the window handed to the
// routine, so a write outside it is an AddressSanitizer error.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "boot/extract/heap.h"
#include "boot/extract/unpack.h"
#include "tests/support/build_values.h"

// The image's linked build values; host tests give the routine their own
// payloads through unpack_kernel_image_from, and this one is not XZ at all.
HOST_BUILD_VALUES(16, 0x10000, 16, 0x1000, 0x1000, 0xffffffff81000000ull, 'n', 'o', 't', ' ', 'x', 'z')

namespace {

using bytes = std::vector<uint8_t>;
constexpr uint64_t link_vaddr = 0xffffffff81000000ull;
constexpr uint64_t phys_base = 0x1000000;
constexpr uint64_t all_ones = ~0ull;

// Decoder failures, as a caller that reports them and goes on would see them.
std::vector<std::string> reported;

template <typename T> void put(bytes& b, size_t off, T v)
{
    if (b.size() < off + sizeof v)
        b.resize(off + sizeof v);
    std::memcpy(b.data() + off, &v, sizeof v);
}
template <typename T> T get(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

struct segment {
    uint32_t type;
    uint64_t offset, paddr;
    bytes data;
    uint64_t align = 0x200000;
};

// A minimal ELF64 executable: header, program headers, segment contents.
bytes make_elf(uint64_t entry, const std::vector<segment>& segs, uint16_t phnum_override = 0xffff)
{
    bytes b(64, 0);
    b[0] = 0x7f; b[1] = 'E'; b[2] = 'L'; b[3] = 'F'; b[4] = 2; b[5] = 1; b[6] = 1;
    put<uint16_t>(b, 0x10, 2);
    put<uint16_t>(b, 0x12, 62);
    put<uint64_t>(b, 0x18, entry);
    put<uint64_t>(b, 0x20, 64);
    put<uint16_t>(b, 0x36, 56);
    put<uint16_t>(b, 0x38, phnum_override != 0xffff ? phnum_override : uint16_t(segs.size()));
    for (size_t i = 0; i < segs.size(); i++) {
        size_t ph = 64 + i * 56;
        put<uint32_t>(b, ph, segs[i].type);
        put<uint64_t>(b, ph + 8, segs[i].offset);
        put<uint64_t>(b, ph + 0x18, segs[i].paddr);
        put<uint64_t>(b, ph + 0x20, segs[i].data.size());
        put<uint64_t>(b, ph + 0x28, segs[i].data.size());
        put<uint64_t>(b, ph + 0x30, segs[i].align);
    }
    for (const auto& s : segs) {
        if (b.size() < s.offset + s.data.size())
            b.resize(s.offset + s.data.size());
        std::memcpy(b.data() + s.offset, s.data.data(), s.data.size());
    }
    return b;
}

// 0 | 64-bit | 0 | inverse | 0 | 32-bit (the 32-bit list is read first, from the end).
bytes make_table(const std::vector<uint32_t>& l32, const std::vector<uint32_t>& inv,
                 const std::vector<uint32_t>& l64)
{
    std::vector<uint32_t> w{0};
    w.insert(w.end(), l64.begin(), l64.end());
    w.push_back(0);
    w.insert(w.end(), inv.begin(), inv.end());
    w.push_back(0);
    w.insert(w.end(), l32.rbegin(), l32.rend());
    bytes b(w.size() * 4);
    std::memcpy(b.data(), w.data(), b.size());
    return b;
}

struct pack_opts {
    lzma_check check = LZMA_CHECK_CRC32;
    bool x86 = true;
};

// XZ stream (liblzma) plus the 4-byte unpacked-length trailer.
bytes pack(const bytes& in, pack_opts o = {})
{
    lzma_options_lzma lz;
    lzma_lzma_preset(&lz, 6);
    lz.dict_size = 1 << 20;
    lzma_filter f[3];
    int n = 0;
    if (o.x86)
        f[n++] = {LZMA_FILTER_X86, nullptr};
    f[n++] = {LZMA_FILTER_LZMA2, &lz};
    f[n] = {LZMA_VLI_UNKNOWN, nullptr};
    bytes out(lzma_stream_buffer_bound(in.size()) + 4);
    size_t pos = 0;
    EXPECT_EQ(lzma_stream_buffer_encode(f, o.check, nullptr, in.data(), in.size(), out.data(), &pos,
                                        out.size()),
              LZMA_OK);
    out.resize(pos);
    put<uint32_t>(out, pos, uint32_t(in.size()));
    return out;
}

// The synthetic kernel: two PT_LOAD segments moving down to 0 and 0x3000,
// a PT_NOTE that must be skipped, fields for each list at 0x100, 0x200 and
// 0x300, bss at 0x4000.
constexpr uint64_t bss_offset = 0x4000;
constexpr uint64_t entry = phys_base + 0x80;

bytes seg_a()
{
    bytes a(0x3000);
    for (size_t i = 0; i < a.size(); i++)
        a[i] = uint8_t(i * 7 + 3);
    put<uint32_t>(a, 0x100, 0x81000500u);
    put<uint32_t>(a, 0x200, 0x1000u);
    put<uint64_t>(a, 0x300, 0xffffffff81000600ull);
    put<uint32_t>(a, 0x400, 0xfffffff0u);
    return a;
}

bytes kernel(const bytes& table, uint64_t align_a = 0x200000, uint16_t phnum = 0xffff)
{
    bytes b(0x1000, 0x5a);
    std::vector<segment> segs = {
        {1, 0x1000, phys_base, seg_a(), align_a},
        {4, 0x100, 0, bytes(8, 0xee), 4},
        {1, 0x4000, phys_base + 0x3000, bytes(0x1000, 0xb7)},
    };
    bytes elf = make_elf(entry, segs, phnum);
    elf.insert(elf.end(), table.begin(), table.end());
    return elf;
}

// One unpack. A decoder failure lands in `reported` with ret all-ones; any
// other failure is one every caller stops on: `halted`, with its message in
// `halt`.
struct run_result {
    uint64_t ret = 0;
    int error = 0;
    bool halted = false;
    std::string halt;
    bytes out;
};

run_result run_in(const unpack_inputs& in, uint64_t virt, bytes out)
{
    run_result r;
    r.out = std::move(out);
    reported.clear();
    const unpack_result u = unpack_kernel_image_from(&in, r.out.data(), virt);
    r.error = u.error;
    if (u.error == 0) {
        r.ret = u.entry;
        EXPECT_EQ(u.message, nullptr);
    } else {
        EXPECT_LT(u.error, 0);
        EXPECT_NE(u.message, nullptr);
        r.ret = all_ones;
        if (u.in_decoder) {
            reported.push_back(u.message);
        } else {
            r.halted = true;
            r.halt = u.message;
        }
    }
    return r;
}

run_result run(const bytes& payload, uint32_t unpacked, uint64_t virt, uint64_t bss = bss_offset,
               size_t out_size = 0)
{
    bytes out(out_size ? out_size : std::max<size_t>(unpacked, bss + 8) + 64, 0);
    unpack_inputs in{payload.data(), uint32_t(payload.size()), unpacked, bss, link_vaddr, out.size()};
    return run_in(in, virt, std::move(out));
}

class Unpack : public ::testing::Test {
protected:
    void SetUp() override { boot_heap_install(uint64_t(uintptr_t(boot_heap_area)), BOOT_HEAP_SIZE); }
};

TEST_F(Unpack, PlacesSegmentsAndAppliesAllThreeLists)
{
    const uint64_t delta = 0x3e00000;
    bytes k = kernel(make_table({0x81000100u, 0x81000400u}, {0x81000200u}, {0x81000300u}));
    run_result r = run(pack(k), uint32_t(k.size()), phys_base + delta);
    ASSERT_FALSE(r.halted) << r.halt;
    EXPECT_EQ(r.ret, 0x80u);
    EXPECT_TRUE(reported.empty());
    bytes a = seg_a();
    EXPECT_EQ(get<uint32_t>(&r.out[0x100]), 0x81000500u + uint32_t(delta));
    EXPECT_EQ(get<uint32_t>(&r.out[0x200]), 0x1000u - uint32_t(delta));
    EXPECT_EQ(get<uint64_t>(&r.out[0x300]), 0xffffffff81000600ull + delta);
    // A 32-bit addition wraps modulo 2^32 without complaint.
    EXPECT_EQ(get<uint32_t>(&r.out[0x400]), uint32_t(0xfffffff0u + uint32_t(delta)));
    for (size_t i = 0x500; i < a.size(); i++)
        ASSERT_EQ(r.out[i], a[i]) << i;
    for (size_t i = 0x3000; i < 0x4000; i++)
        ASSERT_EQ(r.out[i], 0xb7) << i;
    // The heap rewound: the decoder and the phdr copy gave every block back.
    EXPECT_EQ(boot_heap.live_count, 0);
}

TEST_F(Unpack, ZeroDeltaReadsNoTableEvenAMalformedOne)
{
    // Entries that would stop the boot if they were read.
    bytes bad(64, 0x11);
    bytes k = kernel(bad);
    run_result r = run(pack(k), uint32_t(k.size()), phys_base);
    ASSERT_FALSE(r.halted) << r.halt;
    EXPECT_EQ(r.ret, 0x80u);
    EXPECT_EQ(get<uint32_t>(&r.out[0x100]), 0x81000500u);
}

TEST_F(Unpack, EmptyListsAndA64BitListAfterTwoEmptyOnes)
{
    bytes k = kernel(make_table({}, {}, {}));
    run_result r = run(pack(k), uint32_t(k.size()), phys_base + 0x200000);
    ASSERT_FALSE(r.halted) << r.halt;
    EXPECT_EQ(get<uint32_t>(&r.out[0x100]), 0x81000500u);
    EXPECT_EQ(get<uint64_t>(&r.out[0x300]), 0xffffffff81000600ull);

    k = kernel(make_table({}, {}, {0x81000300u}));
    r = run(pack(k), uint32_t(k.size()), phys_base + 0x200000);
    ASSERT_FALSE(r.halted) << r.halt;
    EXPECT_EQ(get<uint64_t>(&r.out[0x300]), 0xffffffff81000600ull + 0x200000);
    EXPECT_EQ(get<uint32_t>(&r.out[0x100]), 0x81000500u);
}

struct bound_case {
    const char* name;
    int list;          // 0: 32-bit, 1: inverse, 2: 64-bit
    int64_t offset;    // field offset from the output
    const char* message;  // nullptr: accepted
};

TEST_F(Unpack, RelocationBoundsAreInclusiveOfTheBssOffset)
{
    const bound_case cases[] = {
        {"32 at bss", 0, int64_t(bss_offset), nullptr},
        {"32 one above", 0, int64_t(bss_offset) + 1, "32-bit relocation outside of kernel!\n"},
        {"32 one below", 0, -1, "32-bit relocation outside of kernel!\n"},
        {"inverse at bss", 1, int64_t(bss_offset), nullptr},
        {"inverse one above", 1, int64_t(bss_offset) + 1, "inverse 32-bit relocation outside of kernel!\n"},
        {"inverse one below", 1, -1, "inverse 32-bit relocation outside of kernel!\n"},
        {"64 at bss", 2, int64_t(bss_offset), nullptr},
        {"64 one above", 2, int64_t(bss_offset) + 1, "64-bit relocation outside of kernel!\n"},
        {"64 one below", 2, -1, "64-bit relocation outside of kernel!\n"},
        {"64 at start", 2, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::vector<uint32_t> lists[3];
        lists[c.list].push_back(uint32_t(link_vaddr + uint64_t(c.offset)));
        bytes k = kernel(make_table(lists[0], lists[1], lists[2]));
        run_result r = run(pack(k), uint32_t(k.size()), phys_base + 0x400000);
        if (c.message) {
            EXPECT_TRUE(r.halted);
            EXPECT_EQ(r.halt, c.message);
        } else {
            EXPECT_FALSE(r.halted) << r.halt;
        }
    }
}

TEST_F(Unpack, ElfFailuresStopThroughTheFatalPath)
{
    // e_phnum 0: nothing allocated or placed, relocations still applied.
    bytes k = kernel(make_table({}, {}, {0x81001300u}), 0x200000, 0);
    run_result r = run(pack(k), uint32_t(k.size()), phys_base + 0x200000);
    ASSERT_FALSE(r.halted) << r.halt;
    EXPECT_EQ(r.ret, 0x80u);
    EXPECT_EQ(get<uint64_t>(&r.out[0x1300]), get<uint64_t>(&k[0x1300]) + 0x200000);

    // p_align 0x1000.
    SetUp();
    k = kernel(make_table({}, {}, {}), 0x1000);
    r = run(pack(k), uint32_t(k.size()), phys_base);
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(r.halt, "Alignment of LOAD segment isn't multiple of 2MB");

    // Not an ELF file.
    SetUp();
    k = kernel(make_table({}, {}, {}));
    k[1] = 'e';
    r = run(pack(k), uint32_t(k.size()), phys_base);
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(r.halt, "Kernel is not a valid ELF file");
    EXPECT_TRUE(reported.empty());

    // Program headers larger than the heap.
    SetUp();
    k = kernel(make_table({}, {}, {}), 0x200000, 0xfff0);
    r = run(pack(k), uint32_t(k.size()), phys_base);
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(r.halt, "Failed to allocate space for phdrs");
}

// Every offset and size the payload's headers give is checked against the
// decoded image (what is read) and the window (what is written) before use.
// Program header 0 is the segment at 0x1000 placed at 0, 2 the one at 0x4000
// placed at 0x3000; the window is 0x8000 bytes.
TEST_F(Unpack, MalformedHeadersStopBeforeAnyCopyOutsideTheWindow)
{
    constexpr size_t ph0 = 64, ph2 = 64 + 2 * 56;
    constexpr uint64_t window = 0x8000;
    const char* phdrs_outside = "Program headers lie outside the kernel image";
    const char* source_outside = "LOAD segment lies outside the kernel image";
    const char* dest_outside = "LOAD segment does not fit the output window";
    struct field {
        size_t offset;
        int size;
        uint64_t value;
    };
    struct mcase {
        const char* name;
        std::vector<field> fields;
        const char* message;  // nullptr: accepted
    };
    const bytes base = kernel(make_table({}, {}, {}));
    const uint64_t image = base.size();
    const mcase cases[] = {
        {"e_phoff at the image end", {{0x20, 8, image}}, phdrs_outside},
        {"e_phoff wraps", {{0x20, 8, ~0ull - 15}}, phdrs_outside},
        {"e_phnum runs past the image end", {{0x38, 2, (image - 64) / 56 + 1}}, phdrs_outside},
        {"p_offset at the image end", {{ph0 + 8, 8, image}}, source_outside},
        {"p_offset + p_filesz wraps", {{ph0 + 0x20, 8, ~0ull - 0xfff}}, source_outside},
        {"p_filesz one byte past the image", {{ph2 + 0x20, 8, image - 0x4000 + 1}}, source_outside},
        {"p_paddr 0", {{ph0 + 0x18, 8, 0}}, dest_outside},
        {"p_paddr one byte below the base", {{ph0 + 0x18, 8, phys_base - 1}}, dest_outside},
        {"p_paddr wraps", {{ph2 + 0x18, 8, ~0ull}}, dest_outside},
        {"segment one byte past the window", {{ph2 + 0x18, 8, phys_base + window - 0x1000 + 1}},
         dest_outside},
        {"segment ends at the window end", {{ph2 + 0x18, 8, phys_base + window - 0x1000}}, nullptr},
        {"p_memsz one byte past the window", {{ph2 + 0x28, 8, window - 0x3000 + 1}}, dest_outside},
        {"p_memsz up to the window end", {{ph2 + 0x28, 8, window - 0x3000}}, nullptr},
        {"p_memsz wraps", {{ph2 + 0x28, 8, ~0ull}}, dest_outside},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        bytes k = base;
        for (const field& f : c.fields)
            std::memcpy(&k[f.offset], &f.value, f.size);
        run_result r = run(pack(k), uint32_t(k.size()), phys_base + 0x200000, bss_offset, window);
        EXPECT_TRUE(reported.empty());
        if (c.message) {
            EXPECT_TRUE(r.halted);
            EXPECT_EQ(r.halt, c.message);
            EXPECT_EQ(r.error, -BOOT_ERANGE);
        } else {
            EXPECT_FALSE(r.halted) << r.halt;
            EXPECT_EQ(r.ret, 0x80u);
        }
        EXPECT_EQ(boot_heap.live_count, 0) << "the program-header copy is freed on every path";
    }
}

TEST_F(Unpack, RelocationFieldsStayInsideTheWindow)
{
    // The bss offset 4 bytes short of the window's end: a 32-bit field there
    // fits, a 64-bit one would reach 4 bytes past the window.
    constexpr uint64_t window = 0x8000;
    const uint32_t at_bss = uint32_t(link_vaddr + window - 4);
    struct rcase {
        const char* name;
        int list;
        const char* message;
    };
    const rcase cases[] = {
        {"32-bit field at the window's last word", 0, nullptr},
        {"inverse field at the window's last word", 1, nullptr},
        {"64-bit field across the window's end", 2, "64-bit relocation outside of kernel!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::vector<uint32_t> lists[3];
        lists[c.list].push_back(at_bss);
        bytes k = kernel(make_table(lists[0], lists[1], lists[2]));
        run_result r = run(pack(k), uint32_t(k.size()), phys_base + 0x200000, window - 4, window);
        if (c.message) {
            EXPECT_TRUE(r.halted);
            EXPECT_EQ(r.halt, c.message);
            EXPECT_EQ(r.error, -BOOT_ERANGE);
        } else {
            EXPECT_FALSE(r.halted) << r.halt;
        }
    }
}

TEST_F(Unpack, RelocationTableWithoutItsTerminatorsStopsAtTheImageStart)
{
    // Every word the walk reads is a valid target (link base 0, so a word is
    // its own offset) and none is 0: nothing ends the lists before the
    // image's first bytes. Zero bytes at every multiple of 4 keep each word
    // below 2^24; with an image length of 4n + 1 the last word read, at
    // offset 1, is "ELF" and such a zero, 0x464c45, inside the window too.
    bytes k(64 + 4 * 16 + 1, 0x11);
    for (size_t i = 4; i < k.size(); i += 4)
        k[i] = 0;
    k[0] = 0x7f; k[1] = 'E'; k[2] = 'L'; k[3] = 'F';
    put<uint16_t>(k, 0x38, 0);  // no program headers
    constexpr uint64_t window = 0x500008;
    bytes p = pack(k);
    unpack_inputs in{p.data(), uint32_t(p.size()), uint32_t(k.size()), window - 8, 0, window};
    run_result r = run_in(in, phys_base + 0x200000, bytes(window, 0));
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(r.halt, "relocation table runs outside of kernel!\n");
    EXPECT_EQ(r.error, -BOOT_ERANGE);
}

TEST_F(Unpack, DecoderFailuresGoToTheHandlerAndReturnAllOnes)
{
    bytes k = kernel(make_table({}, {}, {}));
    struct dcase {
        const char* name;
        bytes payload;
        const char* message;
    };
    bytes corrupt = pack(k);
    corrupt[corrupt.size() / 2] ^= 0x40;
    bytes magic = pack(k);
    magic[0] = 0;
    bytes truncated = pack(k);
    truncated.erase(truncated.begin() + 40, truncated.end());
    const dcase cases[] = {
        {"crc64", pack(k, {LZMA_CHECK_CRC64, true}),
         "Input was encoded with settings that are not supported by this XZ decoder"},
        {"sha256", pack(k, {LZMA_CHECK_SHA256, true}),
         "Input was encoded with settings that are not supported by this XZ decoder"},
        {"wrong magic", magic, "Input is not in the XZ format (wrong magic bytes)"},
        {"corrupt", corrupt, "XZ-compressed data is corrupt"},
        {"truncated", truncated, "XZ-compressed data is corrupt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        run_result r = run(c.payload, uint32_t(k.size()), phys_base);
        EXPECT_FALSE(r.halted) << r.halt;
        EXPECT_EQ(r.ret, all_ones);
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0], c.message);
    }
}

TEST_F(Unpack, AcceptedStreamVariants)
{
    bytes k = kernel(make_table({}, {}, {0x81000300u}));
    const pack_opts opts[] = {{LZMA_CHECK_NONE, true}, {LZMA_CHECK_CRC32, false}};
    for (const auto& o : opts) {
        SetUp();
        run_result r = run(pack(k, o), uint32_t(k.size()), phys_base + 0x200000);
        ASSERT_FALSE(r.halted) << r.halt;
        EXPECT_EQ(r.ret, 0x80u);
        EXPECT_TRUE(reported.empty());
        EXPECT_EQ(get<uint64_t>(&r.out[0x300]), 0xffffffff81000600ull + 0x200000);
    }
}

TEST_F(Unpack, OutputIsBoundedByTheDeclaredUnpackedSize)
{
    // A stream that decodes to more than the payload declares fails as
    // corrupt instead of writing past the buffer.
    bytes k = kernel(make_table({}, {}, {}));
    bytes p = pack(k);
    const uint32_t declared = uint32_t(k.size() - 4096);
    run_result r = run(p, declared, phys_base, bss_offset, declared);
    EXPECT_EQ(r.ret, all_ones);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], "XZ-compressed data is corrupt");
}

TEST_F(Unpack, HeapTooSmallForTheDecoder)
{
    static uint8_t tiny[64];
    boot_heap_install(uint64_t(uintptr_t(tiny)), sizeof tiny);
    bytes k = kernel(make_table({}, {}, {}));
    run_result r = run(pack(k), uint32_t(k.size()), phys_base);
    EXPECT_EQ(r.ret, all_ones);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], "XZ decompressor ran out of memory");
}

TEST_F(Unpack, InstallsTheImageHeapWhenNoneIsInstalled)
{
    boot_heap_install(0, 0);
    boot_heap.start = 0;
    bytes k = kernel(make_table({}, {}, {}));
    run_result r = run(pack(k), uint32_t(k.size()), phys_base);
    ASSERT_FALSE(r.halted) << r.halt;
    EXPECT_EQ(r.ret, 0x80u);
    EXPECT_EQ(boot_heap.start, uint64_t(uintptr_t(boot_heap_area)));
    EXPECT_EQ(boot_heap.end, boot_heap.start + 0x10000);
}

TEST_F(Unpack, LinkedPayloadValuesAreUsed)
{
    std::vector<uint8_t> out(0x2000);
    const unpack_result u = unpack_kernel_image(out.data(), phys_base);
    EXPECT_EQ(u.error, -BOOT_EINVAL);
    EXPECT_TRUE(u.in_decoder);
    EXPECT_STREQ(u.message, "Input is not in the XZ format (wrong magic bytes)");
}

// ---- the packer's variants of the test kernel --------------------------------

bytes read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    EXPECT_TRUE(f.good()) << path;
    return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

uint64_t manifest_value(const std::string& dir, const std::string& key)
{
    std::ifstream f(dir + "/manifest");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key + "=", 0) == 0)
            return std::stoull(line.substr(key.size() + 1), nullptr, 0);
    ADD_FAILURE() << key << " missing in " << dir;
    return 0;
}

struct variant_run {
    run_result r;
    uint64_t bss = 0;
};

variant_run run_variant(const std::string& name, uint64_t virt)
{
    std::string dir = std::string(PIPE_IMAGES) + "/" + name;
    bytes p = read_file(dir + "/payload.bin");
    variant_run v;
    uint32_t unpacked = uint32_t(manifest_value(dir, "payload_unpacked_size"));
    v.bss = manifest_value(dir, "kernel_bss_offset");
    uint64_t mem = manifest_value(dir, "kernel_mem_size");
    boot_heap_install(uint64_t(uintptr_t(boot_heap_area)), BOOT_HEAP_SIZE);
    v.r = run(p, unpacked, virt, v.bss, std::max<uint64_t>(unpacked, mem) + 8);
    return v;
}

TEST(PackerVariants, DecodeAsTheirSettingsDemand)
{
    struct vcase {
        const char* variant;
        const char* reported;  // handler message, or nullptr
        const char* halt;      // fatal message, or nullptr
    };
    const char* unsupported = "Input was encoded with settings that are not supported by this XZ decoder";
    const vcase cases[] = {
        {"fixture", nullptr, nullptr},
        {"pv_nocheck", nullptr, nullptr},
        {"pv_blocks", nullptr, nullptr},
        {"pv_nox86", nullptr, nullptr},
        {"pv_crc64", unsupported, nullptr},
        {"pv_sha256", unsupported, nullptr},
        {"pv_x86start", unsupported, nullptr},
        {"pv_delta", unsupported, nullptr},
        {"pv_corrupt", "XZ-compressed data is corrupt", nullptr},
        {"pv_badmagic", "Input is not in the XZ format (wrong magic bytes)", nullptr},
        {"pv_notelf", nullptr, "Kernel is not a valid ELF file"},
        {"pv_palign", nullptr, "Alignment of LOAD segment isn't multiple of 2MB"},
        {"pv_phoff", nullptr, "Program headers lie outside the kernel image"},
        // p_paddr 0 would put the segment 16 MiB below the window.
        {"pv_paddr0", nullptr, "LOAD segment does not fit the output window"},
        {"pv_poffset", nullptr, "LOAD segment lies outside the kernel image"},
        {"pv_memsz", nullptr, "LOAD segment does not fit the output window"},
        // A field 8 bytes below the output.
        {"pv_reloc64", nullptr, "64-bit relocation outside of kernel!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        variant_run v = run_variant(c.variant, phys_base + 0x600000);
        if (c.halt) {
            EXPECT_TRUE(v.r.halted);
            EXPECT_EQ(v.r.halt, c.halt);
        } else {
            EXPECT_FALSE(v.r.halted) << v.r.halt;
        }
        if (c.reported) {
            ASSERT_EQ(reported.size(), 1u);
            EXPECT_EQ(reported[0], c.reported);
            EXPECT_EQ(v.r.ret, all_ones);
        } else if (!c.halt) {
            EXPECT_TRUE(reported.empty());
            EXPECT_EQ(v.r.ret, 0x80u);
        }
    }
}

// ---- link-twice oracle ---------------------------------------------------------

struct oracle_kernel {
    uint64_t delta;
    std::string path;
};

oracle_kernel parse_oracle(const char* def)
{
    std::string s = def;
    size_t bar = s.find('|');
    return {std::stoull(s.substr(0, bar), nullptr, 0), s.substr(bar + 1)};
}

// Places an unstripped ELF's PT_LOAD segments by p_paddr, as a loader with no
// relocation to do would.
struct placed {
    bytes mem;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // [start, end) of file-backed bytes
};

placed place(const bytes& elf)
{
    placed p;
    uint64_t phoff = get<uint64_t>(&elf[0x20]);
    uint16_t phnum = get<uint16_t>(&elf[0x38]);
    for (unsigned i = 0; i < phnum; i++) {
        const uint8_t* ph = &elf[phoff + i * 56];
        if (get<uint32_t>(ph) != 1)
            continue;
        uint64_t off = get<uint64_t>(ph + 8), pa = get<uint64_t>(ph + 0x18) - phys_base;
        uint64_t fs = get<uint64_t>(ph + 0x20);
        if (p.mem.size() < pa + fs)
            p.mem.resize(pa + fs);
        std::memcpy(p.mem.data() + pa, elf.data() + off, fs);
        if (fs)
            p.ranges.push_back({pa, pa + fs});
    }
    return p;
}

TEST(LinkTwiceOracle, UnpackWithDeltaEqualsTheKernelLinkedAtThatDelta)
{
    std::vector<oracle_kernel> kernels = {{0, PIPE_KERNEL_ELF}, parse_oracle(PIPE_ORACLE_0),
                                          parse_oracle(PIPE_ORACLE_1), parse_oracle(PIPE_ORACLE_2)};
    for (const auto& k : kernels) {
        SCOPED_TRACE(k.path);
        variant_run v = run_variant("fixture", phys_base + k.delta);
        ASSERT_FALSE(v.r.halted) << v.r.halt;
        ASSERT_EQ(v.r.ret, 0x80u);
        placed want = place(read_file(k.path));
        ASSERT_FALSE(want.ranges.empty());
        size_t compared = 0;
        for (auto [lo, hi] : want.ranges) {
            ASSERT_LE(hi, v.r.out.size());
            for (uint64_t i = lo; i < hi; i++) {
                if (v.r.out[i] != want.mem[i]) {
                    FAIL() << "delta " << std::hex << k.delta << ": byte at kernel offset 0x" << i
                           << " is 0x" << int(v.r.out[i]) << ", the link at that delta has 0x"
                           << int(want.mem[i]);
                }
            }
            compared += hi - lo;
        }
        EXPECT_GT(compared, 0x10000u);
    }
}

}  // namespace

// ---- in-place decode in the init_size window -----------------------------------

namespace {

uint32_t le32(const bytes& b, size_t off) { return get<uint32_t>(&b[off]); }

// Lays a built image out as the boot-protocol roads do: the protected-mode
// part copied to the top of [output, output + init_size), the decoder
// writing upward from output while it reads the payload above. The window's
// size comes from the image header, so this checks the init_size margin
// against the real decoder: an overtaking writer corrupts unread input.
void check_in_place(const std::string& image_path, const std::string& variant_dir)
{
    bytes img = read_file(image_path);
    ASSERT_GT(img.size(), 0x5000u);
    const uint32_t init_size = le32(img, 0x260);
    const uint32_t payload_offset = le32(img, 0x248);
    const uint32_t payload_length = le32(img, 0x24c);
    const uint32_t span = le32(img, 0x90) - 0x5000;  // SizeOfImage - _head
    const uint32_t unpacked = le32(img, 0x5000 + payload_offset + payload_length - 4);
    ASSERT_GE(init_size, span);
    const uint64_t target = init_size - span;

    bytes window(init_size + 64, 0);
    std::memcpy(window.data() + target, img.data() + 0x5000, img.size() - 0x5000);
    boot_heap_install(uint64_t(uintptr_t(boot_heap_area)), BOOT_HEAP_SIZE);
    unpack_inputs in{window.data() + target + payload_offset, payload_length, unpacked,
                     manifest_value(variant_dir, "kernel_bss_offset"), link_vaddr, init_size};
    const unpack_result u = unpack_kernel_image_from(&in, window.data(), phys_base);
    ASSERT_EQ(u.error, 0) << u.message;
    EXPECT_EQ(u.entry, 0x80u);

    // Same result as a decode into a separate buffer.
    bytes payload(img.begin() + 0x5000 + payload_offset,
                  img.begin() + 0x5000 + payload_offset + payload_length);
    run_result apart = run(payload, unpacked, phys_base, in.bss_offset, init_size + 64);
    ASSERT_FALSE(apart.halted);
    const uint64_t bss = in.bss_offset;
    EXPECT_EQ(std::memcmp(window.data(), apart.out.data(), bss), 0);
}

}  // namespace

TEST(InPlace, FixtureImageDecodesInsideItsWindow)
{
    check_in_place(std::string(PIPE_IMAGES) + "/fixture/bootimage", std::string(PIPE_IMAGES) + "/fixture");
}

TEST(InPlace, RealisticSizeImageDecodesInsideItsWindow)
{
    const std::string image = std::string(PIPE_IMAGES) + "/big/bootimage";
    if (!std::ifstream(image).good())
        GTEST_SKIP() << image << " not built";
    check_in_place(image, std::string(PIPE_IMAGES) + "/big");
}
