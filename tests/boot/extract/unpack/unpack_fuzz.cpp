// libFuzzer: unpack_kernel_image past the decoder, into ELF placement and
// relocation.
//
// The input after five control bytes is an unpacked payload (ELF image and
// relocation table). The harness wraps it in a valid XZ stream of stored
// LZMA2 chunks with a CRC32 check, so every input goes through the real
// decoder unchanged and placement and relocation see exactly the bytes the
// harness made. Control bytes: [0] bit 0 forces the ELF magic, bit 1 a zero
// virtual offset, bit 2 a link address of 0 (every small word is then a
// relocation target inside the image), bit 3 a plausible header (e_phoff 64,
// at most 7 program headers), bit 4 plausible program headers (PT_LOAD,
// 2 MiB alignment, offsets and destinations folded into the image and the
// window), bit 5 plausible relocation words (the last 64 words folded below
// the bss offset, zeros kept); [1..2] the window's size beyond the image in
// 8-byte units; [3] how far below the window's end the bss offset lies (0-15
// bytes); [4] the virtual offset in 2 MiB units. The plausible forms keep
// most runs going deep while every field still varies, edges included.
//
// The payload and the output window are heap blocks of exactly their size,
// so a read or write outside them is an AddressSanitizer error. Besides that,
// each run must end with the heap balanced, and either with an entry or with
// a negative error and its message, never a decoder failure (the stream is
// valid and as long as it declares).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot/extract/heap.h"
#include "boot/extract/unpack.h"
#include "boot/extract/xz/xz.h"
#include "tests/support/build_values.h"

// The image's linked build values; the target hands the routine its own
// payloads through unpack_kernel_image_from.
HOST_BUILD_VALUES(1, 0, 0, 0, 0, 0)

namespace {

using bytes = std::vector<uint8_t>;

void le32(bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}

void vli(bytes& b, uint64_t v)
{
    while (v >= 0x80) {
        b.push_back(uint8_t(v | 0x80));
        v >>= 7;
    }
    b.push_back(uint8_t(v));
}

void crc_of(bytes& b, size_t from)
{
    le32(b, xz_crc32(b.data() + from, b.size() - from, 0));
}

// One XZ stream (CRC32 check, one block of LZMA2 stored chunks) plus the
// 4-byte unpacked-size trailer.
bytes wrap(const uint8_t* data, size_t size)
{
    bytes s = {0xfd, '7', 'z', 'X', 'Z', 0, 0x00, 0x01};
    le32(s, xz_crc32(s.data() + 6, 2, 0));
    const size_t block = s.size();
    // Block header: 12 bytes, one filter (LZMA2, 2 MiB dictionary property).
    bytes hdr = {2, 0x00, 0x21, 0x01, 18, 0, 0, 0};
    s.insert(s.end(), hdr.begin(), hdr.end());
    crc_of(s, block);
    const size_t data_start = s.size();
    for (size_t pos = 0; pos < size;) {
        const size_t n = size - pos < 0x10000 ? size - pos : 0x10000;
        s.push_back(pos == 0 ? 0x01 : 0x02);  // stored; the first resets the dictionary
        s.push_back(uint8_t((n - 1) >> 8));
        s.push_back(uint8_t(n - 1));
        s.insert(s.end(), data + pos, data + pos + n);
        pos += n;
    }
    s.push_back(0x00);
    const size_t compressed = s.size() - data_start;
    while ((s.size() - block) % 4)
        s.push_back(0);
    le32(s, xz_crc32(data, size, 0));
    const uint64_t unpadded = 12 + compressed + 4;
    const size_t index = s.size();
    s.push_back(0x00);
    vli(s, 1);
    vli(s, unpadded);
    vli(s, size);
    while ((s.size() - index) % 4)
        s.push_back(0);
    crc_of(s, index);
    const uint32_t backward = uint32_t((s.size() - index) / 4 - 1);
    bytes footer;
    le32(footer, backward);
    footer.push_back(0x00);
    footer.push_back(0x01);
    le32(s, xz_crc32(footer.data(), footer.size(), 0));
    s.insert(s.end(), footer.begin(), footer.end());
    s.push_back('Y');
    s.push_back('Z');
    le32(s, uint32_t(size));
    return s;
}

template <typename T> T get(const bytes& b, size_t off)
{
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

template <typename T> void put(bytes& b, size_t off, T v)
{
    std::memcpy(b.data() + off, &v, sizeof v);
}

// The plausible forms of the control byte's bits 0 and 3-5.
void shape(bytes& k, uint8_t flags, uint64_t window, uint64_t bss_offset)
{
    const uint64_t n = k.size();
    if ((flags & 1) && n >= 4)
        std::memcpy(k.data(), "\x7f" "ELF", 4);
    if (n < 64)
        return;
    if (flags & 8) {
        put<uint64_t>(k, 0x20, 64);
        put<uint16_t>(k, 0x38, k[0x38] & 7);
    }
    if (flags & 16) {
        const uint64_t phoff = get<uint64_t>(k, 0x20);
        const uint16_t phnum = get<uint16_t>(k, 0x38);
        for (uint64_t i = 0; i < phnum && phoff <= n && (i + 1) * 56 <= n - phoff; i++) {
            const size_t ph = phoff + i * 56;
            put<uint32_t>(k, ph, 1);
            put<uint64_t>(k, ph + 0x08, get<uint64_t>(k, ph + 0x08) % (n + 1));
            put<uint64_t>(k, ph + 0x18, kernel_phys_base + get<uint64_t>(k, ph + 0x18) % (window + 1));
            put<uint64_t>(k, ph + 0x20, get<uint64_t>(k, ph + 0x20) % (n + 1));
            put<uint64_t>(k, ph + 0x28, get<uint64_t>(k, ph + 0x28) % (window + 1));
            put<uint64_t>(k, ph + 0x30, 0x200000);
        }
    }
    if (flags & 32) {
        for (uint64_t i = 1; i <= 64 && i * 4 <= n; i++) {
            const uint32_t w = get<uint32_t>(k, n - i * 4);
            if (w != 0)
                put<uint32_t>(k, n - i * 4, uint32_t(w % (bss_offset + 1)));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5 || size - 5 > 0x100000)
        return 0;
    const uint8_t flags = data[0];
    const uint64_t extra = (uint64_t(data[1]) << 8 | data[2]) * 8;
    const uint64_t below_end = data[3] & 15;
    const uint64_t voffset = (flags & 2) ? 0 : (uint64_t(data[4]) + 1) * 0x200000;
    bytes image(data + 5, data + size);
    const uint64_t window = image.size() + extra;
    const uint64_t bss_offset = window >= below_end ? window - below_end : 0;
    shape(image, flags, window, bss_offset);

    xz_crc32_init();
    const bytes stream = wrap(image.data(), image.size());
    uint8_t* payload = static_cast<uint8_t*>(std::malloc(stream.size()));
    std::memcpy(payload, stream.data(), stream.size());
    uint8_t* out = static_cast<uint8_t*>(std::malloc(window ? window : 1));

    unpack_inputs in;
    in.payload = payload;
    in.packed_size = uint32_t(stream.size());
    in.unpacked_size = uint32_t(image.size());
    in.window_size = window;
    in.bss_offset = bss_offset;
    in.link_vaddr = (flags & 4) ? 0 : 0xffffffff81000000ull;

    boot_heap_install(reinterpret_cast<uintptr_t>(boot_heap_area), BOOT_HEAP_SIZE);
    const unpack_result r = unpack_kernel_image_from(&in, out, kernel_phys_base + voffset);
    if (boot_heap.live_count != 0)
        std::abort();
    if (r.error == 0 ? r.message != nullptr : (r.error > 0 || r.message == nullptr || r.in_decoder))
        std::abort();

    std::free(out);
    std::free(payload);
    return 0;
}
