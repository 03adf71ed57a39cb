// Lookups over the instruction attribute tables. They read the directories
// and the tables only; a slot that is still null answers as "no table".
#include "boot/coco/inat.h"

insn_attr_t inat_get_opcode_attribute(insn_byte_t opcode)
{
    return primary_attr_table[opcode];
}

int inat_get_last_prefix_id(insn_byte_t last_pfx)
{
    const insn_attr_t cls = inat_prefix_class(inat_get_opcode_attribute(last_pfx));
    // The classes of 0x66, 0xf3 and 0xf2 are numbered as VEX.pp numbers them.
    return cls >= INAT_PFX_OPNDSZ && cls <= INAT_PFX_REPNE ? static_cast<int>(cls) : 0;
}

// A last-prefix id from the decoder is always 0-3; anything else finds no
// table rather than a slot past the directory.
static bool lpfx_in_range(int lpfx_id)
{
    return lpfx_id >= 0 && lpfx_id < INAT_VARIANTS;
}

insn_attr_t inat_get_escape_attribute(insn_byte_t opcode, int lpfx_id, insn_attr_t esc_attr)
{
    const unsigned n = inat_escape_id(esc_attr);
    const insn_attr_t* t0 = escape_attr_dir[n][0];
    if (!t0)
        return 0;
    const insn_attr_t a = t0[opcode];
    if (!inat_has_variant(a) || lpfx_id == 0)
        return a;
    const insn_attr_t* t = lpfx_in_range(lpfx_id) ? escape_attr_dir[n][lpfx_id] : nullptr;
    return t ? t[opcode] : 0;
}

insn_attr_t inat_get_group_attribute(insn_byte_t modrm, int lpfx_id, insn_attr_t grp_attr)
{
    const unsigned n = inat_group_id(grp_attr);
    const insn_attr_t common = grp_attr & ~INAT_GRP_MASK;
    const insn_attr_t* t0 = group_attr_dir[n][0];
    if (!t0)
        return common;
    const unsigned reg = (modrm >> 3) & 7;
    const insn_attr_t a = t0[reg];
    if (!inat_has_variant(a) || lpfx_id == 0)
        return a | common;
    const insn_attr_t* t = lpfx_in_range(lpfx_id) ? group_attr_dir[n][lpfx_id] : nullptr;
    return t ? t[reg] | common : common;
}

insn_attr_t inat_get_avx_attribute(insn_byte_t opcode, insn_byte_t vex_m, insn_byte_t vex_p)
{
    if (vex_m > INAT_AVX_MAP_MAX || vex_p >= INAT_VARIANTS)
        return 0;
    const insn_attr_t* t0 = avx_attr_dir[vex_m][0];
    if (!t0)
        return 0;
    const insn_attr_t a = t0[opcode];
    // Unlike the escape lookup, every non-group opcode switches to the pp
    // table when pp is non-zero, variant bit or not.
    if (inat_group_id(a) || vex_p == 0)
        return a;
    const insn_attr_t* t = avx_attr_dir[vex_m][vex_p];
    return t ? t[opcode] : 0;
}
