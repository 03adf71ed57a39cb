// The leveled console: which messages print at which log level and with what
// prefix, the exact OutputString calls (chunk sizes, CR before LF, UTF-8 to
// UTF-16), and truncation at 256 bytes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/efistub/console.h"
#include "boot/efistub/fwcall.h"
#include "boot/efistub/settings.h"
#include "tests/boot/efistub/fixture.h"

namespace {

class console : public stub_test {
protected:
    std::vector<std::u16string> print(int level, const char* format, const char* arg, int* result)
    {
        stub_log_level = level;
        size_t before = fw().console().size();
        run([&] { *result = stub_print(format, arg); });
        return std::vector<std::u16string>(fw().console().begin() + before, fw().console().end());
    }
    std::vector<std::u16string> puts(const std::string& text)
    {
        size_t before = fw().console().size();
        run([&] { console_puts_utf8(text.c_str()); });
        return std::vector<std::u16string>(fw().console().begin() + before, fw().console().end());
    }
};
STUB_TEST_LAYOUTS(console);

using calls = std::vector<std::u16string>;

TEST_P(console, levels_decide_what_prints_and_with_which_prefix)
{
    struct {
        int log_level;
        const char* format;
        calls expected;
        int result;
    } const cases[] = {
        // The default level 7: info prints, debug does not.
        {7, STUB_INFO "hello %s\n", {u"EFI stub: ", u"hello x\r\n"}, 8},
        {7, STUB_DEBUG "DEBUG: %s\n", {}, 0},
        {7, STUB_ERR "ERROR: %s\n", {u"EFI stub: ", u"ERROR: x\r\n"}, 9},
        // "quiet": only levels 0 to 3.
        {4, STUB_WARNING "WARNING: %s\n", {}, 0},
        {4, STUB_ERR "ERROR: %s\n", {u"EFI stub: ", u"ERROR: x\r\n"}, 9},
        {4, STUB_LEVEL_MARKER "0" "%s", {u"EFI stub: ", u"x"}, 1},
        // "efi=debug": debug too.
        {10, STUB_DEBUG "DEBUG: %s\n", {u"EFI stub: ", u"DEBUG: x\r\n"}, 9},
        // No level: always, without the prefix, even at level 0.
        {0, "mode %s\n", {u"mode x\r\n"}, 7},
        {0, STUB_CONT "%s", {u"x"}, 1},
        // 0x01 followed by anything but '0'-'7' or 'c' is ordinary text.
        {0, STUB_LEVEL_MARKER "9%s", {u"\u0001" u"9x"}, 3},
        {0, STUB_LEVEL_MARKER "8%s", {u"\u0001" u"8x"}, 3},
    };
    for (const auto& c : cases) {
        int result = 1234;
        EXPECT_EQ(print(c.log_level, c.format, "x", &result), c.expected)
            << "level " << c.log_level << ": " << c.format;
        EXPECT_EQ(result, c.result) << c.format;
    }
    // Every call goes to the system table's ConOut, as its `this`.
    uint64_t con_out = 0;
    run([&] { con_out = (uint64_t)(uintptr_t)efi_con_out(); });
    for (const auto& call : fw().calls("OutputString"))
        EXPECT_EQ(call.args[0], con_out);
}

TEST_P(console, a_message_of_255_bytes_prints_whole_and_256_is_cut)
{
    std::string fits(255, 'a');
    std::string cut(256, 'b');
    int result = 0;
    calls out = print(7, "%s", fits.c_str(), &result);
    EXPECT_EQ(result, 255);
    EXPECT_EQ(out, (calls{std::u16string(126, u'a'), std::u16string(126, u'a'), u"aaa"}));

    out = print(7, STUB_INFO "%s", cut.c_str(), &result);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, (calls{u"EFI stub: ", std::u16string(126, u'b'), std::u16string(126, u'b'),
                          u"bbb", u"[Message truncated]\r\n"}));
}

TEST_P(console, long_text_goes_out_in_pieces_of_at_most_127_units)
{
    EXPECT_EQ(puts(std::string(300, 'x')),
              (calls{std::u16string(126, u'x'), std::u16string(126, u'x'), std::u16string(48, u'x')}));
    // A carriage return and its line feed, or a surrogate pair, never part.
    EXPECT_EQ(puts(std::string(125, 'y') + "\nz"),
              (calls{std::u16string(125, u'y') + u"\r\n", u"z"}));
    EXPECT_EQ(puts(std::string(125, 'y') + "\xf0\x9f\x98\x80" "z"),
              (calls{std::u16string(125, u'y') + u"\xd83d\xde00", u"z"}));
    EXPECT_EQ(puts(""), calls{});
}

TEST_P(console, utf8_becomes_utf16_and_invalid_bytes_their_own_code_points)
{
    struct {
        const char* utf8;
        std::u16string units;
    } const cases[] = {
        {"a\nb", u"a\r\nb"},
        {"\xe9", u"\u00e9"},
        {"\xc3\xa9", u"\u00e9"},
        {"\xe2\x82\xac", u"\u20ac"},
        {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},
        {"\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},      // U+10FFFF, the last
        {"\xc0\xaf", u"\u00c0\u00af"},              // overlong
        {"\xe0\x80\xaf", u"\u00e0\u0080\u00af"},    // overlong
        {"\xed\xa0\x80", u"\u00ed\u00a0\u0080"},    // an encoded surrogate
        {"\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"}, // above U+10FFFF
        {"\x80" "A", u"\u0080A"},                   // lone continuation byte
        {"\xff\xf8", u"\u00ff\u00f8"},
        {"\xe2\x82" "A", u"\u00e2\u0082A"},         // cut short by another byte
        {"\xe2\x82", u"\u00e2\u0082"},              // cut short by the end
    };
    for (const auto& c : cases)
        EXPECT_EQ(puts(c.utf8), calls{c.units}) << testing::PrintToString(std::string(c.utf8));
}

TEST(console_marker, level_characters)
{
    EXPECT_EQ(message_level_char("\0010"), '0');
    EXPECT_EQ(message_level_char("\0017"), '7');
    EXPECT_EQ(message_level_char("\001c"), 'c');
    EXPECT_EQ(message_level_char("\0018"), 0);
    EXPECT_EQ(message_level_char("\001C"), 0);
    EXPECT_EQ(message_level_char("\001"), 0);
}

} // namespace
