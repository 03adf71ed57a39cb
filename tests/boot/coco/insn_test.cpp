// The instruction decoder: its edge cases as one table of exact results, the
// step chain against the whole decode, and reads that never pass the end of
// the caller's buffer (each instruction placed against an inaccessible page).
#include "boot/coco/insn.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Feeds byte sequences to the x86 decoder and compares return code, length and chosen record
// fields with exact expectations. decode_cases() builds the shared table; one test decodes each
// row whole, another replays it step by step, and a third takes the rows that succeed and decodes
// them again at the edge of readable memory. A new row is therefore picked up by all three and has
// to hold in each. RipRelative has its own small table because it queries a record that has only
// been initialised. The fixture fills the lookup directories before any test runs, and nothing
// else is shared between tests.
class InsnTest : public ::testing::Test {
protected:
    // Googletest runs this once before the first test of the suite, not before each test.
    static void SetUpTestSuite() { inat_fill_directories(); }
};

using bytes = std::vector<uint8_t>;

// The first argument is taken by value, so it serves as the result buffer and the caller's vector
// stays unchanged.
bytes cat(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Parentheses select the count-and-value constructor; braces would be read as a list of two bytes.
bytes repeat(uint8_t b, size_t n)
{
    return bytes(n, b);
}

// Rows are brace-initialised by position, so the order of the fields matters. A new field belongs
// at the end with a default, as buf_len is, or every row has to change.
struct decode_case {
    const char* name;
    bytes code;
    insn_mode mode;
    int ret;
    int length;                          // expected insn.length (0 on failure)
    // May be nullptr when return code and length say enough. It also runs for rows that expect a
    // failure, where it checks how far the record was filled before decoding stopped.
    std::function<void(const insn&)> more; // further exact fields
    // The marker has to be a value no row passes as a real length. Both 0 and -2 are real lengths
    // here, so neither could mean "not given".
    int buf_len = -100;                  // -100: the size of code
};

// Both checks are EXPECT, so a wrong size does not hide a wrong value. A failure is reported at
// the lines in this helper, which is why the field's label is passed in.
void expect_field(const insn_field& f, int nbytes, insn_value_t value, const char* what)
{
    EXPECT_EQ(f.nbytes, nbytes) << what;
    EXPECT_EQ(f.value, value) << what;
}

// Returns a fresh table on each call, so no test can change the rows another one sees.
std::vector<decode_case> decode_cases()
{
    // Each marker is the two-byte ud2 opcode followed by three letters, five bytes in all. Without
    // the letters the same start decodes as a plain ud2.
    const bytes xen = {0x0f, 0x0b, 'x', 'e', 'n'};
    const bytes zeb = {0x0f, 0x0b, 'z', 'e', 'b'};
    return {
        // -- buffer limits ----------------------------------------------------------
        {"len20_is_15_fits", cat(repeat(0x2e, 14), {0x90, 0, 0, 0, 0, 0}), INSN_MODE_64, 0, 15,
         [](const insn& i) {
             // Fourteen prefixes and a one-byte opcode make 15 bytes, the longest legal x86
             // instruction. The buffer offers 20, so the end pointer has to be clamped to 15; the
             // next row needs a 16th byte and fails although the buffer holds it.
             EXPECT_EQ(i.end_kaddr - i.kaddr, 15);
             EXPECT_EQ(i.prefixes.nbytes, 14);
         }},
        {"len20_needs_16th_byte", cat(repeat(0x2e, 14), {0x05, 1, 2, 3, 4, 5}), INSN_MODE_64,
         INSN_ERR_NODATA, 0, [](const insn& i) { EXPECT_EQ(i.end_kaddr - i.kaddr, 15); }},
        {"negative_length", {0x90}, INSN_MODE_64, INSN_ERR_NODATA, 0,
         [](const insn& i) {
             // A length of -2 has to act as an empty buffer. Were it simply added to the start,
             // the end would lie before the first byte.
             EXPECT_EQ(i.end_kaddr, i.kaddr);
             EXPECT_EQ(i.next_byte, i.kaddr);
         },
         -2},
        {"zero_length", {0x90}, INSN_MODE_64, INSN_ERR_NODATA, 0, nullptr, 0},
        {"prefixes_fill_buffer", {0x66, 0x66, 0x67}, INSN_MODE_32, INSN_ERR_NODATA, 0,
         [](const insn& i) {
             // Prefix bytes are counted as they are consumed, but the field is marked complete
             // only once the byte that ends the run has been seen. Here the data ends first.
             EXPECT_EQ(i.prefixes.nbytes, 3);
             EXPECT_FALSE(i.prefixes.got);
         }},
        {"opcode_missing_after_rex", {0x48}, INSN_MODE_64, INSN_ERR_NODATA, 0, nullptr},
        {"modrm_missing", {0x89}, INSN_MODE_64, INSN_ERR_NODATA, 0,
         [](const insn& i) {
             // Steps finished before the data ran out keep their results, so a caller can tell
             // where decoding stopped.
             EXPECT_TRUE(i.opcode.got);
             EXPECT_FALSE(i.modrm.got);
         }},
        {"sib_missing", {0x8b, 0x04}, INSN_MODE_64, INSN_ERR_NODATA, 0, nullptr},
        {"disp_missing", {0x8b, 0x80, 1, 2, 3}, INSN_MODE_64, INSN_ERR_NODATA, 0, nullptr},
        {"imm_missing", {0x68, 1, 2, 3}, INSN_MODE_64, INSN_ERR_NODATA, 0,
         [](const insn& i) { EXPECT_TRUE(i.displacement.got); }},
        // -- legacy prefixes --------------------------------------------------------
        {"66_66_89_c0", {0x66, 0x66, 0x89, 0xc0}, INSN_MODE_32, 0, 4,
         [](const insn& i) {
             // A repeated prefix takes one slot but is counted twice in nbytes. Slot 3 holds a
             // copy of the last prefix, whatever slot it was first stored in.
             EXPECT_EQ(i.prefixes.bytes[0], 0x66);
             EXPECT_EQ(i.prefixes.bytes[3], 0x66);
             EXPECT_EQ(i.prefixes.nbytes, 2);
             EXPECT_EQ(i.opnd_bytes, 2);
         }},
        {"f3_66_last_prefix", {0xf3, 0x66, 0x0f, 0x10, 0xc0}, INSN_MODE_64, 0, 5,
         [](const insn& i) {
             EXPECT_EQ(i.prefixes.bytes[0], 0xf3);
             EXPECT_EQ(i.prefixes.bytes[1], 0x66);
             EXPECT_EQ(i.prefixes.bytes[3], 0x66);
             // The last prefix picks the variant of the 0f 10 opcode: 0x66 gives id 1 here, and
             // 0xf3 gives id 2 in the next row.
             EXPECT_EQ(insn_last_prefix_id(&i), 1);
             EXPECT_EQ(i.attr, 0x084000u);
         }},
        {"66_f3_last_prefix", {0x66, 0xf3, 0x0f, 0x10, 0xc0}, INSN_MODE_64, 0, 5,
         [](const insn& i) {
             EXPECT_EQ(i.prefixes.bytes[3], 0xf3);
             EXPECT_EQ(insn_last_prefix_id(&i), 2);
             // The earlier 0x66 still sets the operand size to 2, although 0xf3 came last and
             // decides the variant.
             EXPECT_EQ(i.opnd_bytes, 2);
         }},
        {"four_distinct_last_swapped", {0x26, 0x2e, 0x36, 0x3e, 0x2e, 0x90}, INSN_MODE_32, 0, 6,
         [](const insn& i) {
             // 0x2e came last: it takes bytes[3], its old slot the old bytes[3].
             const uint8_t expected[4] = {0x26, 0x3e, 0x36, 0x2e};
             EXPECT_EQ(std::memcmp(i.prefixes.bytes, expected, 4), 0);
             // Repeats count too, so nbytes can exceed the four slots and must not be used as an
             // index limit for bytes.
             EXPECT_EQ(i.prefixes.nbytes, 5);
         }},
        {"fifth_distinct_prefix_is_opcode", {0x26, 0x2e, 0x36, 0x3e, 0x64, 0x89, 0xc0},
         INSN_MODE_32, 0, 5,
         [](const insn& i) {
             // With four different prefixes stored, 0x64 is no longer accepted as one and becomes
             // the opcode. The length is 4 + 1 = 5, and the trailing 89 c0 is left unread.
             EXPECT_EQ(i.prefixes.nbytes, 4);
             EXPECT_EQ(i.opcode.bytes[0], 0x64);
             EXPECT_EQ(i.modrm.nbytes, 0);
             EXPECT_EQ(i.immediate.nbytes, 0);
         }},
        {"67_toggles_64bit", {0x67, 0x67, 0x8b, 0x00}, INSN_MODE_64, 0, 4,
         [](const insn& i) { EXPECT_EQ(i.addr_bytes, 4); }},
        // -- REX, operand size ------------------------------------------------------------
        {"48_b8_imm64", cat({0x48, 0xb8}, {1, 2, 3, 4, 5, 6, 7, 8}), INSN_MODE_64, 0, 10,
         [](const insn& i) {
             // REX.W widens the operand to 8 bytes, and the immediate is split into two
             // little-endian halves: 01 02 03 04 becomes 0x04030201. The length is 1 + 1 + 8 = 10.
             EXPECT_EQ(i.rex_prefix.value, 0x48);
             EXPECT_EQ(i.opnd_bytes, 8);
             expect_field(i.immediate1, 4, 0x04030201, "immediate1");
             expect_field(i.immediate2, 4, 0x08070605, "immediate2");
             EXPECT_TRUE(i.immediate2.got);
         }},
        {"rex_then_legacy_prefix_is_opcode", {0x48, 0x66, 0x90}, INSN_MODE_64, 0, 2,
         [](const insn& i) {
             // A REX prefix counts only directly before the opcode, so the byte after it is taken
             // as the opcode even if it looks like a legacy prefix. Decoding ends after 2 bytes
             // and 0x90 is left over.
             EXPECT_EQ(i.rex_prefix.nbytes, 1);
             EXPECT_EQ(i.opcode.bytes[0], 0x66);
         }},
        {"second_rex_is_opcode", {0x40, 0x48, 0x90}, INSN_MODE_64, 0, 2,
         [](const insn& i) { EXPECT_EQ(i.opcode.bytes[0], 0x48); }},
        {"32bit_40_is_inc", {0x40}, INSN_MODE_32, 0, 1,
         [](const insn& i) {
             // Outside 64-bit mode 0x40 is the one-byte inc. The REX field is still marked
             // complete with zero bytes, so got means "decided", not "present".
             EXPECT_EQ(i.rex_prefix.nbytes, 0);
             EXPECT_TRUE(i.rex_prefix.got);
         }},
        {"push_50_force64", {0x50}, INSN_MODE_64, 0, 1,
         [](const insn& i) {
             // The operand is 8 bytes without any REX.W, because push defaults to 64 bits in this
             // mode.
             EXPECT_EQ(i.modrm.nbytes, 0);
             EXPECT_EQ(i.opnd_bytes, 8);
         }},
        {"66_push_imm_force64_wins", {0x66, 0x68, 1, 2, 3, 4}, INSN_MODE_64, 0, 6,
         [](const insn& i) {
             // The 0x66 prefix does not shrink the operand, so the immediate keeps four bytes and
             // the length is 1 + 1 + 4 = 6. In 32-bit mode the same prefix does shrink a call's
             // offset to two bytes, as a row below shows.
             EXPECT_EQ(i.opnd_bytes, 8);
             expect_field(i.immediate, 4, 0x04030201, "immediate");
         }},
        {"66_call_rel_force64_wins", {0x66, 0xe8, 1, 2, 3, 4}, INSN_MODE_64, 0, 6, nullptr},
        {"32bit_66_call_rel16", {0x66, 0xe8, 0xfe, 0xff}, INSN_MODE_32, 0, 4,
         [](const insn& i) { expect_field(i.immediate, 2, -2, "immediate"); }},
        // -- memory offsets, immediates ---------------------------------------------------
        {"a1_moffset64", cat({0xa1}, {1, 2, 3, 4, 5, 6, 7, 8}), INSN_MODE_64, 0, 9,
         [](const insn& i) {
             // The size of a memory offset follows the address size, not the operand size. With
             // 8-byte addresses it is stored in two halves, like a 64-bit immediate.
             expect_field(i.moffset1, 4, 0x04030201, "moffset1");
             expect_field(i.moffset2, 4, 0x08070605, "moffset2");
             EXPECT_TRUE(i.moffset2.got);
         }},
        {"67_a1_moffset32", {0x67, 0xa1, 1, 2, 3, 4}, INSN_MODE_64, 0, 6,
         [](const insn& i) {
             // The prefix cuts the address size from 8 to 4, so the second half stays empty and
             // the instruction is 1 + 1 + 4 = 6 bytes long.
             EXPECT_EQ(i.addr_bytes, 4);
             expect_field(i.moffset1, 4, 0x04030201, "moffset1");
             EXPECT_EQ(i.moffset2.nbytes, 0);
         }},
        {"32bit_67_a1_moffset16", {0x67, 0xa1, 0x00, 0x80}, INSN_MODE_32, 0, 4,
         [](const insn& i) { expect_field(i.moffset1, 2, -0x8000, "moffset1"); }},
        {"enter", {0xc8, 0x10, 0x00, 0x01}, INSN_MODE_64, 0, 4,
         [](const insn& i) {
             // This opcode carries two separate operands, a 16-bit one and then an 8-bit one. The
             // second goes to immediate2 and is not the upper half of the first.
             expect_field(i.immediate, 2, 0x10, "immediate");
             expect_field(i.immediate2, 1, 1, "immediate2");
         }},
        {"far_call_ptr16_32", {0x9a, 1, 2, 3, 4, 0xfe, 0xff}, INSN_MODE_32, 0, 7,
         [](const insn& i) {
             expect_field(i.immediate1, 4, 0x04030201, "offset");
             // The selector is zero-extended: fe ff reads as 0xfffe here, while the same bytes as
             // an offset in the next row read as -2.
             expect_field(i.immediate2, 2, 0xfffe, "selector (zero-extended)");
         }},
        {"far_call_ptr16_16", {0x66, 0x9a, 0xfe, 0xff, 0x08, 0x00}, INSN_MODE_32, 0, 6,
         [](const insn& i) {
             // The 0x66 prefix shrinks the offset to two bytes while the selector stays at two, so
             // the length is 1 + 1 + 2 + 2 = 6.
             expect_field(i.immediate1, 2, -2, "offset");
             expect_field(i.immediate2, 2, 8, "selector");
         }},
        {"far_call_with_rex_w_fails", {0x48, 0x9a, 1, 2, 3, 4, 5, 6}, INSN_MODE_64,
         INSN_ERR_NODATA, 0, nullptr},
        {"mov_imm16", {0x66, 0xb8, 0x34, 0x12}, INSN_MODE_64, 0, 4,
         [](const insn& i) {
             expect_field(i.immediate1, 2, 0x1234, "immediate1");
             // A two-byte operand needs no second half, yet immediate2 has to be marked complete.
             EXPECT_TRUE(i.immediate2.got);
         }},
        // -- ModRM, SIB, displacement -----------------------------------------------------
        {"rip_relative", {0x8b, 0x05, 0x78, 0x56, 0x34, 0x12}, INSN_MODE_64, 0, 6,
         [](const insn& i) { expect_field(i.displacement, 4, 0x12345678, "displacement"); }},
        {"sib_base5_disp32", {0x8b, 0x04, 0x25, 0xf0, 0xff, 0xff, 0xff}, INSN_MODE_64, 0, 7,
         [](const insn& i) {
             // ModRM 0x04 has mod 0 and rm 4, which calls for a SIB byte. SIB 0x25 has base 5,
             // which under mod 0 means a 32-bit displacement instead of a base register.
             EXPECT_EQ(i.sib.nbytes, 1);
             expect_field(i.displacement, 4, -16, "displacement");
         }},
        {"disp8_sign_extended", {0x8b, 0x44, 0x24, 0x80}, INSN_MODE_64, 0, 4,
         [](const insn& i) { expect_field(i.displacement, 1, -128, "displacement"); }},
        {"32bit_addr16_disp16", {0x67, 0x8b, 0x06, 0x34, 0x12}, INSN_MODE_32, 0, 5,
         [](const insn& i) {
             // In 32-bit mode 0x67 selects 16-bit addressing, which has no SIB byte. ModRM 0x06,
             // with mod 0 and rm 6, then means a bare 16-bit displacement.
             EXPECT_EQ(i.addr_bytes, 2);
             EXPECT_EQ(i.sib.nbytes, 0);
             expect_field(i.displacement, 2, 0x1234, "displacement");
         }},
        {"32bit_addr16_rm4_no_sib", {0x67, 0x8b, 0x04}, INSN_MODE_32, 0, 3, nullptr},
        {"32bit_addr16_mod2", {0x67, 0x8b, 0x84, 0x00, 0x80}, INSN_MODE_32, 0, 5,
         [](const insn& i) { expect_field(i.displacement, 2, -0x8000, "displacement"); }},
        {"mod3_no_sib_no_disp", {0x89, 0xe4}, INSN_MODE_64, 0, 2,
         [](const insn& i) { EXPECT_EQ(i.sib.nbytes, 0); }},
        // -- VEX, EVEX --------------------------------------------------------------------
        {"32bit_c4_is_les", {0xc4, 0x00}, INSN_MODE_32, 0, 2,
         [](const insn& i) {
             // Outside 64-bit mode 0xc4 starts a VEX prefix only if the top two bits of the next
             // byte are set. 0x00 has neither, so this is the old les with a ModRM byte.
             EXPECT_EQ(i.vex_prefix.nbytes, 0);
             EXPECT_EQ(i.opcode.bytes[0], 0xc4);
             EXPECT_EQ(i.modrm.value, 0);
         }},
        {"32bit_62_is_bound", {0x62, 0x05, 1, 2, 3, 4}, INSN_MODE_32, 0, 6, nullptr},
        {"64bit_c4_always_vex", {0xc4, 0x00, 0x78, 0x10, 0xc0}, INSN_MODE_64, INSN_ERR_INVALID, 0,
         [](const insn& i) {
             // In 64-bit mode 0xc4 needs no such test of the next byte. The prefix is read in
             // full, but its map bits are 0, which names no opcode map, so the attributes stay 0
             // and the decode is invalid.
             EXPECT_EQ(i.vex_prefix.nbytes, 3);
             EXPECT_EQ(i.attr, 0u);
         }},
        {"vzeroupper", {0xc5, 0xf8, 0x77}, INSN_MODE_64, 0, 3,
         [](const insn& i) {
             EXPECT_EQ(i.vex_prefix.nbytes, 2);
             // The two-byte form is also stored in the layout of the three-byte one: 0xf8 without
             // its top bit is 0x78, placed in slot 2. nbytes still says 2, the bytes really
             // consumed.
             EXPECT_EQ(i.vex_prefix.bytes[2], 0x78);
             EXPECT_EQ(insn_vex_m_bits(&i), 1);
             EXPECT_EQ(insn_vex_p_bits(&i), 0);
         }},
        {"32bit_vex2", {0xc5, 0xf8, 0x77}, INSN_MODE_32, 0, 3, nullptr},
        {"vex3_w_sets_opnd8", {0xc4, 0xe2, 0xf9, 0x90, 0x04, 0x8d, 0, 0, 0, 0}, INSN_MODE_64, 0, 10,
         [](const insn& i) {
             // The top bit of 0xf9 is VEX.W, which sets the operand size to 8. SIB 0x8d has base 5
             // under mod 0, so four displacement bytes follow and the length is 3 + 1 + 1 + 1 + 4
             // = 10.
             EXPECT_EQ(i.opnd_bytes, 8);
             EXPECT_EQ(i.sib.nbytes, 1);
         }},
        {"vex3_map4", {0xc4, 0xe4, 0x78, 0x10, 0xc0}, INSN_MODE_64, INSN_ERR_INVALID, 0,
         [](const insn& i) { EXPECT_EQ(i.attr, 0u); }},
        {"vex3_map7", {0xc4, 0xe7, 0x78, 0x10, 0xc0}, INSN_MODE_64, INSN_ERR_INVALID, 0,
         [](const insn& i) { EXPECT_EQ(i.attr, 0u); }},
        {"evex_only_under_vex", {0xc4, 0xe2, 0x79, 0x1f, 0xc0}, INSN_MODE_64, INSN_ERR_INVALID, 0,
         [](const insn& i) { EXPECT_EQ(i.attr, 0u); }},
        {"vex_only_without_vex", {0x0f, 0x38, 0xf2, 0xc0}, INSN_MODE_64, INSN_ERR_INVALID, 0,
         [](const insn& i) { EXPECT_EQ(i.attr, 0u); }},
        {"evex_only_without_evex", {0x66, 0x0f, 0x78, 0xc0}, INSN_MODE_64, INSN_ERR_INVALID, 0,
         nullptr},
        {"vex_on_legacy_only", {0xc5, 0xf8, 0x05}, INSN_MODE_64, INSN_ERR_INVALID, 0, nullptr},
        {"vex_group_member_not_vex", {0xc5, 0xf9, 0x71, 0xc8, 0x01}, INSN_MODE_64, INSN_ERR_INVALID,
         0, [](const insn& i) { EXPECT_EQ(i.attr, 0u); }},
        {"vex_group_member", {0xc5, 0xf1, 0x71, 0xd0, 0x01}, INSN_MODE_64, 0, 5,
         [](const insn& i) { expect_field(i.immediate, 1, 1, "immediate"); }},
        {"evex_fp16_map5", {0x62, 0xf5, 0x7c, 0x48, 0x58, 0xc0}, INSN_MODE_64, 0, 6,
         [](const insn& i) {
             EXPECT_EQ(i.vex_prefix.nbytes, 4);
             // The map number is in the low three bits of the second prefix byte: 0xf5 & 7 = 5.
             EXPECT_EQ(insn_vex_m_bits(&i), 5);
         }},
        {"evex_w_sets_opnd8", {0x62, 0xf1, 0xfd, 0x48, 0x6f, 0x00}, INSN_MODE_64, 0, 6,
         [](const insn& i) { EXPECT_EQ(i.opnd_bytes, 8); }},
        {"32bit_evex_w_keeps_opnd4", {0x62, 0xf1, 0xfd, 0x48, 0x6f, 0x00}, INSN_MODE_32, 0, 6,
         [](const insn& i) { EXPECT_EQ(i.opnd_bytes, 4); }},
        {"evex_truncated", {0x62, 0xf1, 0x7c}, INSN_MODE_64, INSN_ERR_NODATA, 0, nullptr},
        {"c5_alone", {0xc5}, INSN_MODE_32, INSN_ERR_NODATA, 0, nullptr},
        // -- forced-emulation markers -----------------------------------------------------
        {"xen_marker_cpuid", cat(xen, {0x0f, 0xa2}), INSN_MODE_64, 0, 7,
         [](const insn& i) {
             // The marker counts towards the length, 5 + 2 = 7, but the opcode field starts after
             // it. Code that reads the opcode therefore needs no special case.
             EXPECT_EQ(i.emulate_prefix_size, 5);
             EXPECT_EQ(i.opcode.bytes[0], 0x0f);
             EXPECT_EQ(i.opcode.bytes[1], 0xa2);
         }},
        {"zeb_marker_in", cat(zeb, {0xe4, 0x80}), INSN_MODE_64, 0, 7,
         [](const insn& i) { EXPECT_EQ(i.emulate_prefix_size, 5); }},
        {"partial_marker_is_ud2", {0x0f, 0x0b, 'x', 'e'}, INSN_MODE_64, 0, 2,
         [](const insn& i) { EXPECT_EQ(i.emulate_prefix_size, 0); }},
        {"marker_alone", xen, INSN_MODE_64, INSN_ERR_NODATA, 0, nullptr},
        // -- modes ------------------------------------------------------------------------
        {"mode_3_is_32bit", {0x40}, static_cast<insn_mode>(3), 0, 1,
         [](const insn& i) { EXPECT_EQ(i.x86_64, 0); }},
        {"mode_kern_is_64bit", {0x48, 0x89, 0xc0}, INSN_MODE_KERN, 0, 3,
         [](const insn& i) {
             EXPECT_EQ(i.x86_64, 1);
             EXPECT_EQ(i.addr_bytes, 8);
         }},
        // -- what the #VC handler emulates ---------------------------------------------------
        {"vc_in_al_imm8", {0xe4, 0x80}, INSN_MODE_64, 0, 2,
         [](const insn& i) {
             expect_field(i.immediate, 1, -128, "immediate");
             // The value is sign-extended to -128, but a port number is unsigned. Port 0x80 has to
             // be taken from the raw byte.
             EXPECT_EQ(i.immediate.bytes[0], 0x80);
         }},
        {"vc_out_dx_ax", {0x66, 0xef}, INSN_MODE_64, 0, 2,
         [](const insn& i) { EXPECT_EQ(i.opnd_bytes, 2); }},
        {"vc_rep_insb", {0xf3, 0x6c}, INSN_MODE_64, 0, 2,
         [](const insn& i) { EXPECT_EQ(i.prefixes.bytes[0], 0xf3); }},
        {"vc_cpuid", {0x0f, 0xa2}, INSN_MODE_64, 0, 2, nullptr},
        {"vc_rdtsc", {0x0f, 0x31}, INSN_MODE_64, 0, 2, nullptr},
        {"vc_rdtscp", {0x0f, 0x01, 0xf9}, INSN_MODE_64, 0, 3,
         [](const insn& i) {
             // 0xf9 splits into mod 3, reg 7 and rm 1; reg is the number that picks the group
             // member.
             expect_field(i.modrm, 1, 0xf9, "modrm");
             EXPECT_EQ(i.attr, INAT_MODRM); // group 11 /7, its id cleared
         }},
        {"vc_mov_to_mmio", {0x89, 0x07}, INSN_MODE_64, 0, 2, nullptr},
    };
}

int buffer_length(const decode_case& c)
{
    return c.buf_len == -100 ? static_cast<int>(c.code.size()) : c.buf_len;
}

// Runs the table through insn_decode in one call per row. All checks are EXPECT, so one bad row
// does not keep the later ones from running.
TEST_F(InsnTest, DecodeEdgeCases)
{
    for (const auto& c : decode_cases()) {
        SCOPED_TRACE(c.name);
        insn i;
        // Filling the record with a non-zero pattern exposes any checked field the decoder forgets
        // to set. Rows that fail, for instance, expect a length of 0, which has to be written and
        // cannot be left over from zeroed memory.
        std::memset(&i, 0xa5, sizeof(i));
        const int ret = insn_decode(&i, c.code.data(), buffer_length(c), c.mode);
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(i.length, c.length);
        // A std::function made from nullptr is empty, and calling it would throw.
        if (c.more)
            c.more(i);
    }
}

// Asks the question straight after insn_init, so insn_rip_relative has to decode up to the ModRM
// byte by itself. ModRM 0x05 (mod 0, rm 5) is the relative form; 0x45 has mod 1, and 0x04 reaches
// its displacement through a SIB byte.
TEST_F(InsnTest, RipRelative)
{
    const struct {
        bytes code;
        insn_mode mode;
        int expected;
    } rows[] = {
        {{0x8b, 0x05, 0, 0, 0, 0}, INSN_MODE_64, 1},
        {{0x8b, 0x05, 0, 0, 0, 0}, INSN_MODE_32, 0}, // absolute disp32 outside 64-bit code
        {{0x8b, 0x45, 0}, INSN_MODE_64, 0},
        {{0x8b, 0x04, 0x25, 0, 0, 0, 0}, INSN_MODE_64, 0},
        {{0x90}, INSN_MODE_64, 0},
        {{0x8b}, INSN_MODE_64, 0}, // the ModRM step fails
    };
    for (const auto& r : rows) {
        insn i;
        insn_init(&i, r.code.data(), static_cast<int>(r.code.size()), r.mode == INSN_MODE_64);
        EXPECT_EQ(insn_rip_relative(&i), r.expected);
    }
}

// Every step, called one at a time from the start (and each twice), builds
// the same record as the whole decode; so does starting at any later step.
TEST_F(InsnTest, StepsEqualWholeDecode)
{
    using step = int (*)(insn*);
    // Listed in decoding order. The test relies on each step first running any earlier ones that
    // are not done yet, which is what starting in the middle checks.
    const step steps[] = {insn_get_prefixes, insn_get_opcode, insn_get_modrm, insn_get_sib,
                          insn_get_displacement, insn_get_immediate, insn_get_length};
    for (const auto& c : decode_cases()) {
        SCOPED_TRACE(c.name);
        const int len = buffer_length(c);
        // insn_init takes a flag where insn_decode takes a mode. This has to match how insn_decode
        // maps modes, so any other value, such as the 3 in the table, counts as 32-bit.
        const int x86_64 = c.mode == INSN_MODE_64 || c.mode == INSN_MODE_KERN;
        insn whole;
        const int whole_ret = insn_decode(&whole, c.code.data(), len, c.mode);

        // With first at 4, for example, a fresh record gets the displacement call first, which has
        // to bring in prefixes, opcode, ModRM and SIB. At 6 only the length step is called.
        for (size_t first = 0; first < std::size(steps); first++) {
            insn stepped;
            insn_init(&stepped, c.code.data(), len, x86_64);
            int ret = 0;
            // Stops at the first failing step, whose code then has to equal that of the whole
            // decode.
            for (size_t s = first; s < std::size(steps) && ret == 0; s++) {
                ret = steps[s](&stepped);
                // A completed step returns at once when called again.
                if (ret == 0) {
                    // If a repeated call consumed bytes again, the positions in the record would
                    // shift and the comparison below would fail as well.
                    EXPECT_EQ(steps[s](&stepped), 0) << "step " << s << " twice";
                }
            }
            EXPECT_EQ(ret, whole_ret) << "from step " << first;
            // Compares raw bytes, including padding and fields the instruction does not use, so it
            // depends on both records being initialised in full.
            EXPECT_EQ(std::memcmp(&stepped, &whole, sizeof(insn)), 0) << "from step " << first;
        }
    }
}

// A readable page followed by an inaccessible one: code placed at the end of
// the first page faults on any read past its last byte.
class guard_page {
public:
    // A constructor cannot return an error, so on any failure base_ stays null and ok() reports
    // it.
    guard_page()
    {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return;
        base_ = static_cast<uint8_t*>(p);
        // If protecting the second page fails, the mapping is released here and base_ cleared, so
        // the destructor does not unmap it a second time.
        if (mprotect(base_ + page_, page_, PROT_NONE) != 0) {
            munmap(base_, 2 * page_);
            base_ = nullptr;
        }
    }
    ~guard_page()
    {
        if (base_)
            munmap(base_, 2 * page_);
    }
    // Check this before calling place(), which computes its address from base_.
    bool ok() const { return base_ != nullptr; }
    // Copies the bytes so that the last one sits right before the guard.
    const uint8_t* place(const uint8_t* code, size_t n)
    {
        // n must not exceed one page. With a 4096-byte page and n = 3 the code starts at offset
        // 4093; with n = 0 the result is the first address of the guard itself. Each call may
        // overwrite what the previous one placed.
        uint8_t* at = base_ + page_ - n;
        std::memcpy(at, code, n);
        return at;
    }

private:
    size_t page_ = 0;
    // Owns both pages; null means there is nothing to unmap.
    uint8_t* base_ = nullptr;
};

TEST_F(InsnTest, NeverReadsPastTheBuffer)
{
    guard_page g;
    // ASSERT rather than EXPECT, because placing code without a mapping would write to an invalid
    // address.
    ASSERT_TRUE(g.ok());
    for (const auto& c : decode_cases()) {
        // Rows that fail have a length of 0 and so give no instruction size to place.
        if (c.ret != 0)
            continue;
        SCOPED_TRACE(c.name);
        // Exactly the instruction's bytes: it decodes; one byte fewer: -61.
        const size_t n = static_cast<size_t>(c.length);
        // Copies the decoded length, not the whole row, so spare bytes do not separate the
        // instruction from the guard. The ud2 row with a partial marker leaves just 0f 0b, and
        // looking for a five-byte marker there must not touch the guard.
        const uint8_t* at = g.place(c.code.data(), n);
        insn i;
        EXPECT_EQ(insn_decode(&i, at, static_cast<int>(n), c.mode), 0);
        EXPECT_EQ(i.length, c.length);
        // The last byte missing: out of data, before the guard page.
        at = g.place(c.code.data(), n - 1);
        // For a one-byte instruction such as 0x50 this passes length 0 and a pointer to the guard
        // page, so even the first byte must not be read before the length is checked.
        EXPECT_EQ(insn_decode(&i, at, static_cast<int>(n) - 1, c.mode), INSN_ERR_NODATA);
        // The record is reused from the successful decode, so a 0 here shows that the old length
        // was cleared.
        EXPECT_EQ(i.length, 0);
    }
}

} // namespace
