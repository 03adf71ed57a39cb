// Memory, string and number routines: the contract cases as tables, then a
// differential run against the host C library on random inputs.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "boot/extract/console.h"
#include "boot/extract/string.h"
#include "standins/boot_platform/fake_platform.h"
#include "tests/boot/extract/support/console_fixture.h"

namespace {

// Reduces a comparison result to -1, 0 or 1, so that results which agree only in sign can be
// compared.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(StringRoutines, Comparisons)
{
    struct row {
        const char* a;
        const char* b;
        size_t n;
        // The three routines promise different things: memcmp gives 0 or 1, strcmp the exact byte
        // difference, strncmp -1, 0 or 1. For "ab" against "abc", strcmp yields 0 - 'c' = -99.
        int memcmp_result, strcmp_result, strncmp_result;
    };
    // With n = 3, "ab" against "abc" compares the terminator too, so memcmp reports a difference
    // that n = 2 doesn't reach. The "\xff" row needs unsigned bytes: 0xff - 0x01 = 0xfe, where
    // signed ones would give a negative result.
    const row rows[] = {
        {"abcd", "abce", 4, 1, -1, -1},
        {"abcd", "abcd", 4, 0, 0, 0},
        {"ab", "abc", 2, 0, -99, 0},
        {"ab", "abc", 3, 1, -99, -1},
        {"abc", "ab", 3, 1, 99, 1},
        {"\xff", "\x01", 1, 1, 0xfe, 1},
        {"x", "y", 0, 0, -1, 0},
        {"", "", 1, 0, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.a) + " / " + r.b);
        EXPECT_EQ(boot_memcmp(r.a, r.b, r.n), r.memcmp_result);
        EXPECT_EQ(boot_strcmp(r.a, r.b), r.strcmp_result);
        EXPECT_EQ(boot_strncmp(r.a, r.b, r.n), r.strncmp_result);
    }
}

TEST(StringRoutines, MemcmpReportsNoOrdering)
{
    // Differing only in the last byte, either way round: 1.
    EXPECT_EQ(boot_memcmp("aaaz", "aaab", 4), 1);
    EXPECT_EQ(boot_memcmp("aaab", "aaaz", 4), 1);
}

TEST(StringRoutines, LengthsAndSearch)
{
    EXPECT_EQ(boot_strlen(""), 0u);
    EXPECT_EQ(boot_strlen("abc"), 3u);
    EXPECT_EQ(boot_strnlen("abc", 2), 2u);
    EXPECT_EQ(boot_strnlen("abc", 10), 3u);
    EXPECT_EQ(boot_strnlen("abc", 0), 0u);
    // strnlen reads nothing at index max or beyond: an unterminated array.
    const char unterminated[3] = {'x', 'y', 'z'};
    EXPECT_EQ(boot_strnlen(unterminated, 3), 3u);

    const char* s = "a=b";
    EXPECT_EQ(boot_strchr(s, '='), s + 1);
    // The terminator counts as part of the string, so searching for 0 returns its address, not
    // null.
    EXPECT_EQ(boot_strchr(s, 0), s + 3);
    EXPECT_EQ(boot_strchr(s, 'q'), nullptr);
    EXPECT_EQ(boot_strchr(s, 0x100 + '='), s + 1); // (char) c

    const char* h = "ab";
    EXPECT_EQ(boot_strstr(h, ""), h);
    EXPECT_EQ(boot_strstr(h, "abc"), nullptr);
    EXPECT_EQ(boot_strstr("", "a"), nullptr);
    const char* h2 = "xxabcabc";
    // "abc" occurs at offsets 2 and 5, and the first must win. The search for "abd" below matches
    // two characters at both places and must still fail.
    EXPECT_EQ(boot_strstr(h2, "abc"), h2 + 2);
    EXPECT_EQ(boot_strstr(h2, "cab"), h2 + 4);
    EXPECT_EQ(boot_strstr(h2, "abd"), nullptr);
}

TEST(StringRoutines, MemsetAndMoves)
{
    char buf[32];
    // Only the low byte of the fill value is stored, so 0x1241 fills with 0x41.
    EXPECT_EQ(boot_memset(buf, 0x1241, sizeof(buf)), buf);
    for (char c : buf)
        EXPECT_EQ(c, 0x41);

    char m[] = "0123456789";
    // The destination starts inside the source, so the bytes must move from the end down. An
    // ascending bytewise copy would reread bytes it had already overwritten and leave
    // "0101010789".
    EXPECT_EQ(boot_memmove(m + 2, m, 5), m + 2);
    EXPECT_STREQ(m, "0101234789");
    char m2[] = "0123456789";
    // The opposite overlap: here a descending copy would destroy source bytes before they were
    // read.
    boot_memmove(m2, m2 + 3, 7);
    EXPECT_STREQ(m2, "3456789789");
}

// The memcpy overlap rule, observed on a fake serial console.
class MemcpyOverlap : public FakeSerialConsoleTest {};

TEST_F(MemcpyOverlap, ForwardOverlapWarnsAndMoves)
{
    char b[] = "abcdefgh";
    // The destination lies one byte into the four-byte source. The call must print the warning and
    // still deliver the bytes as memmove would.
    EXPECT_EQ(boot_memcpy(b + 1, b, 4), b + 1);
    EXPECT_STREQ(b, "aabcdfgh");
    EXPECT_EQ(fake_platform::uart_output(0x3f8),
              "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n");
}

TEST_F(MemcpyOverlap, BackwardOverlapIsSilent)
{
    char b[] = "abcdefgh";
    boot_memcpy(b, b + 1, 4);
    EXPECT_STREQ(b, "bcdeefgh");
    EXPECT_EQ(fake_platform::uart_output(0x3f8), "");
    // Disjoint, and dst - src == n exactly: no overlap.
    char c[] = "abcdefgh";
    // dst - src is 4 and n is 4, the boundary case: one byte more would make the ranges overlap
    // and bring the warning.
    boot_memcpy(c + 4, c, 4);
    EXPECT_STREQ(c, "abcdabcd");
    EXPECT_EQ(fake_platform::uart_output(0x3f8), "");
}

// The lenient parser stops at the first character that isn't a digit of the base and reports no
// error. The caller can tell that nothing was parsed only from the end pointer.
TEST(NumberParsers, Lenient)
{
    struct row {
        const char* s;
        unsigned int base;
        uint64_t value;
        // Offset from s of the first character not consumed.
        size_t end;
    };
    // Base 0 picks the base from the prefix, and takes "0x" as hex only if a hex digit follows: a
    // bare "0x" is read as "0" and ends at 1. Base 16 skips the prefix regardless and ends at 2.
    // "09" is octal by its leading 0, so it stops at the 9.
    const row rows[] = {
        {"0x1fz", 0, 0x1f, 4},
        {"0x", 0, 0, 1},
        {"0X1F", 0, 0x1f, 4},
        {"017", 0, 15, 3},
        {"09", 0, 0, 1},
        {"123abc", 0, 123, 3},
        {"", 0, 0, 0},
        {"z", 10, 0, 0},
        {"0x", 16, 0, 2},
        {"0xg", 16, 0, 2},
        {"ff", 16, 255, 2},
        {"0x10", 16, 16, 4},
        {"0x10", 10, 0, 1},
        {"777", 8, 511, 3},
        {"18", 8, 1, 1},
        {"101", 2, 5, 3},
        {"18446744073709551616", 10, 0, 20},  // wraps modulo 2^64
        {"18446744073709551617", 10, 1, 20},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.s) + " base " + std::to_string(r.base));
        char* end = nullptr;
        EXPECT_EQ(parse_u64_lenient(r.s, &end, r.base), r.value);
        EXPECT_EQ((size_t)(end - r.s), r.end);
        EXPECT_EQ(parse_u64_lenient(r.s, nullptr, r.base), r.value);
    }
}

TEST(NumberParsers, SignedLenient)
{
    char* end;
    const char* s = "-42x";
    EXPECT_EQ(parse_s64_lenient(s, &end, 0), -42);
    EXPECT_EQ(end, s + 3);
    EXPECT_EQ(parse_s64_lenient("42", nullptr, 10), 42);
    EXPECT_EQ(parse_s64_lenient("-0x10", nullptr, 0), -16);
    // The magnitude 2^63 doesn't fit a positive int64_t, so this limit works only if the digits
    // are gathered unsigned and negated afterwards.
    EXPECT_EQ(parse_s64_lenient("-9223372036854775808", nullptr, 10), INT64_MIN);
}

// The strict parser takes the whole string or fails: -34 for a value above 2^64 - 1, -22 for
// malformed text. Signs, spaces and a prefix without digits are malformed; a single trailing
// newline is allowed.
TEST(NumberParsers, Strict)
{
    struct row {
        const char* s;
        unsigned int base;
        int rc;
        uint64_t value;
    };
    const row rows[] = {
        {"18446744073709551615", 10, 0, UINT64_MAX},
        {"18446744073709551616", 10, -34, 0},
        {"99999999999999999999999", 10, -34, 0},
        {"12\n", 10, 0, 12},
        {"12\n\n", 10, -22, 0},
        {"12 ", 10, -22, 0},
        {"", 10, -22, 0},
        {"-1", 10, -22, 0},
        {"+1", 10, -22, 0},
        {" 1", 10, -22, 0},
        {"0x", 16, -22, 0},
        {"0x", 0, -22, 0},
        {"0x10", 0, 0, 16},
        {"0xffffffffffffffff", 0, 0, UINT64_MAX},
        {"0x10000000000000000", 0, -34, 0},
        {"01777777777777777777777", 0, 0, UINT64_MAX},
        {"02000000000000000000000", 0, -34, 0},
        {"010", 0, 0, 8},
        {"0", 0, 0, 0},
        {"12a", 10, -22, 0},
        {"\n", 10, -22, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.s) + " base " + std::to_string(r.base));
        // No row expects this value, so a store made by a failing call shows up, even a store of
        // 0.
        uint64_t v = 0xdeadbeef;
        EXPECT_EQ(parse_u64_strict(r.s, r.base, &v), r.rc);
        EXPECT_EQ(v, r.rc == 0 ? r.value : 0xdeadbeef) << "written only on success";
    }
}

TEST(NumberParsers, Plus)
{
    uint64_t v = 0;
    EXPECT_EQ(parse_u64_plus("+12", 10, &v), 0);
    EXPECT_EQ(v, 12u);
    EXPECT_EQ(parse_u64_plus("13", 10, &v), 0);
    EXPECT_EQ(v, 13u);
    // One leading plus is dropped and the remainder must pass the strict rules, so a second plus
    // or an empty remainder is malformed.
    EXPECT_EQ(parse_u64_plus("++1", 10, &v), -22);
    EXPECT_EQ(parse_u64_plus("+", 10, &v), -22);
    unsigned long ul = 0;
    EXPECT_EQ(parse_ulong_plus("+0x20\n", 0, &ul), 0);
    EXPECT_EQ(ul, 32u);
    EXPECT_EQ(parse_ulong_plus("+18446744073709551616", 10, &ul), -34);
}

// ---------------------------------------------------------------------------
// Differential against the host C library.
// ---------------------------------------------------------------------------

TEST(StringDifferential, MemoryRoutinesOnRandomBuffersAndOverlaps)
{
    // The fixed seed makes each run replay the same sequence, so a failure can be reproduced.
    std::mt19937_64 rng(1234);
    std::vector<unsigned char> a(512), b(512), ref(512);
    for (int iter = 0; iter < 20000; iter++) {
        for (auto& c : a)
            c = (unsigned char)(rng() % 4); // small alphabet: long equal runs
        size_t n = rng() % 200;
        // Offsets reach 299 and n reaches 199, so accesses end by byte 498 of 512. Raising either
        // range needs larger buffers.
        size_t src = rng() % 300, dst = rng() % 300;
        b = a;
        ref = a;
        // memmove with arbitrary overlap.
        boot_memmove(b.data() + dst, b.data() + src, n);
        // The reference uses memmove because the host memcpy is undefined on overlap. Its result
        // also serves as the expectation for boot_memcpy below.
        std::memmove(ref.data() + dst, ref.data() + src, n);
        ASSERT_EQ(b, ref) << "memmove n=" << n << " src=" << src << " dst=" << dst;
        // memcpy: same result whatever the overlap (a forward overlap is
        // handed to memmove after its warning; the console is dark here).
        b = a;
        boot_memcpy(b.data() + dst, b.data() + src, n);
        ASSERT_EQ(b, ref) << "memcpy n=" << n << " src=" << src << " dst=" << dst;
        // memcmp: equality only.
        size_t off = rng() % 300;
        ASSERT_EQ(boot_memcmp(a.data(), a.data() + off, n) == 0,
                  std::memcmp(a.data(), a.data() + off, n) == 0);
        // memset.
        int v = (int)rng();
        // b and ref are equal at this point, so comparing them whole afterwards also catches bytes
        // written outside the filled range.
        boot_memset(b.data() + src, v, n);
        std::memset(ref.data() + src, v, n);
        ASSERT_EQ(b, ref);
    }
}

// Returns 0 to max_len characters drawn from alphabet, which must not be empty because its length
// is the modulus. The text never contains a NUL, so c_str() shows all of it.
std::string random_text(std::mt19937_64& rng, size_t max_len, const char* alphabet)
{
    size_t n = rng() % (max_len + 1);
    size_t k = std::strlen(alphabet);
    std::string s;
    for (size_t i = 0; i < n; i++)
        s.push_back(alphabet[rng() % k]);
    return s;
}

TEST(StringDifferential, StringRoutinesOnRandomText)
{
    std::mt19937_64 rng(99);
    // The bytes above 0x7f expose comparisons done on signed char. The draw of c below takes an
    // index modulo 5, which must match the number of characters here.
    const char* alphabet = "ab\xa0\xff=";
    for (int iter = 0; iter < 20000; iter++) {
        std::string x = random_text(rng, 8, alphabet);
        std::string y = random_text(rng, 8, alphabet);
        size_t n = rng() % 10;
        ASSERT_EQ(boot_strlen(x.c_str()), std::strlen(x.c_str()));
        ASSERT_EQ(boot_strnlen(x.c_str(), n), strnlen(x.c_str(), n));
        // strcmp returns exactly the byte difference; the C library only
        // promises its sign.
        int ours = boot_strcmp(x.c_str(), y.c_str());
        ASSERT_EQ(sign(ours), sign(std::strcmp(x.c_str(), y.c_str()))) << x << " " << y;
        // Finds the first difference or the common terminator. Indexing at size() is valid for
        // std::string and reads as NUL.
        size_t i = 0;
        while (x[i] && x[i] == y[i])
            i++;
        ASSERT_EQ(ours, (int)(unsigned char)x[i] - (int)(unsigned char)y[i]);
        // Only the library side goes through sign(): boot_strncmp itself must return exactly -1, 0
        // or 1.
        ASSERT_EQ(boot_strncmp(x.c_str(), y.c_str(), n), sign(std::strncmp(x.c_str(), y.c_str(), n)));
        int c = (int)(unsigned char)alphabet[rng() % 5];
        if (rng() % 8 == 0)
            c = 0;
        ASSERT_EQ(boot_strchr(x.c_str(), c), std::strchr(x.c_str(), c));
        std::string needle = random_text(rng, 3, alphabet);
        ASSERT_EQ(boot_strstr(x.c_str(), needle.c_str()), std::strstr(x.c_str(), needle.c_str()))
            << x << " / " << needle;
    }
}

TEST(StringDifferential, NumberParsersAgainstStrtoull)
{
    std::mt19937_64 rng(7);
    const unsigned int bases[] = {0, 8, 10, 16};
    // No plus or minus here: strtoull accepts signs, while the strict parser rejects them.
    const char* alphabet = "0123456789abcdefxXg\n ";
    for (int iter = 0; iter < 50000; iter++) {
        unsigned int base = bases[rng() % 4];
        std::string s;
        if (rng() % 3 == 0)
            s = "0x";
        s += random_text(rng, 24, alphabet);
        // strtoull skips leading white space and the parsers under test don't, so such inputs
        // can't be compared.
        if (s.empty() || s[0] == ' ' || s[0] == '\n')
            continue;
        // Base 16 skips a bare "0x"; the C library then parses the "0".
        bool bare_hex_prefix = (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) &&
                               (std::strchr("0123456789abcdefABCDEF", s[2]) == nullptr || s[2] == 0);
        // Base 0 still runs on these inputs, since both sides then read just the "0". The separate
        // test for s[2] == 0 is needed because strchr also finds the terminator.
        if (base == 16 && bare_hex_prefix)
            continue;

        // strtoull sets errno on overflow but doesn't clear it on success, so an old ERANGE would
        // look like a new one.
        errno = 0;
        char* lib_end;
        unsigned long long lib = std::strtoull(s.c_str(), &lib_end, (int)base);
        bool lib_overflow = errno == ERANGE;

        char* end;
        uint64_t lenient = parse_u64_lenient(s.c_str(), &end, base);
        // On overflow strtoull returns its maximum while the lenient parser wraps, so the values
        // are comparable only without it.
        if (!lib_overflow) {
            ASSERT_EQ(lenient, lib) << s << " base " << base;
            ASSERT_EQ(end, lib_end) << s << " base " << base;
        }

        uint64_t strict = 0;
        int rc = parse_u64_strict(s.c_str(), base, &strict);
        // Without any digits strtoull sets the end pointer back to the start of the string.
        bool lib_digits = lib_end != s.c_str();
        const char* rest = lib_end;
        // Steps over the one newline the strict parser tolerates; whatever remains makes the input
        // malformed.
        if (*rest == '\n')
            rest++;
        // Overflow is tested first, so a number that is too large must give -34 even when junk
        // follows it.
        if (lib_overflow) {
            ASSERT_EQ(rc, -34) << s << " base " << base;
        } else if (!lib_digits || *rest) {
            ASSERT_EQ(rc, -22) << s << " base " << base;
        } else {
            ASSERT_EQ(rc, 0) << s << " base " << base;
            ASSERT_EQ(strict, lib);
        }
    }
}

} // namespace
