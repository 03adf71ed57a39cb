// The instruction attribute tables and their lookups: the primary and group
// tables word for word, the extent of every map table (its non-zero words),
// the rules every word keeps, the directories before and after the fill,
// and the lookups' edge cases.
#include "boot/coco/inat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Taken before main, so before any test could have run the fill.
bool all_directories_null()
{
    // Rows are bound by reference so that each stays an array: a copy would decay to a pointer,
    // and the inner loop could not run over it. The function reads every slot and returns at the
    // first one that is set.
    for (auto& row : escape_attr_dir)
        for (auto* t : row)
            if (t)
                return false;
    for (auto& row : avx_attr_dir)
        for (auto* t : row)
            if (t)
                return false;
    for (auto& row : group_attr_dir)
        for (auto* t : row)
            if (t)
                return false;
    // Reached only when no slot of the escape, AVX or group directory holds a table.
    return true;
}
// The answer has to be kept in a variable, because the fixture fills the directories later and
// nothing empties them again. A test that looked for itself would pass or fail by the order in
// which the suites run.
const bool directories_null_at_start = all_directories_null();

class InatTest : public ::testing::Test {
protected:
    // Runs once, before the first test of this fixture. Tests that go through a directory or a
    // lookup must use TEST_F with this class; under a plain TEST the directories could still be
    // null.
    static void SetUpTestSuite() { inat_fill_directories(); }
};

// The one-byte map, word for word.
constexpr insn_attr_t kPrimary[256] = {
    /* 00 */ 0x004000, 0x004000, 0x004000, 0x004000, 0x000800, 0x003000, 0x000000, 0x000000,
    /* 08 */ 0x004000, 0x004000, 0x004000, 0x004000, 0x000800, 0x003000, 0x000000, 0x000010,
    /* 10 */ 0x004000, 0x004000, 0x004000, 0x004000, 0x000800, 0x003000, 0x000000, 0x000000,
    /* 18 */ 0x004000, 0x004000, 0x004000, 0x004000, 0x000800, 0x003000, 0x000000, 0x000000,
    /* 20 */ 0x004000, 0x004000, 0x004000, 0x004000, 0x000800, 0x003000, 0x000007, 0x000000,
    /* 28 */ 0x004000, 0x004000, 0x004000, 0x004000, 0x000800, 0x003000, 0x000005, 0x000000,
    /* 30 */ 0x004000, 0x004000, 0x004000, 0x004000, 0x000800, 0x003000, 0x00000a, 0x000000,
    /* 38 */ 0x004000, 0x004000, 0x004000, 0x004000, 0x000800, 0x003000, 0x000006, 0x000000,
    /* 40 */ 0x00000c, 0x00000c, 0x00000c, 0x00000c, 0x00000c, 0x00000c, 0x00000c, 0x00000c,
    /* 48 */ 0x00000c, 0x00000c, 0x00000c, 0x00000c, 0x00000c, 0x00000c, 0x00000c, 0x00000c,
    /* 50 */ 0x008000, 0x008000, 0x008000, 0x008000, 0x008000, 0x008000, 0x008000, 0x008000,
    /* 58 */ 0x008000, 0x008000, 0x008000, 0x008000, 0x008000, 0x008000, 0x008000, 0x008000,
    /* 60 */ 0x000000, 0x000000, 0x00400f, 0x004000, 0x000008, 0x000009, 0x000001, 0x00000b,
    /* 68 */ 0x00b000, 0x007000, 0x008800, 0x004800, 0x000000, 0x000000, 0x000000, 0x000000,
    /* 70 */ 0x000800, 0x000800, 0x000800, 0x000800, 0x000800, 0x000800, 0x000800, 0x000800,
    /* 78 */ 0x000800, 0x000800, 0x000800, 0x000800, 0x000800, 0x000800, 0x000800, 0x000800,
    /* 80 */ 0x004840, 0x007040, 0x004840, 0x004840, 0x004000, 0x004000, 0x004000, 0x004000,
    /* 88 */ 0x004000, 0x004000, 0x004000, 0x004000, 0x004000, 0x004000, 0x004000, 0x00c080,
    /* 90 */ 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000,
    /* 98 */ 0x000000, 0x000000, 0x002800, 0x000000, 0x008000, 0x008000, 0x000000, 0x000000,
    /* a0 */ 0x020000, 0x020000, 0x020000, 0x020000, 0x000000, 0x000000, 0x000000, 0x000000,
    /* a8 */ 0x000800, 0x003000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000,
    /* b0 */ 0x000800, 0x000800, 0x000800, 0x000800, 0x000800, 0x000800, 0x000800, 0x000800,
    /* b8 */ 0x003800, 0x003800, 0x003800, 0x003800, 0x003800, 0x003800, 0x003800, 0x003800,
    /* c0 */ 0x0048c0, 0x0048c0, 0x009000, 0x000000, 0x00400e, 0x00400d, 0x004900, 0x007140,
    /* c8 */ 0x011000, 0x008000, 0x001000, 0x000000, 0x000000, 0x000800, 0x000000, 0x000000,
    /* d0 */ 0x0040c0, 0x0040c0, 0x0040c0, 0x0040c0, 0x000800, 0x000800, 0x000000, 0x000000,
    /* d8 */ 0x004000, 0x004000, 0x004000, 0x004000, 0x004000, 0x004000, 0x004000, 0x004000,
    /* e0 */ 0x008800, 0x008800, 0x008800, 0x008800, 0x000800, 0x000800, 0x000800, 0x000800,
    /* e8 */ 0x00b000, 0x00b000, 0x002800, 0x008800, 0x000000, 0x000000, 0x000000, 0x000000,
    /* f0 */ 0x000004, 0x000000, 0x000003, 0x000002, 0x000000, 0x000000, 0x004180, 0x0041c0,
    /* f8 */ 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x004200, 0x004240,
};

// One group table and its place: id and variant are the two indices into group_attr_dir.
struct group_row {
    int id;
    int variant;
    // Indexed by the reg field of the ModRM byte, bits 3 to 5, so words[2] is the entry written
    // /2.
    insn_attr_t words[8];
};

// Every group table that exists; every other slot of the group directory
// stays null.
const group_row kGroups[] = {
    {4, 0, {0x004800, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000800}},
    {5, 0, {0x007000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x003000}},
    {6, 0, {0x004800, 0x004800, 0x004000, 0x004000, 0x004000, 0x004000, 0x004000, 0x004000}},
    {7, 0, {0x007000, 0x007000, 0x004000, 0x004000, 0x004000, 0x004000, 0x004000, 0x004000}},
    {8, 0, {0x004000, 0x004000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000}},
    {9, 0, {0x004000, 0x004000, 0x00c000, 0x004000, 0x00c000, 0x004000, 0x00c000, 0x000000}},
    {10, 0, {0x004000, 0x004000, 0x004000, 0x004000, 0x004000, 0x004000, 0x040000, 0x000000}},
    {10, 3, {0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x004000, 0x000000}},
    {11, 0, {0x004000, 0x004000, 0x004000, 0x004000, 0x004000, 0x040000, 0x004000, 0x004000}},
    {11, 2, {0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x004000, 0x000000, 0x000000}},
    {13, 0, {0x004000, 0x004000, 0x004000, 0x004000, 0x000000, 0x000000, 0x000000, 0x000000}},
    {14, 0, {0x004000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000}},
    {15, 0, {0x000000, 0x040000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000}},
    {15, 2, {0x000000, 0x004000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000}},
    {16, 0, {0x000000, 0x000000, 0x044800, 0x000000, 0x044800, 0x000000, 0x044800, 0x000000}},
    {16, 1, {0x000000, 0x000000, 0x084800, 0x000000, 0x084800, 0x000000, 0x084800, 0x000000}},
    {17, 0, {0x040000, 0x040000, 0x044800, 0x000000, 0x044800, 0x000000, 0x044800, 0x000000}},
    {17, 1, {0x284800, 0x284800, 0x084800, 0x000000, 0x084800, 0x000000, 0x084800, 0x000000}},
    {18, 0, {0x000000, 0x000000, 0x044800, 0x040000, 0x000000, 0x000000, 0x044800, 0x040000}},
    {18, 1, {0x000000, 0x000000, 0x084800, 0x084800, 0x000000, 0x000000, 0x084800, 0x084800}},
    {21, 0, {0x040000, 0x040000, 0x0c4000, 0x0c4000, 0x040000, 0x040000, 0x040000, 0x000000}},
    {21, 1, {0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x004000, 0x000000}},
    {21, 2, {0x004000, 0x004000, 0x004000, 0x004000, 0x004000, 0x004000, 0x004000, 0x000000}},
    {21, 3, {0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x004000, 0x000000}},
    {24, 0, {0x000000, 0x004000, 0x000000, 0x000000, 0x000000, 0x000000, 0x044000, 0x044000}},
    {24, 1, {0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x004000, 0x000000}},
    {24, 2, {0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x004000, 0x004000}},
    {25, 0, {0x000000, 0x040000, 0x040000, 0x000000, 0x000000, 0x040000, 0x040000, 0x000000}},
    {25, 1, {0x000000, 0x284000, 0x284000, 0x000000, 0x000000, 0x284000, 0x284000, 0x000000}},
    {26, 0, {0x000000, 0x040000, 0x040000, 0x000000, 0x000000, 0x040000, 0x040000, 0x000000}},
    {26, 1, {0x000000, 0x284000, 0x284000, 0x000000, 0x000000, 0x284000, 0x284000, 0x000000}},
    {27, 0, {0x000000, 0x184000, 0x184000, 0x184000, 0x000000, 0x000000, 0x000000, 0x000000}},
};

// The twenty map tables with the number of non-zero words each must hold:
// that number fixes how much of the published map is rendered.
struct map_table {
    // Used only in failure messages, for instance "map 0f38 variant 1".
    std::string name;
    const insn_attr_t* words;
    // How many words differ from zero. It says nothing about where they stand, so a word moved to
    // another opcode leaves it unchanged.
    int nonzero;
};

// The order of the result matters: map by map, with variants 0 to 3 in turn inside each map.
// EveryWordKeepsTheInvariants works out a table's variant from its position in this list.
std::vector<map_table> map_tables()
{
    const struct {
        const char* name;
        // Points at rows of a whole opcode table each, so table[v] is the complete table of
        // variant v.
        const insn_attr_t (*table)[INAT_OPCODE_TABLE_SIZE];
        // Indexed by variant: map 0f must hold 215 non-zero words in variant 0 and 126 in variant
        // 1.
        int counts[4];
    } maps[] = {
        {"0f", map_0f_attr_table, {215, 126, 34, 34}},
        {"0f38", map_0f38_attr_table, {187, 179, 35, 17}},
        {"0f3a", map_0f3a_attr_table, {74, 71, 2, 1}},
        {"5", map_5_attr_table, {25, 11, 18, 3}},
        {"6", map_6_attr_table, {43, 39, 4, 4}},
    };
    std::vector<map_table> out;
    for (const auto& m : maps)
        for (int v = 0; v < INAT_VARIANTS; v++)
            out.push_back({std::string("map ") + m.name + " variant " + std::to_string(v),
                           m.table[v], m.counts[v]});
    return out;
}

int nonzero(const insn_attr_t* words, int n)
{
    int count = 0;
    for (int i = 0; i < n; i++)
        count += words[i] != 0;
    return count;
}

// A plain TEST, since it needs no fill. It reads only the saved flag, so it gives the same result
// before or after the InatTest suite.
TEST(InatDirectories, NullUntilTheFill)
{
    EXPECT_TRUE(directories_null_at_start);
}

TEST_F(InatTest, PrimaryTableWordForWord)
{
    for (int op = 0; op < 256; op++) {
        // EXPECT rather than ASSERT, so one run lists every opcode that differs.
        EXPECT_EQ(primary_attr_table[op], kPrimary[op]) << "opcode 0x" << std::hex << op;
    }
    // Counts independently of kPrimary: if a word were cleared both in the table and in the
    // expected copy, the loop above would still pass, but the count would fall below 196.
    EXPECT_EQ(nonzero(primary_attr_table, 256), 196);
}

TEST_F(InatTest, GroupTablesWordForWordInTheirSlots)
{
    // Marks the slots that kGroups names, so that the second pass can demand null everywhere else.
    // Ids run up to and including INAT_GRP_MAX, hence the extra row.
    bool expected[INAT_GRP_MAX + 1][INAT_VARIANTS] = {};
    for (const auto& g : kGroups) {
        expected[g.id][g.variant] = true;
        const insn_attr_t* t = group_attr_dir[g.id][g.variant];
        // Has to be an ASSERT: the loop below reads through t, and going on with a null pointer
        // would crash the test program instead of reporting the slot.
        ASSERT_NE(t, nullptr) << "group " << g.id << " variant " << g.variant;
        for (int reg = 0; reg < 8; reg++) {
            EXPECT_EQ(t[reg], g.words[reg]) << "group " << g.id << " variant " << g.variant << " /" << reg;
        }
    }
    // The other direction: a table put into a slot that kGroups does not list fails here. Group 10
    // has variants 0 and 3, for example, so its slots 1 and 2 must be null.
    for (int id = 0; id <= INAT_GRP_MAX; id++)
        for (int v = 0; v < INAT_VARIANTS; v++)
            if (!expected[id][v]) {
                EXPECT_EQ(group_attr_dir[id][v], nullptr) << "group " << id << " variant " << v;
            }
    // Ties the list above to the constant the header gives for the number of group tables, so
    // neither can grow without the other.
    EXPECT_EQ(std::size(kGroups), static_cast<size_t>(INAT_GROUP_TABLES));
}

TEST_F(InatTest, MapTablesHaveTheRenderedExtent)
{
    for (const auto& t : map_tables()) {
        // Unlike the primary and group tables, these are not compared word by word; the count
        // notices words lost or added, and TellingRows samples single values.
        EXPECT_EQ(nonzero(t.words, INAT_OPCODE_TABLE_SIZE), t.nonzero) << t.name;
    }
}

TEST_F(InatTest, DirectoriesHoldExactlyTheListedSlots)
{
    // Indexed by escape id. Id 0 means "no escape", so its row of the directory must stay null in
    // all variants.
    const insn_attr_t (*by_escape[])[INAT_OPCODE_TABLE_SIZE] = {
        nullptr, map_0f_attr_table, map_0f38_attr_table, map_0f3a_attr_table};
    for (int id = 0; id <= INAT_ESC_MAX; id++)
        for (int v = 0; v < INAT_VARIANTS; v++)
            EXPECT_EQ(escape_attr_dir[id][v], by_escape[id] ? by_escape[id][v] : nullptr)
                << "escape " << id << " variant " << v;
    for (int m = 0; m <= INAT_AVX_MAP_MAX; m++) {
        // VEX and EVEX map numbers 1 to 3 share their tables with the escapes 0F, 0F38 and 0F3A; 5
        // and 6 have their own. Any other number in the range, such as 0 or 4, must have no table.
        const insn_attr_t (*table)[INAT_OPCODE_TABLE_SIZE] = m == 1 ? map_0f_attr_table
            : m == 2 ? map_0f38_attr_table : m == 3 ? map_0f3a_attr_table
            : m == 5 ? map_5_attr_table : m == 6 ? map_6_attr_table : nullptr;
        for (int v = 0; v < INAT_VARIANTS; v++) {
            // Compares addresses, not contents, so an equal copy of a table in the slot would
            // fail.
            EXPECT_EQ(avx_attr_dir[m][v], table ? table[v] : nullptr) << "map " << m << " variant " << v;
        }
    }
}

// The rules of the attribute word, over every table.
TEST_F(InatTest, EveryWordKeepsTheInvariants)
{
    // Gives tables of 256 and of 8 words one shape. The primary flag and the variant decide which
    // of the rules below apply to a table.
    struct table {
        std::string name;
        const insn_attr_t* words;
        int size;
        bool primary;
        int variant;
    };
    std::vector<table> all{{"primary", primary_attr_table, 256, true, 0}};
    int v = 0;
    // The running index modulo the number of variants gives the variant back: entry 5 of
    // map_tables() is map 0f38 variant 1, and 5 % 4 is 1.
    for (const auto& t : map_tables())
        all.push_back({t.name, t.words, 256, false, v++ % INAT_VARIANTS});
    // Group tables are taken from the directory, so this part depends on the fill done by the
    // fixture.
    for (int id = 0; id <= INAT_GRP_MAX; id++)
        for (int gv = 0; gv < INAT_VARIANTS; gv++)
            if (group_attr_dir[id][gv])
                all.push_back({"group " + std::to_string(id) + " variant " + std::to_string(gv),
                               group_attr_dir[id][gv], 8, false, gv});
    // The primary table, 5 maps of 4 variants and 32 group tables, 53 in all. Without this check
    // an unfilled directory would drop the groups, and the loop below would pass without having
    // looked at them.
    ASSERT_EQ(all.size(), 1u + 20u + 32u);

    // Bits 0 to 21, that is 0x3fffff; a higher bit in a word has no meaning.
    const insn_attr_t defined = (1u << 22) - 1;
    for (const auto& t : all) {
        for (int i = 0; i < t.size; i++) {
            const insn_attr_t a = t.words[i];
            // Adds the table and index to any failure in this pass, as the checks below print no
            // context of their own.
            SCOPED_TRACE(t.name + " [" + std::to_string(i) + "]");
            EXPECT_EQ(a & ~defined, 0u);
            // The two "only" flags narrow VEXOK and do not replace it, so code that tests VEXOK
            // alone still recognises these words.
            if (a & (INAT_VEXONLY | INAT_EVEXONLY)) {
                EXPECT_TRUE(a & INAT_VEXOK);
            }
            EXPECT_FALSE((a & INAT_VEXONLY) && (a & INAT_EVEXONLY));
            // A group member is picked by the reg field, so a group word without a ModRM byte
            // could not be resolved.
            if (inat_group_id(a)) {
                EXPECT_TRUE(inat_has_modrm(a));
            }
            // An escape only leads to the next table. The word must be the bare id, as 0x000010 is
            // for 0x0f, because the attributes come from the opcode byte that follows.
            if (inat_escape_id(a)) {
                EXPECT_EQ(a, a & INAT_ESC_MASK);
            }
            if (inat_has_moffset(a)) {
                EXPECT_EQ(a, INAT_MOFFSET);
            }
            // Prefix bytes are recognised in the one-byte map only; after an escape the same byte
            // value is an ordinary opcode.
            if (!t.primary) {
                EXPECT_EQ(inat_prefix_class(a), 0u);
            }
            // A variant table is the end of the switch from variant 0: its words may not ask for
            // another switch, and group ids stay in the variant 0 word, where the lookups find
            // them.
            if (t.variant != 0) {
                EXPECT_FALSE(inat_has_variant(a));
                EXPECT_EQ(inat_group_id(a), 0u);
            }
        }
    }
    // The escapes are exactly 0x0f in the primary table and 0x38, 0x3a in
    // map 0F variant 0.
    for (int op = 0; op < 256; op++) {
        // Checked for all 256 opcodes, so a stray escape id elsewhere fails as well as a missing
        // one.
        EXPECT_EQ(inat_escape_id(primary_attr_table[op]), op == 0x0f ? 1u : 0u);
        EXPECT_EQ(inat_escape_id(map_0f_attr_table[0][op]), op == 0x38 ? 2u : op == 0x3a ? 3u : 0u);
    }
}

TEST_F(InatTest, TellingRows)
{
    // The group rows read through group_attr_dir while this array is being built, so the fill must
    // already have happened. The expected values are literals and do not depend on the header's
    // flag constants.
    const struct {
        const char* what;
        insn_attr_t word;
        insn_attr_t expected;
    } rows[] = {
        {"primary 0x00 ADD Eb,Gb", primary_attr_table[0x00], 0x004000},
        {"primary 0x0f escape 1", primary_attr_table[0x0f], 0x000010},
        {"primary 0x62 EVEX", primary_attr_table[0x62], 0x00400f},
        {"primary 0xc8 ENTER", primary_attr_table[0xc8], 0x011000},
        {"group 6 /0 TEST Eb,Ib", group_attr_dir[6][0][0], 0x004800},
        {"map 0F v0 0x10", map_0f_attr_table[0][0x10], 0x0c4000},
        {"map 0F v1 0x10", map_0f_attr_table[1][0x10], 0x084000},
        {"map 0F v0 0x38 escape 2", map_0f_attr_table[0][0x38], 0x000020},
        {"map 0F v0 0x77", map_0f_attr_table[0][0x77], 0x080000},
        {"map 0F v0 0x80 Jcc Jz", map_0f_attr_table[0][0x80], 0x00b000},
        {"map 0F v1 0x78 EVEX only", map_0f_attr_table[1][0x78], 0x284000},
        {"map 0F38 v0 0xf2 VEX only", map_0f38_attr_table[0][0xf2], 0x184000},
        {"group 17 v1 /0", group_attr_dir[17][1][0], 0x284800},
        {"map 5 v0 0x1d", map_5_attr_table[0][0x1d], 0x2c4000},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.word, r.expected) << r.what;
    }
}

TEST_F(InatTest, LastPrefixIds)
{
    for (int b = 0; b < 256; b++) {
        // The ids are in the order of the VEX pp field, so one number selects the variant table
        // for legacy prefixes and for VEX alike. A byte that is none of the three gives 0, the
        // table without a prefix.
        const int expected = b == 0x66 ? 1 : b == 0xf3 ? 2 : b == 0xf2 ? 3 : 0;
        EXPECT_EQ(inat_get_last_prefix_id(static_cast<insn_byte_t>(b)), expected) << std::hex << b;
    }
}

TEST_F(InatTest, LookupEdgeCases)
{
    // The word is 0x004180; its group field counts in steps of 0x40, so 0x180 stands for group 6.
    const insn_attr_t f6 = primary_attr_table[0xf6];
    // A group lookup merges the member's word with the group word less its id. For 0xf6 with ModRM
    // 0x10, reg is 2, the member is 0x004000, and the result is 0x004000. Where no table is found,
    // only the rest of the group word is left: 0x004840 becomes 0x004800. An escape lookup follows
    // the prefix only if the variant 0 word asks for it: 0x10 with 0x66 goes from 0x0c4000 to
    // 0x084000, while 0x80 keeps 0x00b000.
    const struct {
        const char* what;
        insn_attr_t got;
        insn_attr_t expected;
    } rows[] = {
        {"opcode 0x62", inat_get_opcode_attribute(0x62), 0x00400f},
        {"escape 0x10 with 0x66", inat_get_escape_attribute(0x10, 1, 0x000010), 0x084000},
        {"escape 0x10 no prefix", inat_get_escape_attribute(0x10, 0, 0x000010), 0x0c4000},
        {"escape 0x38 from 0x0f", inat_get_escape_attribute(0x38, 0, 0x000010), 0x000020},
        {"escape id 0 has no table", inat_get_escape_attribute(0x10, 0, 0), 0},
        {"escape: no variant, prefix ignored", inat_get_escape_attribute(0x80, 1, 0x000010), 0x00b000},
        {"escape: empty variant slot", inat_get_escape_attribute(0x28, 2, 0x000010), 0},
        {"group 1 has no table", inat_get_group_attribute(0x00, 0, 0x004840), 0x004800},
        {"0xf6 /0", inat_get_group_attribute(0x00, 0, f6), 0x004800},
        {"0xf6 /2", inat_get_group_attribute(0x10, 0, f6), 0x004000},
        {"0xf6 /0, prefix but no variant", inat_get_group_attribute(0x00, 2, f6), 0x004800},
        {"group 10 /6 with 0xf2", inat_get_group_attribute(0x30, 3, 0x004280), 0x004000},
        {"group 10 /6 with 0x66: no table", inat_get_group_attribute(0x30, 1, 0x004280), 0x004000},
        {"avx 0x10 map 1 pp 1", inat_get_avx_attribute(0x10, 1, 1), 0x084000},
        {"avx map 4", inat_get_avx_attribute(0x10, 4, 0), 0},
        {"avx map 7", inat_get_avx_attribute(0x10, 7, 1), 0},
        {"avx map 0", inat_get_avx_attribute(0x10, 0, 0), 0},
        {"avx map 32", inat_get_avx_attribute(0x10, 32, 0), 0},
        {"avx pp 4", inat_get_avx_attribute(0x10, 1, 4), 0},
        {"avx switches without variant bit", inat_get_avx_attribute(0x58, 5, 2),
         map_5_attr_table[2][0x58]},
        {"avx group opcode keeps variant 0", inat_get_avx_attribute(0x71, 1, 1),
         map_0f_attr_table[0][0x71]},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.got, r.expected) << r.what;
    }

    // Map 0F 0x71 under VEX pp 1: the group word, then the pp-1 member table.
    const insn_attr_t g = inat_get_avx_attribute(0x71, 1, 1);
    // The AVX lookup must return the variant 0 word here although pp is 1, since only that word
    // carries the group id needed for the second lookup.
    EXPECT_EQ(inat_group_id(g), 16u);
    EXPECT_TRUE(inat_has_modrm(g));
    // ModRM 0xd0 is 11 010 000 in binary, so reg is 2. Group 16 has 0x044800 there in variant 0,
    // which asks for the switch, and 0x084800 in variant 1.
    EXPECT_EQ(inat_get_group_attribute(0xd0, 1, g), 0x084800u | (g & ~INAT_GRP_MASK)); // /2
    // Out-of-range last-prefix ids find no table instead of reading past
    // the directory.
    EXPECT_EQ(inat_get_escape_attribute(0x10, 4, 0x000010), 0u);
    // Opcode 0x10 is chosen because its variant 0 word asks for a switch; with an opcode such as
    // 0x80 the id would be ignored and its range never tested.
    EXPECT_EQ(inat_get_escape_attribute(0x10, -1, 0x000010), 0u);
    // The group lookup does not drop to 0 as the escape lookup does: the bits of the group word
    // other than the id remain, so the ModRM flag survives.
    EXPECT_EQ(inat_get_group_attribute(0x30, 7, 0x004280), 0x004000u);
}

} // namespace
