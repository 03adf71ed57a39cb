// Token routines and the parameter splitter. Every text is placed in a heap
// buffer of exactly its own size (terminator included), so any read or write
// past either end of the string trips AddressSanitizer.
#include "boot/extract/params.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/boot/extract/cmdline/split_model.h"

namespace {

// Owns one heap copy of a test text. It is writable because the splitter cuts tokens in place, so
// each test builds its own buffer and the source string stays intact for the model.
struct text_buffer {
    explicit text_buffer(const std::string &s) : size(s.size() + 1), bytes(new char[s.size() + 1])
    {
        // size counts the terminator, so the final NUL is copied as well, and a NUL inside s is
        // carried over like any other byte.
        std::memcpy(bytes.get(), s.c_str(), size);
    }
    char *data() { return bytes.get(); }
    size_t size;
    std::unique_ptr<char[]> bytes;
};

// ---------------------------------------------------------------------------
// char_class_table

// The classes written from scratch as conditions on the byte value.
uint8_t expected_classes(unsigned c)
{
    // Classes accumulate, so a byte may carry several: 0x09 is control and space, 0x20 is space
    // and hard space, 'A' is upper and hex. Bytes 0x80 to 0x9f match no condition and stay 0.
    uint8_t bits = 0;
    if (c <= 0x1f || c == 0x7f)
        bits |= CHAR_CLASS_CONTROL;
    if ((c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0)
        bits |= CHAR_CLASS_SPACE;
    if (c == 0x20 || c == 0xa0)
        bits |= CHAR_CLASS_HARD_SPACE;
    if (c >= '0' && c <= '9')
        bits |= CHAR_CLASS_DIGIT;
    // 0xd7 is the Latin-1 multiplication sign, sitting among the capital letters; 0xf7, the
    // division sign, is left out of the lower-case range for the same reason. Both count as
    // punctuation below.
    if ((c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xde && c != 0xd7))
        bits |= CHAR_CLASS_UPPER;
    if ((c >= 'a' && c <= 'z') || (c >= 0xdf && c != 0xf7))
        bits |= CHAR_CLASS_LOWER;
    // Only the letters get the hex class. A full hex-digit test must therefore combine it with the
    // digit class, as the comparison with isxdigit does.
    if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))
        bits |= CHAR_CLASS_HEX;
    const bool ascii_punct = c >= 0x21 && c <= 0x7e && !(c >= '0' && c <= '9') &&
                             !(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z');
    if (ascii_punct || (c >= 0xa1 && c <= 0xbf) || c == 0xd7 || c == 0xf7)
        bits |= CHAR_CLASS_PUNCT;
    return bits;
}

TEST(CharClassTable, EveryByteMatchesTheLatin1Classes)
{
    // The counter is wider than a byte on purpose: an unsigned char would wrap from 255 to 0 and
    // never end the loop.
    for (unsigned c = 0; c < 256; ++c)
        EXPECT_EQ(char_class_table[static_cast<unsigned char>(c)], expected_classes(c))
            << "byte 0x" << std::hex << c;
}

// Differential against the host C library in the "C" locale for ASCII.
TEST(CharClassTable, AsciiAgreesWithTheCLibrary)
{
    // Stops at 0x7f because the "C" locale does not classify the upper half as Latin-1 does: 0xe9
    // is a lower-case letter in the table but not for islower.
    for (int c = 0; c < 0x80; ++c) {
        const uint8_t bits = char_class_table[static_cast<unsigned char>(c)];
        // The C functions may return any nonzero int for true and the mask yields a bit value, so
        // both sides are reduced to bool before comparing.
        EXPECT_EQ((bits & CHAR_CLASS_SPACE) != 0, std::isspace(c) != 0) << c;
        EXPECT_EQ((bits & CHAR_CLASS_UPPER) != 0, std::isupper(c) != 0) << c;
        EXPECT_EQ((bits & CHAR_CLASS_LOWER) != 0, std::islower(c) != 0) << c;
        EXPECT_EQ((bits & CHAR_CLASS_DIGIT) != 0, std::isdigit(c) != 0) << c;
        EXPECT_EQ((bits & CHAR_CLASS_CONTROL) != 0, std::iscntrl(c) != 0) << c;
        EXPECT_EQ((bits & CHAR_CLASS_PUNCT) != 0, std::ispunct(c) != 0) << c;
        EXPECT_EQ((bits & (CHAR_CLASS_HEX | CHAR_CLASS_DIGIT)) != 0, std::isxdigit(c) != 0) << c;
    }
}

TEST(CharClassTable, WhiteSpaceIsTheSpaceClassOnly)
{
    const std::string spaces = "\t\n\v\f\r \xa0";
    // Covers all 256 bit patterns through plain char, whether char is signed or not. At c == 0 the
    // search finds nothing, since the string's terminator is not part of its contents, so NUL is
    // expected not to be a space.
    for (int c = -128; c < 128; ++c) {
        const char ch = static_cast<char>(c);
        EXPECT_EQ(char_is_space(ch), spaces.find(ch) != std::string::npos) << c;
    }
    // A signed char holding 0xa0 indexes as the byte 0xa0, not as -96.
    EXPECT_TRUE(char_is_space(static_cast<char>(0xa0)));
    EXPECT_FALSE(char_is_space('\0'));
    // 0x85 is the next-line control in Latin-1, yet here it belongs to no class, so it is part of
    // a word and does not separate parameters.
    EXPECT_FALSE(char_is_space(static_cast<char>(0x85)));
}

// ---------------------------------------------------------------------------
// skip_whitespace

TEST(SkipWhitespace, SkipsTheSpaceClassAndStopsAtNul)
{
    // expect is the number of bytes skipped. The row with a NUL inside passes its length
    // explicitly, because building the string from the bare literal would stop at that NUL.
    struct row { std::string text; size_t expect; };
    const row rows[] = {
        {"", 0},
        {"x", 0},
        {"\t\n\v\f\r \xa0x", 7},
        {"   ", 3},
        {"\x85x", 0},
        {"\x01 x", 0},
        {std::string(" \0 x", 4), 1},  // NUL is never skipped
    };
    for (const row &r : rows) {
        text_buffer b(r.text);
        // The cast selects the call on const text; the later call passes a plain char pointer.
        // Both must stop at the same address.
        const char *got = skip_whitespace(static_cast<const char *>(b.data()));
        EXPECT_EQ(static_cast<size_t>(got - b.data()), r.expect) << r.text;
        char *mutable_got = skip_whitespace(b.data());
        EXPECT_EQ(mutable_got, got);
    }
}

// ---------------------------------------------------------------------------
// split_next_param

struct split_row {
    // Becomes the suffix of the generated test name, so it must be unique among the rows and use
    // only letters, digits and underscores.
    const char *name;
    std::string text;
    std::string param;
    // Tells a null value from an empty one: "a" has no value, while "a= b" has a value of length
    // zero.
    bool has_value;
    std::string value;
    // Offset of the returned position, after the token and the whole run of white space behind it.
    // In "foo=bar baz" the token ends at 7, the space there is consumed, and next is 8.
    size_t next;
};

// Quotes protect white space wherever they occur, but are removed only around a whole token or a
// whole value. In a"b=c d" e the quote at 1 protects the space at 5, the token splits at the
// equals sign at 3, and the closing quote stays in the value because neither token nor value began
// with a quote. next is 9, the e.
const split_row split_rows[] = {
    {"name_value", "foo=bar baz", "foo", true, "bar", 8},
    {"quoted_value", "foo=\"bar baz\" x", "foo", true, "bar baz", 14},
    {"quoted_token", "\"foo=bar baz\" x", "foo", true, "bar baz", 14},
    {"second_equals_stays", "a=b=c", "a", true, "b=c", 5},
    {"leading_equals_no_split", "=x", "=x", false, "", 2},
    {"leading_equals_later_splits", "==x", "=", true, "x", 3},
    {"inner_quotes_kept", "abc\"d e\"", "abc\"d e\"", false, "", 8},
    {"lone_quote", "\"", "", false, "", 1},
    {"empty_text", "", "", false, "", 0},
    {"leading_space_empty_token", " x", "", false, "", 1},
    {"separator_run", "a\t\t \xa0\xa0\n\vb", "a", false, "", 8},
    {"nul_never_skipped", "a   ", "a", false, "", 4},
    {"empty_value", "a= b", "a", true, "", 3},
    {"empty_quoted_value", "a=\"\" b", "a", true, "", 5},
    {"quoted_value_no_space", "foo=\"bar\"", "foo", true, "bar", 9},
    {"quoted_name", "\"foo\" x", "foo", false, "", 6},
    {"equals_inside_quotes_splits", "a\"b=c d\" e", "a\"b", true, "c d\"", 9},
    {"quoted_equals_value", "x=\"a=b\"", "x", true, "a=b", 7},
    {"unterminated_value_quote", "a=\"b c", "a", true, "b c", 6},
    {"unterminated_token_quote", "\"a b", "a b", false, "", 4},
    {"value_is_one_quote", "a=\"", "a", true, "", 3},
    {"two_quotes", "\"\"", "", false, "", 2},
    {"high_bytes_are_word_bytes", "a\x85\x80=\xff z", "a\x85\x80", true, "\xff", 6},
    {"end_marker_left_to_caller", "-- rest", "--", false, "", 3},
};

class SplitNextParam : public testing::TestWithParam<split_row> {};

TEST_P(SplitNextParam, SplitsOneToken)
{
    const split_row &r = GetParam();
    text_buffer b(r.text);
    char *param = nullptr;
    // A non-null dummy, so rows without a value prove that the splitter stores null itself and
    // does not just leave the variable alone. It is never dereferenced unless the splitter has
    // replaced it.
    char *value = reinterpret_cast<char *>(1);
    char *next = split_next_param(b.data(), &param, &value);

    // Fatal, unlike the EXPECT checks, because building a std::string from a null pointer is
    // undefined.
    ASSERT_NE(param, nullptr);
    EXPECT_EQ(std::string(param), r.param);
    if (r.has_value) {
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(std::string(value), r.value);
    } else {
        EXPECT_EQ(value, nullptr);
    }
    EXPECT_EQ(static_cast<size_t>(next - b.data()), r.next);
    // Results point into the text itself: the split works in place.
    EXPECT_GE(param, b.data());
    // b.size includes the terminator, so param may point at the NUL itself, as it does for the
    // empty text and the lone quote.
    EXPECT_LT(param, b.data() + b.size);

    // The reference model agrees on every row.
    const split_result m = model_split(r.text, 0);
    // The model is held to the row's expected numbers, not to the splitter's output, so an error
    // shared by both would still show up here.
    EXPECT_EQ(m.param, r.param);
    EXPECT_EQ(m.value.has_value(), r.has_value);
    if (m.value && r.has_value) {
        EXPECT_EQ(*m.value, r.value);
    }
    EXPECT_EQ(m.next, r.next);
}

INSTANTIATE_TEST_SUITE_P(Rows, SplitNextParam, testing::ValuesIn(split_rows),
                         [](const testing::TestParamInfo<split_row> &i) { return i.param.name; });

// A copied-out token, independent of the buffer. When has_value is false, value must be "",
// because the defaulted comparison looks at every member.
struct token {
    std::string param;
    bool has_value;
    std::string value;
    bool operator==(const token &) const = default;
};

std::ostream &operator<<(std::ostream &os, const token &t)
{
    return os << "{" << t.param << (t.has_value ? "=" + t.value : std::string()) << "}";
}

// How callers walk a copy: skip leading white space, split until the NUL,
// stop at the end-of-options marker.
std::vector<token> walk(char *text, bool stop_at_marker, char **rest = nullptr)
{
    std::vector<token> out;
    // Needed before the first split only: a split that starts on white space yields an empty
    // token, and later calls already return a position past the separators.
    char *pos = skip_whitespace(text);
    while (*pos != '\0') {
        char *param, *value;
        char *next = split_next_param(pos, &param, &value);
        EXPECT_GT(next, pos) << "no progress";
        // Advancing before the marker test leaves rest behind "--" and its white space. For
        // "nokaslr -- init=/bin/sh --" it points at "init=/bin/sh --", which has not been split
        // yet.
        pos = next;
        // The null check comes first, so "--=x", whose name is also "--", is kept as an ordinary
        // parameter.
        if (stop_at_marker && value == nullptr && std::strcmp(param, "--") == 0)
            break;
        out.push_back({param, value != nullptr, value ? value : ""});
    }
    if (rest)
        *rest = pos;
    return out;
}

TEST(SplitWalk, WholeCommandLine)
{
    text_buffer b("  console=ttyS0,115200 quiet\tinitrd=\"/boot/my initrd\" \xa0"
                  "\"efi=nochunk,debug\" x==y =z   ");
    // In "x==y" the first equals sign after the first character splits, leaving "=y" as the value;
    // "=z" has only a leading one and stays whole. The trailing spaces are consumed with the last
    // token, so no empty token follows.
    const std::vector<token> expect = {
        {"console", true, "ttyS0,115200"}, {"quiet", false, ""},
        {"initrd", true, "/boot/my initrd"}, {"efi", true, "nochunk,debug"},
        {"x", true, "=y"}, {"=z", false, ""},
    };
    EXPECT_EQ(walk(b.data(), true), expect);
}

TEST(SplitWalk, EndMarkerIsRecognisedByTheCaller)
{
    text_buffer b("nokaslr -- init=/bin/sh --");
    char *rest = nullptr;
    const std::vector<token> before = walk(b.data(), true, &rest);
    EXPECT_EQ(before, (std::vector<token>{{"nokaslr", false, ""}}));
    EXPECT_STREQ(rest, "init=/bin/sh --");

    // The splitter itself treats "--" as an ordinary token, and "--=x" is not
    // the marker because it has a value.
    text_buffer c("-- --=x");
    EXPECT_EQ(walk(c.data(), false),
              (std::vector<token>{{"--", false, ""}, {"--", true, "x"}}));
}

TEST(SplitWalk, LoneQuoteAtTheEndEndsAtTheNul)
{
    text_buffer b("x \"");
    char *param, *value;
    char *next = split_next_param(b.data(), &param, &value);
    EXPECT_STREQ(param, "x");
    // Starts at offset 2, on the quote. Stepping over it reaches the terminator at 3, so the token
    // is empty and the position must stay there, not move beyond the NUL.
    next = split_next_param(next, &param, &value);
    EXPECT_STREQ(param, "");
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(next, b.data() + 3);
    EXPECT_EQ(*next, '\0');
}

// Command-line copies are at most 2047 bytes plus the terminator.
constexpr size_t COPY_LIMIT = 2047;

// Counterpart of walk on offsets, without writing to the text. It does not stop at "--", so it is
// comparable only with walk called with stop_at_marker false. A missing value becomes "" to match
// the token convention.
std::vector<token> model_walk(const std::string &s)
{
    std::vector<token> out;
    size_t pos = model_skip_space(s, 0);
    while (pos < s.size()) {
        const split_result r = model_split(s, pos);
        out.push_back({r.param, r.value.has_value(), r.value.value_or("")});
        pos = r.next;
    }
    return out;
}

TEST(SplitWalk, FullSizeCopyAgreesWithTheModel)
{
    std::string s;
    // Cycles through five token shapes: plain pair, quoted value, fully quoted token, flag with a
    // double separator, and a name starting with an equals sign. The number keeps names distinct,
    // so a lost or repeated token shows.
    for (int n = 0; s.size() < COPY_LIMIT; ++n) {
        switch (n % 5) {
        case 0: s += "opt" + std::to_string(n) + "=v" + std::to_string(n) + " "; break;
        case 1: s += "q" + std::to_string(n) + "=\"a b\"\t"; break;
        case 2: s += "\"w" + std::to_string(n) + "=c d\"\xa0"; break;
        case 3: s += "flag" + std::to_string(n) + "  "; break;
        case 4: s += "=e" + std::to_string(n) + "=f "; break;
        }
    }
    // The loop overshoots the limit, and the cut leaves the last token, flag213, as "fla" with no
    // separator behind it.
    s.resize(COPY_LIMIT);
    text_buffer b(s);
    ASSERT_EQ(b.size, COPY_LIMIT + 1);
    const std::vector<token> got = walk(b.data(), false);
    EXPECT_EQ(got, model_walk(s));
    // Guards against two walks that agree only because both stopped early. With three-digit
    // numbers a round of five tokens takes 51 bytes, and the whole text holds 214 tokens.
    EXPECT_GT(got.size(), 200u);
}

TEST(SplitWalk, FullSizeUnterminatedQuoteRunsToTheEnd)
{
    std::string s = "k=\"" + std::string(COPY_LIMIT - 3, 'x');
    // Spaces at 10, 17, 24 and so on would each end the token if the open quote did not protect
    // them. Starting at 10 keeps the three-byte prefix intact.
    for (size_t i = 10; i < s.size(); i += 7)
        s[i] = ' ';
    text_buffer b(s);
    char *param, *value;
    char *next = split_next_param(b.data(), &param, &value);
    EXPECT_STREQ(param, "k");
    ASSERT_NE(value, nullptr);
    // 2047 bytes less the name, the equals sign and the opening quote gives 2044; there is no
    // closing quote to strip.
    EXPECT_EQ(std::strlen(value), COPY_LIMIT - 3);
    EXPECT_EQ(next, b.data() + COPY_LIMIT);
}

// ---------------------------------------------------------------------------
// option_list_contains

TEST(OptionListContains, WholeElementsOnly)
{
    struct row { std::string list, word; int expect; };
    // An empty word matches only an empty element that a comma follows: ",a" and "a,,b" contain
    // one, while "a," and "a" do not. An empty list contains nothing.
    const row rows[] = {
        {"nochunk,novamap", "novamap", 1},
        {"nochunk,novamap", "nova", 0},
        {"novamap2", "novamap", 0},
        {"nochunk,novamap", "nochunk", 1},
        {"debug", "debug", 1},
        {"nodebug,debugx,debug", "debug", 1},
        {"deb", "debug", 0},
        {"", "debug", 0},
        {"a,,b", "b", 1},
        {",a", "", 1},
        {"a,,b", "", 1},
        {"a", "", 0},
        {"a,", "", 0},
        {"a,b,", "b", 1},
    };
    for (const row &r : rows) {
        text_buffer list(r.list), word(r.word);
        EXPECT_EQ(option_list_contains(list.data(), word.data()), r.expect)
            << "list '" << r.list << "' word '" << r.word << "'";
        EXPECT_EQ(model_list_contains(r.list, r.word), r.expect) << r.list << " / " << r.word;
    }
}

// ---------------------------------------------------------------------------
// parse_size_suffixed

TEST(ParseSizeSuffixed, NumbersAndSuffixes)
{
    struct row { std::string text; uint64_t value; size_t end; };
    // Digits are consumed before a suffix is looked for, so the E in "0x1E" is a hex digit and
    // gives 30, while "1E" is 1 shifted by 60. Just one suffix letter is taken, so "10KB" stops at
    // the B. A sign is not accepted, and a suffix without digits is still consumed, as "K" shows.
    const row rows[] = {
        {"4k", 4096, 2},
        {"4K", 4096, 2},
        {"0x10M", 16ull << 20, 5},
        {"1E", 1ull << 60, 2},
        {"1e", 1ull << 60, 2},
        {"0x1E", 30, 4},
        {"-1", 0, 0},
        {"10KB", 10240, 3},
        {"16g", 16ull << 30, 3},
        {"2T", 2ull << 40, 2},
        {"3p", 3ull << 50, 2},
        {"5E", 5ull << 60, 2},
        {"16E", 0, 3},  // wraps modulo 2^64
        {"010", 8, 3},
        {"017k", 15ull << 10, 4},
        {"0xk", 0, 1},  // "0x" without a hex digit: octal 0, the x is left
        {"12x", 12, 2},
        {"7 K", 7, 1},
        {"", 0, 0},
        {"K", 0, 1},
        {"18446744073709551615", ~0ull, 20},
    };
    for (const row &r : rows) {
        text_buffer b(r.text);
        const char *end = nullptr;
        EXPECT_EQ(parse_size_suffixed(b.data(), &end), r.value) << r.text;
        EXPECT_EQ(static_cast<size_t>(end - b.data()), r.end) << r.text;
        // The end pointer is optional; passing null must not change the value.
        EXPECT_EQ(parse_size_suffixed(b.data(), nullptr), r.value) << r.text;
    }
}

// ---------------------------------------------------------------------------
// parse_int_token

TEST(ParseIntToken, AnswersAndPositions)
{
    struct row { std::string text; int answer; int value; size_t end; };
    // A comma is consumed, so "-12,5" ends at 4, but a range dash is left in place, so "7-9" ends
    // at 1. A single leading minus is consumed even when no digit follows. Values wrap to 32 bits:
    // 4294967297 is 2^32 + 1 and gives 1.
    const row rows[] = {
        {"-12,5", INT_TOKEN_COMMA, -12, 4},
        {"7-9", INT_TOKEN_RANGE, 7, 1},
        {"-", INT_TOKEN_NONE, 0, 1},
        {"x", INT_TOKEN_NONE, 0, 0},
        {"42", INT_TOKEN_LAST, 42, 2},
        {"0x10 ", INT_TOKEN_LAST, 16, 4},
        {"010,", INT_TOKEN_COMMA, 8, 4},
        {"12x", INT_TOKEN_LAST, 12, 2},
        {"2147483648", INT_TOKEN_LAST, INT_MIN, 10},
        {"-2147483648", INT_TOKEN_LAST, INT_MIN, 11},
        {"4294967297", INT_TOKEN_LAST, 1, 10},
        {"--5", INT_TOKEN_NONE, 0, 1},
    };
    for (const row &r : rows) {
        text_buffer b(r.text);
        const char *pos = b.data();
        // A starting value that no row expects, so the 0 for "x" proves that a failed parse of
        // non-empty text still stores a result.
        int value = 12345;
        EXPECT_EQ(parse_int_token(&pos, &value), r.answer) << r.text;
        EXPECT_EQ(value, r.value) << r.text;
        EXPECT_EQ(static_cast<size_t>(pos - b.data()), r.end) << r.text;

        // Needs a fresh position because the first call moved pos. Omitting the value pointer must
        // leave the answer unchanged.
        const char *again = b.data();
        EXPECT_EQ(parse_int_token(&again, nullptr), r.answer) << r.text;
    }
}

TEST(ParseIntToken, NullAndEmptyAnswerNothing)
{
    // With no text at all the value must stay untouched, in contrast to "x" or "-", which store 0.
    int value = 77;
    EXPECT_EQ(parse_int_token(nullptr, &value), INT_TOKEN_NONE);
    const char *null_text = nullptr;
    EXPECT_EQ(parse_int_token(&null_text, &value), INT_TOKEN_NONE);
    text_buffer empty("");
    const char *pos = empty.data();
    EXPECT_EQ(parse_int_token(&pos, &value), INT_TOKEN_NONE);
    EXPECT_EQ(pos, empty.data());
    EXPECT_EQ(value, 77);
}

// ---------------------------------------------------------------------------
// parse_int_list

TEST(ParseIntList, ListsAndRanges)
{
    struct row {
        std::string text;
        // Capacity of the array including the count slot, so at most n - 1 values are stored. 0
        // asks for the count alone, which is still written to slot 0.
        int n;
        std::vector<int> expect;  // slot 0 (the count), then the values
        size_t end;
    };
    // When the array fills up, the end shows where parsing stopped: "1,2,3" with n = 3 stores 1
    // and 2 and stops at 4, before the 3. "1-5" with n = 4 stores three values and stops at 2, at
    // the range's upper bound, whereas "1-3" just fits and ends at 3. A descending range such as
    // "5-3" stores nothing.
    const row rows[] = {
        {"1,3-5,9", 10, {5, 1, 3, 4, 5, 9}, 7},
        {"1,3-5,9", 0, {5}, 7},
        {"5-3", 10, {0}, 2},
        {"5-3", 0, {0}, 2},
        {"", 10, {0}, 0},
        {"x", 4, {0}, 0},
        {"1,x", 4, {1, 1}, 2},
        {"1,2,3", 3, {2, 1, 2}, 4},
        {"1-5", 4, {3, 1, 2, 3}, 2},
        {"1-3", 4, {3, 1, 2, 3}, 3},
        {"-3--1", 10, {3, -3, -2, -1}, 5},
        {"4-4", 10, {1, 4}, 3},
        {"7 8", 10, {1, 7}, 1},
    };
    for (const row &r : rows) {
        text_buffer b(r.text);
        // Exactly n slots on the heap, so a write past the capacity is caught; at least one,
        // because slot 0 is written even for n = 0.
        std::vector<int> array(r.n > 0 ? r.n : 1, -99);
        const char *end = parse_int_list(b.data(), r.n, array.data());
        // Copies as many slots as the row lists, so expect must not be longer than the array.
        std::vector<int> got(array.begin(), array.begin() + r.expect.size());
        EXPECT_EQ(got, r.expect) << r.text << " n=" << r.n;
        EXPECT_EQ(static_cast<size_t>(end - b.data()), r.end) << r.text << " n=" << r.n;
    }
}

TEST(ParseIntList, ExtremeRangesStayInsideTheArray)
{
    // The range spans all 2^32 int values, so its length does not fit an int. Only the three slots
    // after the count may be filled, starting from INT_MIN.
    text_buffer b("-2147483648-2147483647");
    int array[4] = {9, 9, 9, 9};
    parse_int_list(b.data(), 4, array);
    EXPECT_EQ(array[0], 3);
    EXPECT_EQ(array[1], INT_MIN);
    EXPECT_EQ(array[2], INT_MIN + 1);
    EXPECT_EQ(array[3], INT_MIN + 2);

    // One int is enough, since with n = 0 only the count slot is written.
    int scratch = 0;
    parse_int_list(b.data(), 0, &scratch);  // counting only: must not overflow
}

} // namespace
