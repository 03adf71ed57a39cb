// Payload decode, ELF placement and relocation.
//
// On the boot-protocol roads the output buffer lies below the payload in the
// same memory and grows towards it: the decoder writes strictly in order and
// stops at the stream's end, leaving the 4-byte size trailer unread.
#include "boot/extract/unpack.h"

#include "boot/extract/diag.h"
#include "boot/extract/heap.h"
#include "boot/extract/string.h"
#include "boot/extract/xz/xz.h"

namespace {

typedef uint16_t u16_any __attribute__((aligned(1), may_alias));
typedef uint32_t u32_any __attribute__((aligned(1), may_alias));
typedef int32_t s32_any __attribute__((aligned(1), may_alias));
typedef uint64_t u64_any __attribute__((aligned(1), may_alias));

constexpr uint64_t all_ones = ~0ull;
constexpr uint32_t pt_load = 1;
constexpr uint32_t phdr_size = 56;
constexpr uint64_t segment_align = 0x200000;

const char* decode_message(xz_ret r)
{
    switch (r) {
    case XZ_MEM_ERROR:
        return "XZ decompressor ran out of memory";
    case XZ_FORMAT_ERROR:
        return "Input is not in the XZ format (wrong magic bytes)";
    case XZ_OPTIONS_ERROR:
        return "Input was encoded with settings that are not supported by this XZ decoder";
    case XZ_DATA_ERROR:
    case XZ_BUF_ERROR:
        return "XZ-compressed data is corrupt";
    default:
        return "Bug in the XZ decompressor";
    }
}

uint16_t ld16(const uint8_t* p) { return *reinterpret_cast<const u16_any*>(p); }
uint32_t ld32(const uint8_t* p) { return *reinterpret_cast<const u32_any*>(p); }
uint64_t ld64(const uint8_t* p) { return *reinterpret_cast<const u64_any*>(p); }

// Walks one zero-terminated list backwards from *pos; returns with *pos on
// the word below the terminator.
enum class list_kind { add32, sub32, add64 };

void apply_list(const uint8_t** pos, uint64_t map, uint64_t lo, uint64_t hi, uint64_t delta,
                list_kind kind)
{
    for (;;) {
        int32_t entry = *reinterpret_cast<const s32_any*>(*pos);
        *pos -= 4;
        if (entry == 0)
            return;
        uint64_t ptr = static_cast<uint64_t>(static_cast<int64_t>(entry)) + map;
        if (ptr < lo || ptr > hi) {
            switch (kind) {
            case list_kind::add32:
                boot_fatal("32-bit relocation outside of kernel!\n");
            case list_kind::sub32:
                boot_fatal("inverse 32-bit relocation outside of kernel!\n");
            case list_kind::add64:
                boot_fatal("64-bit relocation outside of kernel!\n");
            }
        }
        switch (kind) {
        case list_kind::add32:
            *reinterpret_cast<u32_any*>(ptr) += static_cast<uint32_t>(delta);
            break;
        case list_kind::sub32:
            *reinterpret_cast<u32_any*>(ptr) -= static_cast<uint32_t>(delta);
            break;
        case list_kind::add64:
            *reinterpret_cast<u64_any*>(ptr) += delta;
            break;
        }
    }
}

}  // namespace

uint64_t unpack_kernel_image_from(const unpack_inputs* in, uint8_t* output, uint64_t virt_addr,
                                  unpack_error_handler error)
{
    boot_heap_install_default();
    xz_crc32_init();

    xz_dec* dec = xz_dec_init(XZ_SINGLE, 0);
    if (!dec) {
        error("XZ decompressor ran out of memory");
        return all_ones;
    }
    // The output is bounded by the unpacked size the payload declares: a
    // corrupt or over-long stream then fails as corrupt instead of writing
    // on past the window (in place, into the running image).
    xz_buf buf;
    buf.in = in->payload;
    buf.in_pos = 0;
    buf.in_size = in->packed_size;
    buf.out = output;
    buf.out_pos = 0;
    buf.out_size = in->unpacked_size;
    xz_ret r = xz_dec_run(dec, &buf);
    xz_dec_end(dec);
    if (r != XZ_STREAM_END) {
        error(decode_message(r));
        return all_ones;
    }

    if (output[0] != 0x7f || output[1] != 'E' || output[2] != 'L' || output[3] != 'F')
        boot_fatal("Kernel is not a valid ELF file");
    const uint64_t e_entry = ld64(output + 0x18);
    const uint64_t e_phoff = ld64(output + 0x20);
    const uint16_t e_phnum = ld16(output + 0x38);

    // The segment moves overwrite the ELF header and program headers, so
    // work from a copy.
    if (e_phnum != 0) {
        uint8_t* phdrs = static_cast<uint8_t*>(boot_heap_alloc(int32_t(e_phnum) * int32_t(phdr_size)));
        if (!phdrs)
            boot_fatal("Failed to allocate space for phdrs");
        memcpy(phdrs, output + e_phoff, size_t(e_phnum) * phdr_size);
        for (uint32_t i = 0; i < e_phnum; i++) {
            const uint8_t* ph = phdrs + i * phdr_size;
            if (ld32(ph) != pt_load)
                continue;
            if (ld64(ph + 0x30) % segment_align != 0)
                boot_fatal("Alignment of LOAD segment isn't multiple of 2MB");
            memmove(output + (ld64(ph + 0x18) - kernel_phys_base), output + ld64(ph + 8),
                    ld64(ph + 0x20));
        }
        boot_heap_free(phdrs);
    }

    const uint64_t delta = virt_addr - kernel_phys_base;
    if (delta == 0)
        return e_entry - kernel_phys_base;

    const uint64_t base = reinterpret_cast<uint64_t>(output);
    const uint64_t map = base - in->link_vaddr;
    const uint64_t hi = base + in->bss_offset;
    const uint8_t* pos = output + in->unpacked_size - 4;
    apply_list(&pos, map, base, hi, delta, list_kind::add32);
    apply_list(&pos, map, base, hi, delta, list_kind::sub32);
    apply_list(&pos, map, base, hi, delta, list_kind::add64);
    return e_entry - kernel_phys_base;
}

uint64_t unpack_kernel_image(uint8_t* output, uint64_t virt_addr, unpack_error_handler error)
{
    unpack_inputs in;
    in.payload = kernel_payload;
    in.packed_size = payload_packed_size;
    in.unpacked_size = payload_unpacked_size;
    in.bss_offset = kernel_bss_offset;
    in.link_vaddr = kernel_link_vaddr;
    return unpack_kernel_image_from(&in, output, virt_addr, error);
}
