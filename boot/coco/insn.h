// x86 instruction decoder: at most 15 bytes of 32-bit or 64-bit code into an
// insn record, through a chain of steps (prefixes, opcode, ModRM, SIB,
// displacement, immediate, length). Each step fills its own component, runs
// the step before it first when that one has not run, and marks its
// component as got, so a caller may stop after any step.
//
// It runs in the #VC exception handler: it allocates nothing, writes only
// the caller's record, keeps a small fixed stack and reads nothing at or past
// end_kaddr and nothing before kaddr. Instruction properties come from the
// attribute tables (inat.h), whose directories must be filled before the
// first decode.
//
// Results: 0; INSN_ERR_NODATA (-61) when a byte a step needs lies at or past
// end_kaddr (the caller's buffer ended or the 15-byte limit was reached);
// INSN_ERR_INVALID (-22) when a VEX/EVEX rule is broken, or when a whole
// decode ends with a component not got.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/coco/inat.h"
#include "boot/errors.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

constexpr int INSN_ERR_NODATA = -BOOT_ENODATA;
constexpr int INSN_ERR_INVALID = -BOOT_EINVAL;

constexpr int MAX_INSN_SIZE = 15;
// Length of a hypervisor's forced-emulation marker (0f 0b + three letters).
constexpr int INSN_EMULATE_PREFIX_SIZE = 5;

using insn_value_t = int32_t;

// One decoded component: its value (or its bytes in instruction order).
struct insn_field {
    union {
        insn_value_t value;
        insn_byte_t bytes[4];
    };
    // 1 once the step that owns the component has run, whether or not the
    // instruction has the component.
    uint8_t got;
    // Instruction bytes the component occupies; 0 = absent.
    uint8_t nbytes;
};
static_assert(sizeof(insn_field) == 8);

struct insn {
    // Distinct legacy prefixes in order of first appearance in bytes[0..2],
    // the last prefix byte seen in bytes[3]; nbytes counts every prefix byte.
    insn_field prefixes;
    insn_field rex_prefix;
    // bytes[0] the lead byte (0xc5, 0xc4 or 0x62), then its payload; a
    // two-byte VEX is widened so that bytes[2] reads as a three-byte VEX's
    // third byte with W = 0.
    insn_field vex_prefix;
    // Opcode bytes including the escape bytes.
    insn_field opcode;
    insn_field modrm;
    insn_field sib;
    // Sign-extended to 32 bits.
    insn_field displacement;
    union {
        insn_field immediate;
        insn_field moffset1;    // low 4 bytes of a memory offset
        insn_field immediate1;  // low 4 bytes of an 8-byte immediate; far pointer offset
    };
    union {
        insn_field moffset2;    // high 4 bytes of an 8-byte memory offset
        insn_field immediate2;  // high 4 bytes; far pointer selector; second immediate
    };
    int32_t emulate_prefix_size;
    insn_attr_t attr;
    uint8_t opnd_bytes;
    uint8_t addr_bytes;
    // From kaddr to the instruction's end, marker and prefixes included; 0
    // until the length step ran.
    uint8_t length;
    uint8_t x86_64;
    const insn_byte_t* kaddr;
    // kaddr + min(buf_len, 15): one past the last byte the decoder may read.
    const insn_byte_t* end_kaddr;
    const insn_byte_t* next_byte;
};
static_assert(offsetof(insn, prefixes) == 0);
static_assert(offsetof(insn, immediate) == 56);
static_assert(offsetof(insn, moffset2) == 64);
static_assert(offsetof(insn, emulate_prefix_size) == 72);
static_assert(offsetof(insn, attr) == 76);
static_assert(offsetof(insn, opnd_bytes) == 80);
static_assert(offsetof(insn, x86_64) == 83);
static_assert(offsetof(insn, kaddr) == 88);
static_assert(offsetof(insn, next_byte) == 104);
static_assert(sizeof(insn) == 112);

// Any other value decodes 32-bit code, so the type holds every int.
enum insn_mode : int {
    INSN_MODE_32 = 0,
    INSN_MODE_64 = 1,
    INSN_MODE_KERN = 2,  // the image's own code: 64-bit
    INSN_NUM_MODES = 3,
};

extern "C" {
void insn_init(insn* insn, const void* kaddr, int buf_len, int x86_64);
int insn_get_prefixes(insn* insn);
int insn_get_opcode(insn* insn);
int insn_get_modrm(insn* insn);
int insn_get_sib(insn* insn);
int insn_get_displacement(insn* insn);
int insn_get_immediate(insn* insn);
int insn_get_length(insn* insn);
int insn_decode(insn* insn, const void* kaddr, int buf_len, insn_mode m);
// 1 when the instruction addresses memory relative to RIP (64-bit code,
// ModRM mod 0 and rm 5), else 0.
int insn_rip_relative(insn* insn);
}

// Values the steps derive from the record.
inline bool insn_is_avx(const insn* insn)
{
    return insn->vex_prefix.value != 0;
}
inline bool insn_is_evex(const insn* insn)
{
    return insn->vex_prefix.nbytes == 4;
}
// VEX/EVEX opcode map number m.
inline insn_byte_t insn_vex_m_bits(const insn* insn)
{
    if (insn->vex_prefix.nbytes == 2)
        return 1;
    if (insn->vex_prefix.nbytes == 3)
        return insn->vex_prefix.bytes[1] & 0x1f;
    return insn->vex_prefix.bytes[1] & 0x07;
}
// VEX/EVEX pp: the mandatory prefix, numbered as the last-prefix id.
inline insn_byte_t insn_vex_p_bits(const insn* insn)
{
    if (insn->vex_prefix.nbytes == 2)
        return insn->vex_prefix.bytes[1] & 3;
    return insn->vex_prefix.bytes[2] & 3;
}
int insn_last_prefix_id(const insn* insn);

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
