// Bounded formatter: the contract conversions as a table (bytes and result),
// truncation at every buffer size, the digit helpers, and a differential run
// against the host C library's snprintf where the two agree by design.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "boot/extract/format.h"

namespace {

// A table pairs each conversion with its complete output, and two tests run through it: one with
// ample room, one at every buffer size. Further tests cover the pieces underneath, the width
// parser and the digit writers, over their ranges. The last two generate values and whole
// directives from fixed seeds and compare the result with the host's snprintf, so a failure can be
// repeated.
struct fmt_row {
    const char* what;
    // The arguments are bound inside while buffer and size stay open, so the same conversion can
    // be repeated at any size.
    std::function<int(char*, size_t)> call;
    std::string expected; // the complete output (may hold NUL bytes)
};

// The format string is the first of the variadic arguments. A macro is needed because an argument
// list of mixed types cannot be kept in the table itself.
#define F(...) [](char* b, size_t n) { return boot_snprintf(b, n, __VA_ARGS__); }

const uint16_t u16_e_acute_a[] = {0xe9, 'a', 0};
const uint16_t u16_e_acute[] = {0xe9, 0};
const uint16_t u16_high[] = {0xd800, 0};
// A surrogate pair: 0x10000 + (0x3d << 10) + 0x200 is U+1F600, which takes four bytes in UTF-8.
// The arrays with a lone 0xd800 or 0xdc00 are unpaired halves and come out as the replacement
// character, U+FFFD.
const uint16_t u16_pair[] = {0xd83d, 0xde00, 0};
const uint16_t u16_low[] = {0xdc00, 0};
const uint16_t u16_ab_e[] = {'a', 'b', 0xe9, 0};
const uint16_t u16_high_x[] = {0xd800, 'x', 0};
const uint16_t u16_euro[] = {0x20ac, 0};

// For "%ls" the precision counts UTF-8 bytes and never splits a character: the two-byte 0xe9
// appears with ".2" but not with ".1". A lone high surrogate needs a precision of 4, as a full
// pair does, although its replacement takes only 3 bytes.
std::vector<fmt_row> rows()
{
    // An unknown or unfinished directive ends the output, so "a%kb" gives "a" and "a%5%b" does
    // too. "(null)" is shown whole or not at all, hence nothing at precision 5. Length modifiers
    // cut the value first: 0x18000 as "%hd" is 0x8000, printed as -32768. A negative "*" precision
    // counts as not given, which leaves the 0 flag in force, while a negative "*" width aligns to
    // the left. "%p" pads to 16 digits and adds "0x" only with "#".
    return {
        {"%5d", F("%5d", -42), "  -42"},
        {"%-5d|", F("%-5d|", -42), "-42  |"},
        {"%05d", F("%05d", -42), "-0042"},
        {"%+d", F("%+d", 5), "+5"},
        {"% d", F("% d", 5), " 5"},
        {"%+u", F("%+u", 5u), "5"},
        {"% +d", F("% +d", 5), "+5"},
        {"%d 0", F("%d", 0), "0"},
        {"%.0d 0", F("%.0d", 0), ""},
        {"%.3d", F("%.3d", 7), "007"},
        {"%#x", F("%#x", 255), "0xff"},
        {"%#X", F("%#X", 255), "0XFF"},
        {"%#x 0", F("%#x", 0), "0x0"},
        {"%#.0x 0", F("%#.0x", 0), ""},
        {"%#o 8", F("%#o", 8), "010"},
        {"%#o 0", F("%#o", 0), "0"},
        {"%#08x", F("%#08x", 255), "0x0000ff"},
        {"%#05o", F("%#05o", 8), "00010"},
        {"%p", F("%p", (void*)0x1234), "0000000000001234"},
        {"%#p", F("%#p", (void*)0x1234), "0x0000000000001234"},
        {"%llu max", F("%llu", 18446744073709551615ull), "18446744073709551615"},
        {"%lld min", F("%lld", LLONG_MIN), "-9223372036854775808"},
        {"%lu", F("%lu", 1000000000000ul), "1000000000000"},
        {"%hhu", F("%hhu", 0x1ff), "255"},
        {"%hd", F("%hd", 0x18000), "-32768"},
        {"%x -1", F("%x", -1), "ffffffff"},
        {"%i", F("%i", -2147483647 - 1), "-2147483648"},
        {"%o", F("%o", 8), "10"},
        {"%llo", F("%llo", ~0ull), "1777777777777777777777"},
        {"%s null", F("%s", (char*)nullptr), "(null)"},
        {"%.5s null", F("%.5s", (char*)nullptr), ""},
        {"%.6s null", F("%.6s", (char*)nullptr), "(null)"},
        {"%ls null", F("%ls", (uint16_t*)nullptr), "(null)"},
        {"%s", F("%s|%-4s|%4s", "ab", "cd", "ef"), "ab|cd  |  ef"},
        {"%.2s", F("%.2s", "abcdef"), "ab"},
        {"%05s", F("%05s", "ab"), "   ab"},
        {"%.*s", F("%.*s", 3, "abcdef"), "abc"},
        {"%c 0x141", F("%c", 0x141), "A"},
        {"%3c", F("%3c|%-3c|", 'x', 'y'), "  x|y  |"},
        {"%lc e9", F("%lc", 0xe9), "\xc3\xa9"},
        {"%lc d800", F("%lc", 0xd800), "\xef\xbf\xbd"},
        {"%lc euro", F("%lc", 0x20ac), "\xe2\x82\xac"},
        {"%ls pair", F("%ls", u16_pair), "\xf0\x9f\x98\x80"},
        {"%ls low", F("%ls", u16_low), "\xef\xbf\xbd"},
        {"%ls high x", F("%ls", u16_high_x), "\xef\xbf\xbdx"},
        {"%ls euro", F("%ls", u16_euro), "\xe2\x82\xac"},
        {"%.2ls", F("%.2ls", u16_e_acute_a), "\xc3\xa9"},
        {"%.3ls", F("%.3ls", u16_e_acute_a), "\xc3\xa9" "a"},
        {"%.1ls", F("%.1ls", u16_e_acute), ""},
        {"%.3ls high", F("%.3ls", u16_high), ""},
        {"%.4ls high", F("%.4ls", u16_high), "\xef\xbf\xbd"},
        {"%.3ls pair", F("%.3ls", u16_pair), ""},
        {"%.4ls pair", F("%.4ls", u16_pair), "\xf0\x9f\x98\x80"},
        {"%4ls", F("%4ls|", u16_e_acute), "  \xc3\xa9|"},
        {"a%kb", F("a%kb"), "a"},
        {"trailing %", F("ab%"), "ab"},
        {"trailing %-", F("ab%-"), "ab"},
        {"%5% stops", F("a%5%b"), "a"},
        {"%%", F("100%%"), "100%"},
        {"%*d -5", F("%*d|", -5, 3), "3    |"},
        {"%-08d", F("%-08d|", 3), "3       |"},
        {"%*.*d", F("%*.*d", 6, 3, 5), "   005"},
        {"%.*d negative", F("%0.*d", -1, 5), "5"},
        {"%0*.*d negative", F("%05.*d", -1, 42), "00042"},
        {"%.d", F("%.d", 0), ""},
        {"%lx", F("%lx", 0xdeadbeefcafeul), "deadbeefcafe"},
        {"%hx", F("%hx", 0x12345), "2345"},
        {"%hhx", F("%hhx", 0x12345), "45"},
        {"%hhd", F("%hhd", 0x80), "-128"},
        {"%20d", F("%20d", 1), "                   1"},
        {"%.20d", F("%.20d", 1), "00000000000000000001"},
    };
}

TEST(Formatter, DocumentedConversions)
{
    for (const fmt_row& r : rows()) {
        SCOPED_TRACE(r.what);
        char buf[128];
        // Filling with a non-zero byte makes a missing terminator show up in the last check.
        std::memset(buf, 0x5a, sizeof(buf));
        int n = r.call(buf, sizeof(buf));
        // This has to stop the test on a mismatch, because n is used as a length and an index
        // right after.
        ASSERT_EQ(n, (int)r.expected.size());
        EXPECT_EQ(std::string(buf, (size_t)n), r.expected);
        EXPECT_EQ(buf[n], 0);
    }
}

// Every buffer size from 0 up: the result never changes, the text stored is
// a prefix that never splits a UTF-8 character, and nothing is written past
// the buffer (each buffer is exactly `size` bytes on the heap).
TEST(Formatter, TruncationAtEverySize)
{
    for (const fmt_row& r : rows()) {
        SCOPED_TRACE(r.what);
        // Runs from no buffer at all, through room for the terminator only and an exact fit, to
        // one byte more than needed.
        for (size_t size = 0; size <= r.expected.size() + 2; size++) {
            std::vector<char> buf(size ? size : 1, '\x5a');
            // With size 0 a null pointer is passed, so any store at all would fault.
            char* p = size ? buf.data() : nullptr;
            int n = r.call(p, size);
            ASSERT_EQ(n, (int)r.expected.size()) << "size " << size;
            if (size == 0)
                continue;
            // The terminator follows the text, or takes the last byte when the text is too long.
            size_t term = std::min((size_t)n, size - 1);
            ASSERT_EQ(buf[term], 0) << "size " << size;
            // The stored text is the output's prefix up to the first NUL; a
            // NUL before the terminator stands at the first byte of a
            // multi-byte character that did not fit.
            size_t i = 0;
            while (i < term && buf[i] == r.expected[i] && buf[i])
                i++;
            if (i < term) {
                ASSERT_EQ(buf[i], 0) << "size " << size << " byte " << i;
                // 0xc0 and above is the first byte of a multi-byte character; the bytes that
                // continue one are 0x80 to 0xbf. If part of a character had been stored, the walk
                // would stop on a continuation byte and fail here. For 0xc3 0xa9 'a' at size 2, it
                // stops at byte 0 on 0xc3.
                ASSERT_GE((unsigned char)r.expected[i], 0xc0) << "size " << size << " byte " << i;
            }
        }
    }
}

TEST(Formatter, DocumentedTruncationCases)
{
    char buf[8];
    std::memset(buf, 0x5a, sizeof(buf));
    EXPECT_EQ(boot_snprintf(buf, 4, "abcdef"), 6);
    EXPECT_STREQ(buf, "abc");
    std::memset(buf, 0x5a, sizeof(buf));
    EXPECT_EQ(boot_snprintf(buf, 0, "abcdef"), 6);
    EXPECT_EQ(buf[0], 0x5a);
    std::memset(buf, 0x5a, sizeof(buf));
    EXPECT_EQ(boot_snprintf(buf, 4, "%ls", u16_ab_e), 4);
    // Three bytes are free for text. After "ab" one is left, too few for the two-byte character,
    // so a NUL takes its place and another ends the buffer. The explicit lengths keep both NULs in
    // the comparison.
    EXPECT_EQ(std::string(buf, 4), std::string("ab\0\0", 4));
    // Room for the whole character only when a byte after it is left for the
    // NUL.
    std::memset(buf, 0x5a, sizeof(buf));
    EXPECT_EQ(boot_snprintf(buf, 5, "%ls", u16_ab_e), 4);
    EXPECT_EQ(std::string(buf, 5), std::string("ab\xc3\xa9\0", 5));
}

TEST(Formatter, HugeWidthCountsWithoutWriting)
{
    char buf[4];
    // Padding beyond the buffer is counted but not stored: three blanks and the NUL fill the four
    // bytes, while the result is the full width.
    EXPECT_EQ(boot_snprintf(buf, sizeof(buf), "%100000000d", 1), 100000000);
    EXPECT_STREQ(buf, "   ");
}

// parse_field_int reads from an argument list, so a variadic function is needed to create one.
// What follows `consumed` is what a "*" in the text would fetch; `consumed` receives the number of
// characters the parser passed over.
void call_parse_field_int(const char* text, int* result, size_t* consumed, ...)
{
    va_list ap;
    va_start(ap, consumed);
    va_list copy;
    // The parser advances the copy, and the list started above stays as it was. Each of the two
    // needs its own va_end.
    va_copy(copy, ap);
    const char* p = text;
    *result = parse_field_int(&p, &copy);
    *consumed = (size_t)(p - text);
    va_end(copy);
    va_end(ap);
}

TEST(Formatter, ParseFieldInt)
{
    int v;
    size_t used;
    call_parse_field_int("123x", &v, &used, 0);
    EXPECT_EQ(v, 123);
    EXPECT_EQ(used, 3u);
    call_parse_field_int("*x", &v, &used, -7);
    EXPECT_EQ(v, -7);
    EXPECT_EQ(used, 1u);
    // Neither a digit nor "*": the result is 0, the text does not advance, and the 5 is not
    // fetched.
    call_parse_field_int("x", &v, &used, 5);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(used, 0u);
    // 4294967297 is 2^32 + 1, so 1 is left.
    call_parse_field_int("4294967297", &v, &used, 0); // wraps at 32 bits
    EXPECT_EQ(v, 1);
    EXPECT_EQ(used, 10u);
}

TEST(Formatter, DigitHelpersOverTheirRanges)
{
    char buf[8];
    for (uint32_t x = 0; x < 10000; x++) {
        // The helper gets a pointer just past the last digit and fills the four bytes before it,
        // so the digits end up in buf[0] to buf[3], leading zeros included.
        emit_4_digits(buf + 4, x);
        char want[8];
        std::snprintf(want, sizeof(want), "%04u", x);
        ASSERT_EQ(std::string(buf, 4), std::string(want, 4)) << x;
    }
    std::mt19937 rng(5);
    auto check_group = [&](uint32_t x) {
        // Writes the lowest four decimal digits and returns the rest: 123456 stores "3456" and
        // returns 12.
        uint32_t q = emit_base10000_group(buf + 4, x);
        char want[8];
        std::snprintf(want, sizeof(want), "%04u", x % 10000);
        ASSERT_EQ(q, x / 10000) << x;
        ASSERT_EQ(std::string(buf, 4), std::string(want, 4)) << x;
    };
    // Covers small values completely, then random ones below 1128869999, then the last 100000
    // below that bound. Larger inputs are not covered, so a caller must not rely on them.
    for (uint32_t x = 0; x < 2000000; x++)
        check_group(x);
    for (int i = 0; i < 2000000; i++)
        check_group(rng() % 1128869999u);
    for (uint32_t x = 1128869999u - 100000; x < 1128869999u; x++)
        check_group(x);
}

TEST(Formatter, DecimalAgainstHostOnRandomValues)
{
    std::mt19937_64 rng(11);
    // These sit where the digit count changes and on both sides of 2^16, 2^32 and 2^48, plus the
    // ends of the signed and unsigned ranges.
    std::vector<uint64_t> values = {0, 1, 9, 10, 9999, 10000, 65535, 65536, 4294967295ull,
                                    4294967296ull, 281474976710655ull, 281474976710656ull,
                                    9999999999999999999ull, 10000000000000000000ull, UINT64_MAX,
                                    (uint64_t)INT64_MAX, (uint64_t)INT64_MIN};
    for (int i = 0; i < 1000000; i++) {
        uint64_t v = rng();
        // The random shift spreads the values over all lengths. Without it nearly all would have
        // 19 or 20 digits.
        values.push_back(v >> (rng() % 64));
    }
    char ours[32], lib[32];
    for (uint64_t v : values) {
        int n = boot_snprintf(ours, sizeof(ours), "%llu", (unsigned long long)v);
        int m = std::snprintf(lib, sizeof(lib), "%llu", (unsigned long long)v);
        ASSERT_EQ(n, m);
        ASSERT_STREQ(ours, lib);
        // The same bits again as a signed number. This brings in negative values, among them
        // INT64_MIN, which has no positive counterpart in 64 bits.
        n = boot_snprintf(ours, sizeof(ours), "%lld", (long long)v);
        m = std::snprintf(lib, sizeof(lib), "%lld", (long long)v);
        ASSERT_EQ(n, m);
        ASSERT_STREQ(ours, lib);
    }
}

// Random conversion specs against the C library, leaving out the designed
// differences: "#" on x/X of 0 ("0x0" here), %p, the "l" forms of c and s,
// and the flags that the C library leaves undefined for c and s.
TEST(Formatter, DifferentialAgainstHostSnprintf)
{
    std::mt19937_64 rng(2024);
    const char convs[] = "diuoxXcs";
    const char* strings[] = {"", "a", "hello", "a longer string of text"};
    for (int iter = 0; iter < 200000; iter++) {
        // The modulus is the number of letters without the string's own NUL, which must not be
        // picked.
        char conv = convs[rng() % 8];
        bool text_conv = conv == 'c' || conv == 's';
        std::string directive = "%";
        const char flag_chars[] = "-+ #0";
        int nflags = (int)(rng() % 4);
        // Flags may repeat or contradict each other, such as "-" with "0" or "+" with a blank, so
        // the precedence between them is compared too.
        for (int i = 0; i < nflags; i++) {
            char f = flag_chars[rng() % 5];
            if (text_conv && f != '-')
                continue;
            // The C standard leaves "#" undefined for these conversions, so the host's answer
            // would prove nothing.
            if ((conv == 'd' || conv == 'i' || conv == 'u' || conv == 'c' || conv == 's') && f == '#')
                continue;
            directive += f;
        }
        bool star_width = false, star_prec = false;
        int width = 0, prec = 0;
        switch (rng() % 3) {
        case 0: break;
        case 1: width = (int)(rng() % 30); directive += std::to_string(width); break;
        // Widths run from -30 to 30. A negative one has to act as the "-" flag with the width made
        // positive.
        case 2: star_width = true; width = (int)(rng() % 61) - 30; directive += '*'; break;
        }
        bool has_prec = false;
        // A precision on "c" is undefined in C, so none is generated. For the rest, "*" can supply
        // values down to -5, which must count as no precision.
        if (conv != 'c') {
            switch (rng() % 3) {
            case 0: break;
            case 1: has_prec = true; prec = (int)(rng() % 25); directive += "." + std::to_string(prec); break;
            case 2: has_prec = true; star_prec = true; prec = (int)(rng() % 31) - 5; directive += ".*"; break;
            }
        }
        const char* mods[] = {"", "h", "hh", "l", "ll"};
        std::string mod = text_conv ? "" : mods[rng() % 5];
        directive += mod + conv;

        uint64_t raw = rng() >> (rng() % 64);
        // Zero has rules of its own, such as printing nothing at precision 0, and would be rare
        // among random numbers.
        if (rng() % 4 == 0)
            raw = 0;
        const char* str = strings[rng() % 4];
        // Despite its name this says only that the directive is a hex one with "#". Whether the
        // value is zero is tested further down.
        bool alt_hex_zero = (conv == 'x' || conv == 'X') && directive.find('#') != std::string::npos;
        (void)has_prec;

        // The brackets show that padding stays inside the directive and that plain text resumes
        // right after it.
        std::string full = "<" + directive + ">";
        char ours[256], lib[256];
        int n, m;
        // Variadic calls do not convert to what the format expects, so each caller below passes a
        // value of the matching type. The starred width and precision come before it, in that
        // order.
        auto run = [&](auto value) {
            if (star_width && star_prec) {
                n = boot_snprintf(ours, sizeof(ours), full.c_str(), width, prec, value);
                m = std::snprintf(lib, sizeof(lib), full.c_str(), width, prec, value);
            } else if (star_width) {
                n = boot_snprintf(ours, sizeof(ours), full.c_str(), width, value);
                m = std::snprintf(lib, sizeof(lib), full.c_str(), width, value);
            } else if (star_prec) {
                n = boot_snprintf(ours, sizeof(ours), full.c_str(), prec, value);
                m = std::snprintf(lib, sizeof(lib), full.c_str(), prec, value);
            } else {
                n = boot_snprintf(ours, sizeof(ours), full.c_str(), value);
                m = std::snprintf(lib, sizeof(lib), full.c_str(), value);
            }
        };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        if (conv == 's') {
            run(str);
        } else if (conv == 'c') {
            // Keeps the character within 1 to 255, so no NUL ends up in the output.
            run((int)(raw % 255 + 1));
        } else if (mod == "l" || mod == "ll") {
            run((unsigned long long)raw);
        } else {
            // What counts is the value after the length modifier has cut it. With "h", 0x10000
            // prints as zero although raw is not zero, so each width is tested separately; setting
            // bit 0 makes the value non-zero in all of them.
            if (alt_hex_zero && (uint32_t)raw == 0)
                raw |= 1;
            if (alt_hex_zero && mod == "h" && (uint16_t)raw == 0)
                raw |= 1;
            if (alt_hex_zero && mod == "hh" && (uint8_t)raw == 0)
                raw |= 1;
            run((unsigned int)raw);
        }
#pragma GCC diagnostic pop
        // The 64-bit forms were run with raw unchanged, so a zero there is left out of the
        // comparison instead.
        if (alt_hex_zero && (mod == "l" || mod == "ll") && raw == 0)
            continue;
        ASSERT_EQ(n, m) << full;
        ASSERT_EQ(std::string(ours, (size_t)n), std::string(lib, (size_t)m)) << full;
    }
}

} // namespace
