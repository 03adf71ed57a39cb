// Payload decode, ELF placement and relocation.
//
// On the boot-protocol roads the output buffer lies below the payload in the
// same memory and grows towards it: the decoder writes strictly in order and
// stops at the stream's end, leaving the 4-byte size trailer unread.
//
// The unpacked payload is read as untrusted: every offset and size taken from
// it is checked against the decoded bytes (what is read) and the output
// window (what is written) before it is used, so a malformed payload ends in
// an error instead of a copy outside the window.
#include "boot/extract/unpack.h"

#include "boot/extract/heap.h"
#include "boot/extract/string.h"
#include "boot/extract/xz/xz.h"

namespace {

typedef uint16_t u16_any __attribute__((aligned(1), may_alias));
typedef uint32_t u32_any __attribute__((aligned(1), may_alias));
typedef int32_t s32_any __attribute__((aligned(1), may_alias));
typedef uint64_t u64_any __attribute__((aligned(1), may_alias));

constexpr uint32_t pt_load = 1;
constexpr uint64_t elf_header_size = 64;
constexpr uint32_t phdr_size = 56;
// Segments keep the alignment the kernel is placed with.
constexpr uint64_t segment_align = PLACEMENT_ALIGN;

// ELF64 header and program-header fields read.
constexpr uint32_t e_entry_at = 0x18;
constexpr uint32_t e_phoff_at = 0x20;
constexpr uint32_t e_phnum_at = 0x38;
constexpr uint32_t p_offset_at = 0x08;
constexpr uint32_t p_paddr_at = 0x18;
constexpr uint32_t p_filesz_at = 0x20;
constexpr uint32_t p_memsz_at = 0x28;
constexpr uint32_t p_align_at = 0x30;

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

int decode_error(xz_ret r)
{
    switch (r) {
    case XZ_MEM_ERROR:
        return -BOOT_ENOMEM;
    case XZ_FORMAT_ERROR:
        return -BOOT_EINVAL;
    case XZ_OPTIONS_ERROR:
        return -BOOT_EOPNOTSUPP;
    default:
        return -BOOT_EIO;
    }
}

unpack_result decoder_failure(int error, const char* message)
{
    return unpack_result{error, true, message, 0};
}

unpack_result failure(int error, const char* message)
{
    return unpack_result{error, false, message, 0};
}

uint16_t ld16(const uint8_t* p) { return *reinterpret_cast<const u16_any*>(p); }
uint32_t ld32(const uint8_t* p) { return *reinterpret_cast<const u32_any*>(p); }
uint64_t ld64(const uint8_t* p) { return *reinterpret_cast<const u64_any*>(p); }

// [offset, offset + size) lies inside [0, limit), with no wrap-around.
bool inside(uint64_t offset, uint64_t size, uint64_t limit)
{
    return offset <= limit && size <= limit - offset;
}

// Moves every PT_LOAD segment of the program-header copy `phdrs` to its load
// position. `image` is the number of decoded bytes, `window` the output
// window's size.
int place_segments(uint8_t* output, const uint8_t* phdrs, uint32_t count, uint64_t image,
                   uint64_t window, const char** message)
{
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t* ph = phdrs + i * phdr_size;
        if (ld32(ph) != pt_load)
            continue;
        if (ld64(ph + p_align_at) % segment_align != 0) {
            *message = "Alignment of LOAD segment isn't multiple of 2MB";
            return -BOOT_EINVAL;
        }
        const uint64_t offset = ld64(ph + p_offset_at);
        const uint64_t paddr = ld64(ph + p_paddr_at);
        const uint64_t filesz = ld64(ph + p_filesz_at);
        const uint64_t memsz = ld64(ph + p_memsz_at);
        if (!inside(offset, filesz, image)) {
            *message = "LOAD segment lies outside the kernel image";
            return -BOOT_ERANGE;
        }
        // The kernel proper owns [dest, dest + p_memsz) once it runs, so its
        // memory must lie in the window too, not only the bytes moved here.
        const uint64_t dest = paddr - kernel_phys_base;
        if (paddr < kernel_phys_base || !inside(dest, filesz, window) || !inside(dest, memsz, window)) {
            *message = "LOAD segment does not fit the output window";
            return -BOOT_ERANGE;
        }
        memmove(output + dest, output + offset, filesz);
    }
    return 0;
}

enum class list_kind { add32, sub32, add64 };

const char* list_message(list_kind kind)
{
    switch (kind) {
    case list_kind::add32:
        return "32-bit relocation outside of kernel!\n";
    case list_kind::sub32:
        return "inverse 32-bit relocation outside of kernel!\n";
    default:
        return "64-bit relocation outside of kernel!\n";
    }
}

struct reloc_walk {
    uint8_t* output;
    uint64_t map;         // output - kernel_link_vaddr (wrapping)
    uint64_t bss_offset;  // highest target offset the lists may name
    uint64_t window;      // no field may reach beyond it
    uint64_t delta;
    uint64_t next;        // offset just above the next table word to read
};

// Applies one zero-terminated list, read backwards; leaves `next` below its
// terminator. The table lies in the decoded image, so the walk never reads
// below the output.
int apply_list(reloc_walk* w, list_kind kind, const char** message)
{
    const uint64_t base = reinterpret_cast<uint64_t>(w->output);
    const uint64_t width = kind == list_kind::add64 ? 8 : 4;
    for (;;) {
        if (w->next < 4) {
            *message = "relocation table runs outside of kernel!\n";
            return -BOOT_ERANGE;
        }
        w->next -= 4;
        const int32_t entry = *reinterpret_cast<const s32_any*>(w->output + w->next);
        if (entry == 0)
            return 0;
        const uint64_t ptr = static_cast<uint64_t>(static_cast<int64_t>(entry)) + w->map;
        // A field at the bss offset itself is allowed; every byte of the field
        // must still lie in the window.
        if (ptr < base || ptr - base > w->bss_offset || !inside(ptr - base, width, w->window)) {
            *message = list_message(kind);
            return -BOOT_ERANGE;
        }
        switch (kind) {
        case list_kind::add32:
            *reinterpret_cast<u32_any*>(ptr) += static_cast<uint32_t>(w->delta);
            break;
        case list_kind::sub32:
            *reinterpret_cast<u32_any*>(ptr) -= static_cast<uint32_t>(w->delta);
            break;
        case list_kind::add64:
            *reinterpret_cast<u64_any*>(ptr) += w->delta;
            break;
        }
    }
}

}  // namespace

unpack_result unpack_kernel_image_from(const unpack_inputs* in, uint8_t* output, uint64_t virt_addr)
{
    boot_heap_install_default();
    xz_crc32_init();

    xz_dec* dec = xz_dec_init(XZ_SINGLE, 0);
    if (!dec)
        return decoder_failure(-BOOT_ENOMEM, "XZ decompressor ran out of memory");
    // The output is bounded by the unpacked size the payload declares and by
    // the window: a corrupt or over-long stream then fails as corrupt instead
    // of writing on past the window (in place, into the running image).
    const uint64_t image = in->unpacked_size;
    xz_buf buf;
    buf.in = in->payload;
    buf.in_pos = 0;
    buf.in_size = in->packed_size;
    buf.out = output;
    buf.out_pos = 0;
    buf.out_size = image < in->window_size ? image : in->window_size;
    xz_ret r = xz_dec_run(dec, &buf);
    xz_dec_end(dec);
    if (r != XZ_STREAM_END)
        return decoder_failure(decode_error(r), decode_message(r));
    // The relocation table ends at the declared size: a stream that ends
    // short of it would leave the table to whatever the buffer held before.
    if (buf.out_pos != image)
        return decoder_failure(-BOOT_EIO, "XZ-compressed data is corrupt");

    if (image < elf_header_size || output[0] != 0x7f || output[1] != 'E' || output[2] != 'L'
        || output[3] != 'F')
        return failure(-BOOT_ENOEXEC, "Kernel is not a valid ELF file");
    const uint64_t e_entry = ld64(output + e_entry_at);
    const uint64_t e_phoff = ld64(output + e_phoff_at);
    const uint16_t e_phnum = ld16(output + e_phnum_at);

    // The segment moves overwrite the ELF header and program headers, so
    // work from a copy.
    if (e_phnum != 0) {
        const uint64_t table = uint64_t(e_phnum) * phdr_size;
        uint8_t* phdrs = static_cast<uint8_t*>(boot_heap_alloc(int32_t(table)));
        if (!phdrs)
            return failure(-BOOT_ENOMEM, "Failed to allocate space for phdrs");
        int err = -BOOT_ERANGE;
        const char* message = "Program headers lie outside the kernel image";
        if (inside(e_phoff, table, image)) {
            memcpy(phdrs, output + e_phoff, table);
            err = place_segments(output, phdrs, e_phnum, image, in->window_size, &message);
        }
        boot_heap_free(phdrs);
        if (err)
            return failure(err, message);
    }

    const uint64_t delta = virt_addr - kernel_phys_base;
    if (delta == 0)
        return unpack_result{0, false, nullptr, e_entry - kernel_phys_base};

    reloc_walk walk;
    walk.output = output;
    walk.map = reinterpret_cast<uint64_t>(output) - in->link_vaddr;
    walk.bss_offset = in->bss_offset;
    walk.window = in->window_size;
    walk.delta = delta;
    walk.next = image;
    // The 32-bit list comes first from the end, then the inverse list, then
    // the 64-bit list.
    const list_kind order[] = {list_kind::add32, list_kind::sub32, list_kind::add64};
    const char* message = nullptr;
    for (list_kind kind : order) {
        if (int err = apply_list(&walk, kind, &message))
            return failure(err, message);
    }
    return unpack_result{0, false, nullptr, e_entry - kernel_phys_base};
}

unpack_result unpack_kernel_image(uint8_t* output, uint64_t virt_addr)
{
    unpack_inputs in;
    in.payload = kernel_payload;
    in.packed_size = payload_packed_size;
    in.unpacked_size = payload_unpacked_size;
    in.bss_offset = kernel_bss_offset;
    in.link_vaddr = kernel_link_vaddr;
    // The window every caller reserves: the larger of the unpacked payload
    // and the kernel's memory, in whole 2 MiB units.
    const uint64_t need = kernel_mem_size > payload_unpacked_size ? kernel_mem_size : payload_unpacked_size;
    in.window_size = (need + segment_align - 1) & ~(segment_align - 1);
    return unpack_kernel_image_from(&in, output, virt_addr);
}
