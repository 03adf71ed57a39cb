// The image's linked build values (boot/extract/unpack.h) for a host test
// program that links the extraction code without a packed payload: one line
// names what the program needs. The payload holds `payload_bytes` bytes,
// the initial ones given after the link address.
#pragma once

#include <stdint.h>

#include "boot/extract/unpack.h"

#define HOST_BUILD_VALUES(payload_bytes, mem_size, packed_size, unpacked_size, bss_offset, link_vaddr, ...) \
    extern "C" {                                                                                         \
    const uint8_t kernel_payload[payload_bytes] = {__VA_ARGS__};                                         \
    const uint64_t kernel_mem_size = mem_size;                                                           \
    const uint32_t payload_packed_size = packed_size;                                                    \
    const uint32_t payload_unpacked_size = unpacked_size;                                                \
    const uint64_t kernel_bss_offset = bss_offset;                                                       \
    const uint64_t kernel_link_vaddr = link_vaddr;                                                       \
    }
