/*
 * Where the kernel proper lives, written once for every user: C++, the
 * assembly entries, the setup header and the build tools (the build also
 * reads the values from here for linker options and scripts).
 *
 *   KERNEL_PHYS_BASE  the physical address the kernel is linked for; its
 *                     program headers and entry point are relative to it
 *   PLACEMENT_ALIGN   the kernel is placed, and its segments aligned, on this
 *                     boundary (2 MiB: one large page)
 *   KERNEL_MAP_LIMIT  the kernel's virtual image ends below this offset of
 *                     the kernel mapping (1 GiB)
 *
 * C++ also gets PLACEMENT_ALIGN_SHIFT (log2 of the alignment); assembly gets
 * it from the generated boot/asm_offsets.h.
 *
 * Plain numbers, so the preprocessor of assembly and linker scripts takes
 * them as they are; C++ gets them as 64-bit constants of the same names.
 */
#pragma once

#define KERNEL_LAYOUT_PHYS_BASE 0x1000000
#define KERNEL_LAYOUT_ALIGN 0x200000
#define KERNEL_LAYOUT_MAP_LIMIT 0x40000000

#if defined(__ASSEMBLER__)
#define KERNEL_PHYS_BASE KERNEL_LAYOUT_PHYS_BASE
#define PLACEMENT_ALIGN KERNEL_LAYOUT_ALIGN
#define KERNEL_MAP_LIMIT KERNEL_LAYOUT_MAP_LIMIT
#else
#include <stdint.h>

inline constexpr uint64_t KERNEL_PHYS_BASE = KERNEL_LAYOUT_PHYS_BASE;
inline constexpr uint64_t PLACEMENT_ALIGN = KERNEL_LAYOUT_ALIGN;
inline constexpr uint64_t KERNEL_MAP_LIMIT = KERNEL_LAYOUT_MAP_LIMIT;

// The image header states the alignment as a power of two (min_alignment).
static_assert((PLACEMENT_ALIGN & (PLACEMENT_ALIGN - 1)) == 0, "the placement alignment is a power of two");
inline constexpr uint8_t PLACEMENT_ALIGN_SHIFT = __builtin_ctzll(PLACEMENT_ALIGN);
#endif
