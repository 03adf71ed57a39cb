// Single-call XZ decoder of the image: decodes one .xz stream straight into
// the caller's buffer, which doubles as the LZMA2 dictionary, so the only
// working memory is the ~30 KiB decoder state taken from boot_heap.
//
// Supported: check types none and CRC32; blocks whose filter chain is LZMA2
// alone or the x86 branch converter followed by LZMA2, with a dictionary
// property of at most 39. Decoding stops right after the first stream's
// footer and never looks at what follows (the payload's size trailer).
//
// In-place use: output is written strictly in order and never ahead of what
// has been decoded, and consumed input is never read again, so the input may
// sit at the end of the same memory the output grows into, as long as it
// stays ahead of the output (the image's init_size margin guarantees that).
#pragma once

#include <stddef.h>
#include <stdint.h>

enum xz_mode {
    XZ_SINGLE, // the whole input and the whole output buffer in one call
};

enum xz_ret {
    XZ_OK,                // never returned in single-call mode
    XZ_STREAM_END,        // the stream decoded and every check matched
    XZ_UNSUPPORTED_CHECK, // never returned: unsupported checks are XZ_OPTIONS_ERROR
    XZ_MEM_ERROR,         // not enough heap for the decoder state
    XZ_MEMLIMIT_ERROR,    // never returned: the output buffer is the dictionary
    XZ_FORMAT_ERROR,      // wrong magic bytes
    XZ_OPTIONS_ERROR,     // check type, filter chain or dictionary not supported
    XZ_DATA_ERROR,        // corrupt data or a CRC mismatch
    XZ_BUF_ERROR,         // input ends inside the stream, or the output does not fit
};

struct xz_buf {
    const uint8_t* in;
    size_t in_pos;  // in: where the stream starts; out: just past its footer
    size_t in_size;
    uint8_t* out;
    size_t out_pos; // in: where output starts; out: one past the last byte
    size_t out_size; // capacity of `out`; SIZE_MAX means "large enough"
};

struct xz_dec;

// Creates a decoder; only XZ_SINGLE is supported and dict_max is unused
// (the output buffer is the dictionary). Returns NULL when the heap is
// exhausted or the mode is not XZ_SINGLE.
xz_dec* xz_dec_init(xz_mode mode, uint32_t dict_max);

// Decodes the stream starting at b->in + b->in_pos into b->out + b->out_pos.
// On XZ_STREAM_END in_pos and out_pos are advanced; on any error both are left
// as they were given (the output bytes are then undefined).
xz_ret xz_dec_run(xz_dec* s, xz_buf* b);

// Returns the decoder's memory to boot_heap.
void xz_dec_end(xz_dec* s);

// Builds the CRC-32 tables (reflected polynomial 0xedb88320) in bss.
void xz_crc32_init();

// CRC-32 of buf[0, size), continuing from `crc` (0 for a fresh sum).
uint32_t xz_crc32(const uint8_t* buf, size_t size, uint32_t crc);
