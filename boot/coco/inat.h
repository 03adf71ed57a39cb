// Instruction attribute tables: one 32-bit word per opcode that tells the
// instruction decoder what follows the opcode byte, and the lookups that
// lead from an opcode, an escape, a VEX/EVEX map or a group to its word.
//
// The tables are read-only data generated from boot/coco/opcode_map.txt by
// tools/inat/gen_inat.py (which also reads the bit layout below, so it is
// written only here). They hold plain integers: the image needs no
// relocation for them. The directories that lead to them hold pointers and
// are therefore filled by code at run time (inat_fill_directories) before
// the first decode; until then every slot is null and every lookup through
// a directory answers 0.
#pragma once

#include <stdint.h>

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

using insn_attr_t = uint32_t;
using insn_byte_t = uint8_t;

// ---- attribute word, from bit 0 ---------------------------------------------
// gen_inat.py parses the INAT_ definitions of this block: keep each on one line.
constexpr insn_attr_t INAT_PFX_MASK = 0xf;  // prefix class, 0 = none
constexpr unsigned INAT_ESC_SHIFT = 4;      // escape id: 1 0x0f, 2 0f38, 3 0f3a
constexpr insn_attr_t INAT_ESC_MASK = 0x3 << 4;
constexpr unsigned INAT_GRP_SHIFT = 6;  // opcode-extension group id
constexpr insn_attr_t INAT_GRP_MASK = 0x1f << 6;
constexpr unsigned INAT_IMM_SHIFT = 11;  // immediate size code
constexpr insn_attr_t INAT_IMM_MASK = 0x7 << 11;
constexpr insn_attr_t INAT_MODRM = 1u << 14;     // a ModRM byte follows
constexpr insn_attr_t INAT_FORCE64 = 1u << 15;   // 64-bit operand size in 64-bit code
constexpr insn_attr_t INAT_SCNDIMM = 1u << 16;   // a one-byte immediate follows the first
constexpr insn_attr_t INAT_MOFFSET = 1u << 17;   // memory offset of the address size
constexpr insn_attr_t INAT_VARIANT = 1u << 18;   // look again in the last prefix's table
constexpr insn_attr_t INAT_VEXOK = 1u << 19;     // VEX or EVEX encoding allowed
constexpr insn_attr_t INAT_VEXONLY = 1u << 20;   // exists only VEX (or EVEX) encoded
constexpr insn_attr_t INAT_EVEXONLY = 1u << 21;  // exists only EVEX encoded

// Prefix classes (bits 0-3).
constexpr insn_attr_t INAT_PFX_OPNDSZ = 1;   // 0x66
constexpr insn_attr_t INAT_PFX_REPE = 2;     // 0xf3
constexpr insn_attr_t INAT_PFX_REPNE = 3;    // 0xf2
constexpr insn_attr_t INAT_PFX_LOCK = 4;     // 0xf0
constexpr insn_attr_t INAT_PFX_CS = 5;       // 0x2e
constexpr insn_attr_t INAT_PFX_DS = 6;       // 0x3e
constexpr insn_attr_t INAT_PFX_ES = 7;       // 0x26
constexpr insn_attr_t INAT_PFX_FS = 8;       // 0x64
constexpr insn_attr_t INAT_PFX_GS = 9;       // 0x65
constexpr insn_attr_t INAT_PFX_SS = 10;      // 0x36
constexpr insn_attr_t INAT_PFX_ADDRSZ = 11;  // 0x67
constexpr insn_attr_t INAT_PFX_REX = 12;     // 0x40-0x4f
constexpr insn_attr_t INAT_PFX_VEX2 = 13;    // 0xc5
constexpr insn_attr_t INAT_PFX_VEX3 = 14;    // 0xc4
constexpr insn_attr_t INAT_PFX_EVEX = 15;    // 0x62

// Immediate size codes (bits 11-13).
constexpr unsigned INAT_IMM_BYTE = 1;     // Ib, Jb, L
constexpr unsigned INAT_IMM_WORD = 2;     // Iw
constexpr unsigned INAT_IMM_DWORD = 3;    // Id
constexpr unsigned INAT_IMM_QWORD = 4;    // Iq
constexpr unsigned INAT_IMM_PTR = 5;      // Ap: offset, then a 2-byte selector
constexpr unsigned INAT_IMM_VWORD32 = 6;  // Iz, Jz: 2 or 4 by operand size
constexpr unsigned INAT_IMM_VWORD = 7;    // Iv: the operand size

// Table shapes.
constexpr int INAT_OPCODE_TABLE_SIZE = 256;
constexpr int INAT_GROUP_TABLE_SIZE = 8;
constexpr int INAT_VARIANTS = 4;  // none, 0x66, 0xf3, 0xf2
constexpr int INAT_ESC_MAX = 3;
constexpr int INAT_GRP_MAX = 31;
constexpr int INAT_AVX_MAP_MAX = 31;
// ---- end of the block gen_inat.py reads -----------------------------------------

// ---- field accessors --------------------------------------------------------
constexpr insn_attr_t inat_prefix_class(insn_attr_t a)
{
    return a & INAT_PFX_MASK;
}
constexpr bool inat_is_legacy_prefix(insn_attr_t a)
{
    return inat_prefix_class(a) >= INAT_PFX_OPNDSZ && inat_prefix_class(a) <= INAT_PFX_ADDRSZ;
}
constexpr bool inat_is_address_size_prefix(insn_attr_t a)
{
    return inat_prefix_class(a) == INAT_PFX_ADDRSZ;
}
constexpr bool inat_is_operand_size_prefix(insn_attr_t a)
{
    return inat_prefix_class(a) == INAT_PFX_OPNDSZ;
}
constexpr bool inat_is_rex_prefix(insn_attr_t a)
{
    return inat_prefix_class(a) == INAT_PFX_REX;
}
constexpr bool inat_is_vex_prefix(insn_attr_t a)
{
    return inat_prefix_class(a) >= INAT_PFX_VEX2 && inat_prefix_class(a) <= INAT_PFX_EVEX;
}
constexpr bool inat_is_evex_prefix(insn_attr_t a)
{
    return inat_prefix_class(a) == INAT_PFX_EVEX;
}
constexpr bool inat_is_vex3_prefix(insn_attr_t a)
{
    return inat_prefix_class(a) == INAT_PFX_VEX3;
}
constexpr unsigned inat_escape_id(insn_attr_t a)
{
    return (a & INAT_ESC_MASK) >> INAT_ESC_SHIFT;
}
constexpr unsigned inat_group_id(insn_attr_t a)
{
    return (a & INAT_GRP_MASK) >> INAT_GRP_SHIFT;
}
constexpr unsigned inat_immediate_size(insn_attr_t a)
{
    return (a & INAT_IMM_MASK) >> INAT_IMM_SHIFT;
}
constexpr bool inat_has_modrm(insn_attr_t a)
{
    return a & INAT_MODRM;
}
constexpr bool inat_has_force64(insn_attr_t a)
{
    return a & INAT_FORCE64;
}
constexpr bool inat_has_second_immediate(insn_attr_t a)
{
    return a & INAT_SCNDIMM;
}
constexpr bool inat_has_moffset(insn_attr_t a)
{
    return a & INAT_MOFFSET;
}
constexpr bool inat_has_variant(insn_attr_t a)
{
    return a & INAT_VARIANT;
}
constexpr bool inat_accept_vex(insn_attr_t a)
{
    return a & INAT_VEXOK;
}
constexpr bool inat_must_vex(insn_attr_t a)
{
    return a & (INAT_VEXONLY | INAT_EVEXONLY);
}
constexpr bool inat_must_evex(insn_attr_t a)
{
    return a & INAT_EVEXONLY;
}

// ---- tables (generated: boot/coco/inat_tables.cpp) ---------------------------
extern "C" {
extern const insn_attr_t primary_attr_table[INAT_OPCODE_TABLE_SIZE];
// Maps 0F, 0F38, 0F3A (escape ids 1-3, VEX/EVEX maps 1-3) and the EVEX-only
// maps 5 and 6, each in four variants: none, 0x66, 0xf3, 0xf2.
extern const insn_attr_t map_0f_attr_table[INAT_VARIANTS][INAT_OPCODE_TABLE_SIZE];
extern const insn_attr_t map_0f38_attr_table[INAT_VARIANTS][INAT_OPCODE_TABLE_SIZE];
extern const insn_attr_t map_0f3a_attr_table[INAT_VARIANTS][INAT_OPCODE_TABLE_SIZE];
extern const insn_attr_t map_5_attr_table[INAT_VARIANTS][INAT_OPCODE_TABLE_SIZE];
extern const insn_attr_t map_6_attr_table[INAT_VARIANTS][INAT_OPCODE_TABLE_SIZE];
// The group tables that exist, in order of group id and variant; the fill
// says which one serves which slot of group_attr_dir.
constexpr int INAT_GROUP_TABLES = 32;
extern const insn_attr_t group_attr_tables[INAT_GROUP_TABLES][INAT_GROUP_TABLE_SIZE];

// ---- directories (bss; null = no table) -------------------------------------
extern const insn_attr_t* escape_attr_dir[INAT_ESC_MAX + 1][INAT_VARIANTS];
extern const insn_attr_t* avx_attr_dir[INAT_AVX_MAP_MAX + 1][INAT_VARIANTS];
extern const insn_attr_t* group_attr_dir[INAT_GRP_MAX + 1][INAT_VARIANTS];

// Stores every table's run-time address into its directory slots (generated
// with the tables). Runs once before the first decode; nothing else writes
// the directories.
void inat_fill_directories();

// ---- lookups ------------------------------------------------------------------
insn_attr_t inat_get_opcode_attribute(insn_byte_t opcode);
// 1, 2, 3 for 0x66, 0xf3, 0xf2 (the numbering of VEX.pp), else 0.
int inat_get_last_prefix_id(insn_byte_t last_pfx);
insn_attr_t inat_get_escape_attribute(insn_byte_t opcode, int lpfx_id, insn_attr_t esc_attr);
insn_attr_t inat_get_group_attribute(insn_byte_t modrm, int lpfx_id, insn_attr_t grp_attr);
insn_attr_t inat_get_avx_attribute(insn_byte_t opcode, insn_byte_t vex_m, insn_byte_t vex_p);
}

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
