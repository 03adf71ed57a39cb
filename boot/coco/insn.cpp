// The decoding steps. Every read goes through bytes_left(): the cursor never
// moves past end_kaddr, and no pointer outside [kaddr, end_kaddr] is formed,
// not even for a negative buffer length.
#include "boot/coco/insn.h"

#include "boot/extract/string.h"

namespace {

// Forced-emulation markers a hypervisor puts ahead of an instruction it wants
// emulated: UD2, then three letters. Tried in this order.
constexpr insn_byte_t emulate_markers[][INSN_EMULATE_PREFIX_SIZE] = {
    {0x0f, 0x0b, 'x', 'e', 'n'},
    {0x0f, 0x0b, 'z', 'e', 'b'},
};

ptrdiff_t bytes_left(const insn* insn)
{
    // Not negative, because insn_init never puts the end before the start and a step advances the
    // cursor only over bytes that have() has confirmed.
    return insn->end_kaddr - insn->next_byte;
}

bool have(const insn* insn, ptrdiff_t n)
{
    return bytes_left(insn) >= n;
}

// Does no check of its own: the caller must first have confirmed at least at + 1 bytes with
// have().
insn_byte_t peek(const insn* insn, ptrdiff_t at)
{
    return insn->next_byte[at];
}

// Reads n (1, 2 or 4) little-endian bytes at the cursor, sign-extended to 32
// bits, and advances; false when they do not all lie before end_kaddr.
bool take_signed(insn* insn, int n, insn_value_t* out)
{
    // The check comes before any read or write, so on failure both the cursor and *out stay as
    // they were.
    if (!have(insn, n))
        return false;
    uint32_t v = 0;
    // Goes from the highest byte down, so the byte at the cursor ends up lowest.
    for (int i = n - 1; i >= 0; i--)
        v = (v << 8) | peek(insn, i);
    // Flipping the sign bit and then subtracting it copies it into the upper bits. Bytes f0 ff
    // with n = 2 give 0xfff0; the flip gives 0x7ff0, and subtracting 0x8000 gives 0xfffffff0,
    // which is -16. Four bytes already fill the word.
    if (n < 4) {
        const uint32_t sign = 1u << (8 * n - 1);
        v = (v ^ sign) - sign;
    }
    *out = static_cast<insn_value_t>(v);
    insn->next_byte += n;
    return true;
}

// Fills one field with n bytes (sign-extended); false when they are missing.
bool take_field(insn* insn, insn_field* f, int n)
{
    insn_value_t v;
    if (!take_signed(insn, n, &v))
        return false;
    // Only value and nbytes are set here. The got flag belongs to the step that owns the field,
    // which sets it once all its parts have been read.
    f->value = v;
    f->nbytes = static_cast<uint8_t>(n);
    return true;
}

// Two bytes, zero-extended (a far pointer's selector).
bool take_field_unsigned16(insn* insn, insn_field* f)
{
    if (!have(insn, 2))
        return false;
    // Not passed through take_signed, because a selector has no sign: bytes f0 ff must stay 0xfff0
    // and not become -16.
    f->value = static_cast<insn_value_t>(peek(insn, 0) | (peek(insn, 1) << 8));
    f->nbytes = 2;
    insn->next_byte += 2;
    return true;
}

// Only looks; the cursor stays put so that the next marker can be tried at the same place. Fewer
// than five bytes left means no marker, not an error.
bool has_marker(const insn* insn, const insn_byte_t (&marker)[INSN_EMULATE_PREFIX_SIZE])
{
    if (!have(insn, INSN_EMULATE_PREFIX_SIZE))
        return false;
    for (int i = 0; i < INSN_EMULATE_PREFIX_SIZE; i++) {
        if (peek(insn, i) != marker[i])
            return false;
    }
    return true;
}

// The legacy prefixes (steps 2 and 3 of the prefix step).
int get_legacy_prefixes(insn* insn)
{
    insn_field* prefixes = &insn->prefixes;
    int nb = 0;
    insn_byte_t last = 0;

    if (!have(insn, 1))
        return INSN_ERR_NODATA;
    insn_byte_t b = peek(insn, 0);
    insn_attr_t attr = inat_get_opcode_attribute(b);
    while (inat_is_legacy_prefix(attr)) {
        bool repeat = false;
        // Looks for b among the distinct prefixes stored so far. A repeat must not toggle a size
        // again: 66 66 still means 2-byte operands, whereas a second toggle would bring back 4.
        for (int i = 0; i < nb; i++) {
            if (prefixes->bytes[i] == b)
                repeat = true;
        }
        if (!repeat) {
            // A fifth distinct prefix is left for the opcode step.
            if (nb == 4)
                break;
            // Toggling with XOR works from either default: an address size of 8 ^ 12 gives 4 in
            // 64-bit code, and 4 ^ 6 gives 2 in 32-bit code.
            prefixes->bytes[nb++] = b;
            if (inat_is_address_size_prefix(attr))
                insn->addr_bytes ^= insn->x86_64 ? 12 : 6;  // 8 <-> 4, 4 <-> 2
            else if (inat_is_operand_size_prefix(attr))
                insn->opnd_bytes ^= 6;  // 4 <-> 2
        }
        // Repeats are consumed and counted too, and they become the last prefix, which decides the
        // variant table.
        prefixes->nbytes++;
        insn->next_byte++;
        last = b;
        // A prefix cannot end an instruction, so running out of bytes here is an error.
        if (!have(insn, 1))
            return INSN_ERR_NODATA;
        b = peek(insn, 0);
        attr = inat_get_opcode_attribute(b);
    }

    // bytes[3] takes the last prefix; the slot that held it gets the old
    // bytes[3], so no distinct prefix is lost from bytes[0..3].
    if (last && last != prefixes->bytes[3]) {
        // An occupied bytes[3] means four distinct prefixes were stored. For 66 f3 2e 3e 66 the
        // array holds 66 f3 2e 3e and last is 66, so the result is 3e f3 2e 66. With fewer than
        // four, bytes[3] was 0 and the last prefix simply appears twice, in its own slot and in
        // bytes[3].
        if (prefixes->bytes[3]) {
            for (int i = 0; i < nb; i++) {
                if (prefixes->bytes[i] == last)
                    prefixes->bytes[i] = prefixes->bytes[3];
            }
        }
        prefixes->bytes[3] = last;
    }
    return 0;
}

// REX (64-bit code) and VEX/EVEX (steps 4 and 5).
int get_rex_vex(insn* insn)
{
    // In 32-bit code 0x40-0x4f are the one-byte INC and DEC instructions, so they must be left for
    // the opcode step.
    if (insn->x86_64) {
        if (!have(insn, 1))
            return INSN_ERR_NODATA;
        const insn_byte_t b = peek(insn, 0);
        if (inat_is_rex_prefix(inat_get_opcode_attribute(b))) {
            insn->rex_prefix.value = b;
            insn->rex_prefix.nbytes = 1;
            insn->next_byte++;
            // Runs after the legacy prefixes, so REX.W overrides the 2-byte operand size that a
            // 0x66 set.
            if (b & 0x08)  // REX.W
                insn->opnd_bytes = 8;
        }
    }
    // Set even when there is no REX, and in 32-bit code: got says the question is settled, not
    // that the prefix exists.
    insn->rex_prefix.got = 1;

    if (!have(insn, 1))
        return INSN_ERR_NODATA;
    const insn_byte_t lead = peek(insn, 0);
    const insn_attr_t attr = inat_get_opcode_attribute(lead);
    if (!inat_is_vex_prefix(attr))
        return 0;
    // The second byte is needed even in 32-bit code, where it decides between a VEX/EVEX prefix
    // and an ordinary opcode.
    if (!have(insn, 2))
        return INSN_ERR_NODATA;
    const insn_byte_t b1 = peek(insn, 1);
    // Outside 64-bit code 0x62, 0xc4 and 0xc5 are BOUND, LES and LDS unless
    // the next byte could not be their ModRM with a memory operand.
    if (!insn->x86_64 && (b1 & 0xc0) != 0xc0)
        return 0;

    insn_field* vex = &insn->vex_prefix;
    // Storing the non-zero lead byte is what makes insn_is_avx() true from here on, so it must
    // come after the 32-bit check above.
    vex->bytes[0] = lead;
    vex->bytes[1] = b1;
    if (inat_is_evex_prefix(attr)) {
        if (!have(insn, 4))
            return INSN_ERR_NODATA;
        vex->bytes[2] = peek(insn, 2);
        vex->bytes[3] = peek(insn, 3);
        // The size also identifies the form: insn_is_evex() tests for 4, and the map and pp
        // accessors choose their byte by it.
        vex->nbytes = 4;
        insn->next_byte += 4;
        if (insn->x86_64 && (vex->bytes[2] & 0x80))  // EVEX.W
            insn->opnd_bytes = 8;
    } else if (inat_is_vex3_prefix(attr)) {
        if (!have(insn, 3))
            return INSN_ERR_NODATA;
        vex->bytes[2] = peek(insn, 2);
        vex->nbytes = 3;
        insn->next_byte += 3;
        if (insn->x86_64 && (vex->bytes[2] & 0x80))  // VEX.W
            insn->opnd_bytes = 8;
    } else {
        // Two-byte VEX: R.vvvv.L.pp laid out as a three-byte VEX's third
        // byte with W = 0.
        vex->bytes[2] = b1 & 0x7f;
        // Stays 2 although three bytes are filled, since it counts instruction bytes and tells the
        // accessors to take pp from bytes[1] and to assume map 1. For c5 f8, bytes[2] becomes
        // 0x78.
        vex->nbytes = 2;
        insn->next_byte += 2;
    }
    return 0;
}

}  // namespace

void insn_init(insn* insn, const void* kaddr, int buf_len, int x86_64)
{
    // The steps rely on a zeroed record: each got flag and the length must start at 0, or a step
    // would take itself for done and return without reading.
    boot_memset(insn, 0, sizeof(*insn));
    if (buf_len > MAX_INSN_SIZE)
        buf_len = MAX_INSN_SIZE;
    const insn_byte_t* start = static_cast<const insn_byte_t*>(kaddr);
    insn->kaddr = start;
    insn->next_byte = start;
    // A negative length makes every read fail; the end stays at the start
    // instead of before it, where no pointer may point.
    insn->end_kaddr = buf_len > 0 ? start + buf_len : start;
    // Reduced to 0 or 1 so that any non-zero argument selects 64-bit code.
    insn->x86_64 = x86_64 ? 1 : 0;
    insn->opnd_bytes = 4;
    insn->addr_bytes = insn->x86_64 ? 8 : 4;
}

int insn_last_prefix_id(const insn* insn)
{
    // With VEX or EVEX the pp bits stand in for the mandatory prefix, so legacy prefixes are not
    // consulted.
    if (insn_is_avx(insn))
        return insn_vex_p_bits(insn);
    // Only the very last prefix byte counts: after 66 f3 the id is 2, from 0xf3.
    if (insn->prefixes.bytes[3])
        return inat_get_last_prefix_id(insn->prefixes.bytes[3]);
    return 0;
}

int insn_get_prefixes(insn* insn)
{
    if (insn->prefixes.got)
        return 0;

    // Must come before the prefix scan. The marker starts with UD2, so without this skip the
    // decode would end there instead of reaching the instruction behind it.
    if (has_marker(insn, emulate_markers[0]) || has_marker(insn, emulate_markers[1])) {
        insn->emulate_prefix_size = INSN_EMULATE_PREFIX_SIZE;
        insn->next_byte += INSN_EMULATE_PREFIX_SIZE;
    }
    int ret = get_legacy_prefixes(insn);
    if (ret)
        return ret;
    ret = get_rex_vex(insn);
    if (ret)
        return ret;
    // Both flags are set only after the two helpers have succeeded, so a failed step is never
    // reported as got.
    insn->vex_prefix.got = 1;
    insn->prefixes.got = 1;
    return 0;
}

int insn_get_opcode(insn* insn)
{
    insn_field* opcode = &insn->opcode;
    if (opcode->got)
        return 0;
    if (!insn->prefixes.got) {
        const int ret = insn_get_prefixes(insn);
        if (ret)
            return ret;
    }

    if (!have(insn, 1))
        return INSN_ERR_NODATA;
    insn_byte_t op = peek(insn, 0);
    insn->next_byte++;
    opcode->bytes[0] = op;
    opcode->nbytes = 1;

    if (insn_is_avx(insn)) {
        // One opcode byte: the map comes from the prefix.
        insn->attr = inat_get_avx_attribute(op, insn_vex_m_bits(insn), insn_vex_p_bits(insn));
        // A group opcode passes without the VEX flag, because the flag may sit on the group
        // member; insn_get_modrm checks it once the ModRM byte has picked that member.
        if ((inat_must_evex(insn->attr) && !insn_is_evex(insn))
            || (!inat_accept_vex(insn->attr) && !inat_group_id(insn->attr))) {
            insn->attr = 0;
            return INSN_ERR_INVALID;
        }
    } else {
        insn->attr = inat_get_opcode_attribute(op);
        // Each escape leads to the next map until a word without an escape id is found. For 0f 38
        // xx, 0x0f has escape id 1, 0x38 looked up in map 0f has id 2, and xx is then looked up in
        // map 0f38, leaving three opcode bytes.
        while (inat_escape_id(insn->attr)) {
            if (!have(insn, 1))
                return INSN_ERR_NODATA;
            op = peek(insn, 0);
            insn->next_byte++;
            opcode->bytes[opcode->nbytes++] = op;
            insn->attr = inat_get_escape_attribute(op, insn_last_prefix_id(insn), insn->attr);
        }
        // Reached only without a VEX or EVEX prefix, so an instruction that exists only in those
        // encodings is invalid here.
        if (inat_must_vex(insn->attr)) {
            insn->attr = 0;
            return INSN_ERR_INVALID;
        }
    }
    opcode->got = 1;
    return 0;
}

int insn_get_modrm(insn* insn)
{
    insn_field* modrm = &insn->modrm;
    if (modrm->got)
        return 0;
    if (!insn->opcode.got) {
        const int ret = insn_get_opcode(insn);
        if (ret)
            return ret;
    }

    if (inat_has_modrm(insn->attr)) {
        if (!have(insn, 1))
            return INSN_ERR_NODATA;
        const insn_byte_t b = peek(insn, 0);
        insn->next_byte++;
        modrm->value = b;
        modrm->nbytes = 1;
        // The reg bits of ModRM pick the group member: 0xd8 has reg 3. The lookup keeps the
        // opcode's own flags and adds the member's, so attr may gain an immediate or the forced
        // 64-bit size here; the later steps must therefore run after this one.
        if (inat_group_id(insn->attr)) {
            insn->attr = inat_get_group_attribute(b, insn_last_prefix_id(insn), insn->attr);
            if (insn_is_avx(insn) && !inat_accept_vex(insn->attr)) {
                insn->attr = 0;
                return INSN_ERR_INVALID;
            }
        }
    }
    // Also for instructions without ModRM (PUSH, near CALL), and over 0x66.
    if (insn->x86_64 && inat_has_force64(insn->attr))
        insn->opnd_bytes = 8;
    modrm->got = 1;
    return 0;
}

int insn_get_sib(insn* insn)
{
    if (insn->sib.got)
        return 0;
    if (!insn->modrm.got) {
        const int ret = insn_get_modrm(insn);
        if (ret)
            return ret;
    }
    // 16-bit addressing has no SIB byte; there rm 4 is an ordinary register form.
    if (insn->modrm.nbytes && insn->addr_bytes != 2) {
        const insn_byte_t modrm = insn->modrm.bytes[0];
        // A SIB byte follows when the operand is in memory and rm is 4. ModRM 0x44 (mod 1, rm 4)
        // has one, 0xc4 (mod 3) names a register and has none.
        if ((modrm >> 6) != 3 && (modrm & 7) == 4) {
            if (!have(insn, 1))
                return INSN_ERR_NODATA;
            insn->sib.value = peek(insn, 0);
            insn->sib.nbytes = 1;
            insn->next_byte++;
        }
    }
    insn->sib.got = 1;
    return 0;
}

int insn_get_displacement(insn* insn)
{
    if (insn->displacement.got)
        return 0;
    if (!insn->sib.got) {
        const int ret = insn_get_sib(insn);
        if (ret)
            return ret;
    }
    if (insn->modrm.nbytes) {
        const insn_byte_t modrm = insn->modrm.bytes[0];
        const int mod = modrm >> 6;
        const int rm = modrm & 7;
        // Without a SIB byte the base reads as 0, so it cannot match the base 5 test below.
        const int base = insn->sib.nbytes ? (insn->sib.bytes[0] & 7) : 0;
        int n = 0;
        // The size follows from mod, with exceptions at mod 0, where one encoding means a bare
        // displacement instead of a base register: rm 6 with 16-bit addresses, otherwise rm 5 or
        // SIB base 5. ModRM 0x04 with SIB 0x25 thus takes 4 bytes, while ModRM 0x44 takes 1.
        if (mod == 3)
            n = 0;
        else if (mod == 1)
            n = 1;
        else if (insn->addr_bytes == 2)
            n = (mod == 2 || (mod == 0 && rm == 6)) ? 2 : 0;
        else
            n = (mod == 2 || (mod == 0 && rm == 5) || (mod == 0 && base == 5)) ? 4 : 0;
        if (n && !take_field(insn, &insn->displacement, n))
            return INSN_ERR_NODATA;
    }
    insn->displacement.got = 1;
    return 0;
}

namespace {

// The memory offset of MOV AL/rAX <-> moffs: as wide as the address.
int get_moffset(insn* insn)
{
    switch (insn->addr_bytes) {
    case 2:
        if (!take_field(insn, &insn->moffset1, 2))
            return INSN_ERR_NODATA;
        break;
    case 4:
        if (!take_field(insn, &insn->moffset1, 4))
            return INSN_ERR_NODATA;
        break;
    case 8:
        // Split into two 4-byte halves, low half first, because a field holds only 32 bits.
        if (!take_field(insn, &insn->moffset1, 4) || !take_field(insn, &insn->moffset2, 4))
            return INSN_ERR_NODATA;
        break;
    default:
        return INSN_ERR_NODATA;
    }
    // moffset1 shares its storage with immediate, so its got flag is set by insn_get_immediate.
    insn->moffset2.got = 1;
    return 0;
}

// Reads the immediate by the size code in attr. It depends on the final opnd_bytes, which
// prefixes, REX.W, VEX/EVEX.W and the forced 64-bit flag may each have changed in earlier steps.
int get_immediates(insn* insn)
{
    switch (inat_immediate_size(insn->attr)) {
    case INAT_IMM_BYTE:
        if (!take_field(insn, &insn->immediate, 1))
            return INSN_ERR_NODATA;
        break;
    case INAT_IMM_WORD:
        if (!take_field(insn, &insn->immediate, 2))
            return INSN_ERR_NODATA;
        break;
    case INAT_IMM_DWORD:
        if (!take_field(insn, &insn->immediate, 4))
            return INSN_ERR_NODATA;
        break;
    case INAT_IMM_QWORD:
        if (!take_field(insn, &insn->immediate1, 4) || !take_field(insn, &insn->immediate2, 4))
            return INSN_ERR_NODATA;
        break;
    case INAT_IMM_PTR:  // offset, then the selector
        if (insn->opnd_bytes == 2) {
            if (!take_field(insn, &insn->immediate1, 2))
                return INSN_ERR_NODATA;
        } else if (insn->opnd_bytes == 4) {
            if (!take_field(insn, &insn->immediate1, 4))
                return INSN_ERR_NODATA;
        } else {
            // No far pointer with an 8-byte offset exists as an immediate, so this operand size is
            // refused.
            return INSN_ERR_NODATA;
        }
        if (!take_field_unsigned16(insn, &insn->immediate2))
            return INSN_ERR_NODATA;
        insn->immediate2.got = 1;
        break;
    case INAT_IMM_VWORD32:
        if (insn->opnd_bytes == 2) {
            if (!take_field(insn, &insn->immediate, 2))
                return INSN_ERR_NODATA;
        } else if (insn->opnd_bytes == 4 || insn->opnd_bytes == 8) {
            // An 8-byte operand size still encodes only 4 bytes here; the value is sign-extended.
            // Only the VWORD code below reads a full 8-byte immediate, as in MOV of a 64-bit
            // constant to a register.
            if (!take_field(insn, &insn->immediate, 4))
                return INSN_ERR_NODATA;
        } else {
            return INSN_ERR_NODATA;
        }
        break;
    case INAT_IMM_VWORD:
        if (insn->opnd_bytes == 2) {
            if (!take_field(insn, &insn->immediate1, 2))
                return INSN_ERR_NODATA;
        } else if (insn->opnd_bytes == 4) {
            if (!take_field(insn, &insn->immediate1, 4))
                return INSN_ERR_NODATA;
        } else if (insn->opnd_bytes == 8) {
            if (!take_field(insn, &insn->immediate1, 4) || !take_field(insn, &insn->immediate2, 4))
                return INSN_ERR_NODATA;
        } else {
            return INSN_ERR_NODATA;
        }
        insn->immediate2.got = 1;
        break;
    // The caller comes here only with a non-zero code, and the three-bit codes 1-7 all have a case
    // above.
    default:
        return INSN_ERR_NODATA;
    }
    // ENTER: a word, then this byte.
    if (inat_has_second_immediate(insn->attr)) {
        if (!take_field(insn, &insn->immediate2, 1))
            return INSN_ERR_NODATA;
        insn->immediate2.got = 1;
    }
    return 0;
}

}  // namespace

int insn_get_immediate(insn* insn)
{
    if (insn->immediate.got)
        return 0;
    if (!insn->displacement.got) {
        const int ret = insn_get_displacement(insn);
        if (ret)
            return ret;
    }
    int ret = 0;
    // A memory offset takes precedence over an immediate, and the two share storage. With neither,
    // nothing is read and the field is marked got with nbytes 0.
    if (inat_has_moffset(insn->attr))
        ret = get_moffset(insn);
    else if (inat_immediate_size(insn->attr))
        ret = get_immediates(insn);
    if (ret)
        return ret;
    insn->immediate.got = 1;
    return 0;
}

int insn_get_length(insn* insn)
{
    // The length serves as its own done flag: a completed decode has consumed at least one opcode
    // byte, so it cannot be 0.
    if (insn->length)
        return 0;
    if (!insn->immediate.got) {
        const int ret = insn_get_immediate(insn);
        if (ret)
            return ret;
    }
    // The cursor now stands just past the last component. The difference is at most 15, so it fits
    // the byte.
    insn->length = static_cast<uint8_t>(insn->next_byte - insn->kaddr);
    return 0;
}

int insn_decode(insn* insn, const void* kaddr, int buf_len, insn_mode m)
{
    // Only INSN_MODE_KERN and INSN_MODE_64 give 64-bit code; every other value falls to 32-bit.
    if (m == INSN_MODE_KERN)
        insn_init(insn, kaddr, buf_len, 1);
    else
        insn_init(insn, kaddr, buf_len, m == INSN_MODE_64);
    // Asking for the length pulls in all earlier steps, each running the one before it.
    const int ret = insn_get_length(insn);
    if (ret)
        return ret;
    if (!insn->opcode.got || !insn->modrm.got || !insn->sib.got || !insn->displacement.got
        || !insn->immediate.got)
        return INSN_ERR_INVALID;
    return 0;
}

int insn_rip_relative(insn* insn)
{
    if (!insn->x86_64)
        return 0;
    // May be called on a record that is only initialised. A failed decode answers 0, the same as
    // an instruction that is not RIP-relative.
    if (!insn->modrm.got && insn_get_modrm(insn))
        return 0;
    // The mask drops the reg bits and keeps mod and rm: 0x0d & 0xc7 is 0x05 and matches, while
    // 0x45 (mod 1) does not. The nbytes test rules out instructions without a ModRM byte.
    return insn->modrm.nbytes && (insn->modrm.bytes[0] & 0xc7) == 0x05;
}
