// Load options to the command line: the UTF-16 to UTF-8 conversion with its
// ends, surrogates and 2047-byte cut, the measurement of the raw options, and
// the detection of a whole EFI_LOAD_OPTION record.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/efistub/load_options.h"
#include "boot/efistub/settings.h"
#include "boot/efistub/tpm.h"
#include "tests/boot/efistub/fixture.h"

namespace {

// Feeds raw load-option bytes through a fake firmware image into load_options_to_cmdline and
// checks the text, the counted size, the pool buffer, the measurement and the console output. Each
// conversion goes through convert, which returns its result in this struct; the tests read
// measurements and console text from the fixture. The table tests call restart before each case,
// because measurements and once-per-boot warnings would otherwise carry over from the case before.
// When ok is false, the text is empty and buffer_size is 0.
struct converted {
    bool ok;
    std::string cmdline; // up to its NUL
    uint32_t out_size;
    uint64_t buffer_size; // as allocated
};

class load_options : public stub_test {
protected:
    // With null_options the image still reports the size of the bytes but a null LoadOptions
    // pointer. The conversion runs inside run, and its results are captured by reference for use
    // afterwards.
    converted convert(const std::vector<uint8_t>& options, bool null_options = false)
    {
        uint64_t image = fw().add_loaded_image(options, null_options);
        uint64_t li = fw().protocol_of(image, EFI_LOADED_IMAGE_PROTOCOL_GUID);
        char* cmdline = nullptr;
        uint32_t out_size = 0;
        run([&] {
            // A marker far above the largest valid size, 2048, so an out size that was never
            // written fails the comparisons.
            uint32_t size = 0xdead;
            cmdline = load_options_to_cmdline(reinterpret_cast<void*>((uintptr_t)li), &size);
            out_size = size;
        });
        // Return before hand_over and before the std::string is built, since neither has a buffer
        // to work on.
        if (!cmdline)
            return {false, "", out_size, 0};
        uint64_t addr = (uint64_t)(uintptr_t)cmdline;
        fw().hand_over(addr); // the kernel's from now on
        // Stays 0 if no allocation starts exactly at the returned pointer, which then fails the
        // buffer size check.
        uint64_t allocated = 0;
        for (const auto& a : fw().allocations())
            if (a.addr == addr)
                allocated = a.size;
        return {true, cmdline, out_size, allocated};
    }
};
STUB_TEST_LAYOUTS(load_options);

// Low byte first, as UTF-16 lies in firmware memory: 0x20ac becomes ac 20. No 0 unit is added, so
// a case that wants one must list it.
std::vector<uint8_t> units(const std::vector<uint16_t>& u)
{
    std::vector<uint8_t> out;
    for (uint16_t v : u) {
        out.push_back((uint8_t)v);
        out.push_back((uint8_t)(v >> 8));
    }
    return out;
}

// Adds no terminator either: u"ab" gives 4 bytes, so the conversion has to stop at the size.
std::vector<uint8_t> text(const std::u16string& s)
{
    return utf16_bytes(s);
}

TEST_P(load_options, text_becomes_the_utf8_command_line)
{
    struct {
        const char* name;
        std::vector<uint8_t> options;
        std::string cmdline;
        // The count can exceed the visible text: for a, b, 0xd800, 0 it is 2 + 3 bytes, so
        // out_size is 6 while cmdline is "ab".
        uint32_t out_size; // count + 1
    } const cases[] = {
        {"plain", text(u"quiet nokaslr"), "quiet nokaslr", 14},
        {"empty", {}, "", 1},
        {"line feed ends it", text(u"ab\ncd"), "ab", 3},
        {"0 unit ends it", units({'a', 'b', 0, 'c'}), "ab", 3},
        {"odd last byte ignored", {'a', 0, 'b', 0, 'c'}, "ab", 3},
        {"two-byte", units({0xe9}), "\xc3\xa9", 3},
        {"three-byte", units({0x20ac}), "\xe2\x82\xac", 4},
        {"surrogate pair", units({0xd83d, 0xde00}), "\xf0\x9f\x98\x80", 5},
        {"lone low surrogate", units({'a', 0xdc00, 'b'}), "a\xef\xbf\xbd" "b", 6},
        {"unpaired high surrogate", units({0xd800, 'b'}), "\xef\xbf\xbd" "b", 5},
        {"high surrogate in the last unit", units({'a', 0xd800}), "a", 2},
        // Counted as 3, but left out by the formatter since it would end
        // exactly at the count: the buffer keeps room for it.
        {"unpaired high surrogate before 0", units({'a', 'b', 0xd800, 0}), "ab", 6},
        {"quotes and tabs kept", text(u"a=\"x\ty\" b"), "a=\"x\ty\" b", 10},
    };
    for (const auto& c : cases) {
        restart();
        converted got = convert(c.options);
        ASSERT_TRUE(got.ok) << c.name;
        EXPECT_EQ(got.cmdline, c.cmdline) << c.name;
        EXPECT_EQ(got.out_size, c.out_size) << c.name;
        // The buffer is allocated for exactly the counted bytes and the NUL, so a larger or
        // smaller allocation fails here.
        EXPECT_EQ(got.buffer_size, c.out_size) << c.name;
        EXPECT_TRUE(fw().console().empty()) << c.name;
        // The raw options, all of them, before anything else.
        if (c.options.empty()) {
            EXPECT_TRUE(measurements.empty()) << c.name;
        } else {
            // ASSERT rather than EXPECT, because the next lines index the first measurement.
            ASSERT_EQ(measurements.size(), 1u) << c.name;
            EXPECT_EQ(measurements[0].event, TPM_EVENT_LOAD_OPTIONS);
            EXPECT_EQ(measurements[0].bytes, c.options) << c.name;
        }
    }
}

TEST_P(load_options, null_load_options_give_an_empty_line_and_no_measurement)
{
    converted got = convert(text(u"ab"), true); // LoadOptionsSize 4, LoadOptions null
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.cmdline, "");
    EXPECT_EQ(got.out_size, 1u);
    EXPECT_TRUE(measurements.empty());
}

// The limit applies to UTF-8 bytes without the NUL. A line over it is cut at the last white space
// outside quotes at offset 2047 or lower, and the blank itself is dropped; without such a blank
// nothing is kept.
TEST_P(load_options, a_line_longer_than_2047_bytes_is_cut_at_unquoted_white_space)
{
    std::u16string nine_and_blank;
    // Blanks fall at offsets 9, 19 and so on; 2039 is the last one within the limit, as the next
    // is at 2049.
    while (nine_and_blank.size() < 2100)
        nine_and_blank += u"abcdefghi ";
    nine_and_blank.resize(2100);
    std::u16string quoted = u"x=\"" + std::u16string(2100, u'q') + u" \"";
    // A closed quote, then one left open whose blank lies before the limit.
    std::u16string open_quote = u"a \"b c\" \"" + std::u16string(100, u'd') + u" " +
                                std::u16string(2000, u'e') + u"\"";

    struct {
        const char* name;
        std::u16string options;
        size_t kept;   // bytes of the UTF-8 line kept
        int message;   // the count the message names, -1 for none
    } const cases[] = {
        {"exactly 2047", std::u16string(2047, u'a'), 2047, -1},
        {"2048 without blanks", std::u16string(2048, u'a'), 0, 0},
        {"nine letters and a blank", nine_and_blank, 2039, 2039},
        {"blanks only inside quotes", quoted, 0, 0},
        {"last unquoted blank after a closed quote", open_quote, 7, 7},
        {"two-byte character across the limit",
         u"a " + std::u16string(2044, u'b') + u"\u00e9", 1, 1},
        {"blank just before the limit", std::u16string(2046, u'c') + u" dd", 2046, 2046},
    };
    for (const auto& c : cases) {
        restart();
        size_t before = fw().console().size();
        converted got = convert(text(c.options));
        ASSERT_TRUE(got.ok) << c.name;
        std::string full;
        // Builds the expected line in bytes, so that kept can be used as a byte offset. The only
        // character outside ASCII in the table is U+00E9, hence the single fixed replacement. In
        // its case 2 + 2044 + 2 bytes make 2048, one too many, and the cut goes back to the blank
        // at offset 1.
        for (char16_t u : c.options)
            full += u < 0x80 ? std::string(1, (char)u) : std::string("\xc3\xa9");
        EXPECT_EQ(got.cmdline, full.substr(0, c.kept)) << c.name;
        EXPECT_EQ(got.out_size, c.kept + 1) << c.name;
        std::string printed;
        // Only the console entries added by this conversion are joined, so the comparison covers
        // the whole message and rules out further ones.
        for (size_t i = before; i < fw().console().size(); i++)
            for (char16_t u : fw().console()[i])
                printed += (char)u;
        if (c.message < 0)
            EXPECT_EQ(printed, "") << c.name;
        else
            EXPECT_EQ(printed, "EFI stub: ERROR: Command line is too long: truncated to " +
                                   std::to_string(c.message) + " bytes\r\n")
                << c.name;
    }
}

TEST_P(load_options, a_failed_allocation_gives_null_without_a_message)
{
    // The null result is the only sign of the failure; convert passes it on as ok == false.
    fw().fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    converted got = convert(text(u"quiet"));
    EXPECT_FALSE(got.ok);
    EXPECT_TRUE(fw().console().empty());
}

// ---- whole EFI_LOAD_OPTION records -------------------------------------------

// Attributes, FilePathListLength, Description, FilePathList, OptionalData.
std::vector<uint8_t> load_option(uint32_t attributes, uint16_t path_length,
                                 const std::u16string& description,
                                 const std::vector<uint8_t>& path, const std::vector<uint8_t>& data)
{
    // The integers are written low byte first. path_length is stored as given, not taken from
    // path.size(), so that cases can make the two disagree.
    std::vector<uint8_t> out = {(uint8_t)attributes, (uint8_t)(attributes >> 8),
                                (uint8_t)(attributes >> 16), (uint8_t)(attributes >> 24),
                                (uint8_t)path_length, (uint8_t)(path_length >> 8)};
    // The description needs its 0 unit here, since the path list starts right after it.
    std::vector<uint8_t> d = utf16_bytes(description + u'\0');
    out.insert(out.end(), d.begin(), d.end());
    out.insert(out.end(), path.begin(), path.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// A device path end node: type 0x7f, subtype 0xff, and a length of 4 that covers just its own
// header.
const std::vector<uint8_t> end_node = {0x7f, 0xff, 4, 0};
const std::vector<uint8_t> ab = units({'a', 'b', 0});

std::vector<uint8_t> vendor_then_end()
{
    // A node of 20 bytes, the 4-byte header plus 16 bytes of filler. With the end node the list is
    // 24 bytes, the path_length that the "longer path" case passes.
    std::vector<uint8_t> p = {4, 3, 20, 0};
    p.resize(20, 0x11);
    p.insert(p.end(), end_node.begin(), end_node.end());
    return p;
}

const char descriptor_warning[] =
    "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n";
const char workaround_warning[] =
    "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n";

TEST_P(load_options, a_whole_load_option_record_yields_its_optional_data)
{
    std::vector<uint8_t> record = load_option(0x1, 4, u"A", end_node, ab);
    // 6 bytes of header, 4 of description with its 0, 4 of path and 6 of optional data.
    ASSERT_EQ(record.size(), 20u);
    converted got = convert(record);
    EXPECT_EQ(got.cmdline, "ab");
    EXPECT_EQ(fw().console_text(), std::string(descriptor_warning) + workaround_warning);
    // The measurement covers the raw record, not the unwrapped text.
    ASSERT_EQ(measurements.size(), 1u);
    EXPECT_EQ(measurements[0].bytes, record);

    // Once per boot.
    got = convert(record);
    EXPECT_EQ(got.cmdline, "ab");
    EXPECT_EQ(fw().console_text(), std::string(descriptor_warning) + workaround_warning);
}

// A refused record is converted from its first byte. Attributes 0x1 read as the units 0x0001 and
// 0, hence "\x01"; 0x10001 has no 0 unit until after the description, so its text runs on through
// 0x0004, the path length, to "A".
TEST_P(load_options, what_only_looks_like_a_record_is_text)
{
    struct {
        const char* name;
        std::vector<uint8_t> options;
        bool record;
        std::string cmdline;
    } const cases[] = {
        // The units of the record read as text: 0x0002, then 0 ends it.
        {"force-reconnect bit", load_option(0x2, 4, u"A", end_node, ab), false, "\x02"},
        {"unknown bit", load_option(0x10001, 4, u"A", end_node, ab), false, "\x01\x01\x04" "A"},
        {"every known bit", load_option(0x1f09, 4, u"A", end_node, ab), true, "ab"},
        {"hidden, inactive", load_option(0x8, 4, u"A", end_node, ab), true, "ab"},
        {"longer path", load_option(0x1, 24, u"Boot", vendor_then_end(), ab), true, "ab"},
        {"end node with type 0xff", load_option(0x1, 4, u"A", {0xff, 0xff, 4, 0}, ab), true, "ab"},
        {"path length disagrees", load_option(0x1, 8, u"A", end_node, ab), false, "\x01"},
        {"node shorter than its header", load_option(0x1, 4, u"A", {4, 3, 2, 0}, ab), false, "\x01"},
        {"node beyond the options", load_option(0x1, 4, u"A", {4, 3, 200, 0}, ab), false, "\x01"},
        {"no end node", load_option(0x1, 4, u"A", {4, 3, 4, 0}, {}), false, "\x01"},
        {"no optional data", load_option(0x1, 4, u"A", end_node, {}), true, ""},
        {"too short for a header", {1, 0, 0, 0, 4}, false, "\x01"},
    };
    for (const auto& c : cases) {
        restart();
        size_t before = fw().console().size();
        converted got = convert(c.options);
        EXPECT_EQ(got.cmdline, c.cmdline) << c.name;
        // New console output serves as the sign that the record was recognised, so each accepted
        // case needs the warnings of a fresh boot.
        EXPECT_EQ(fw().console().size() > before, c.record) << c.name;
    }
}

TEST_P(load_options, unwrap_leaves_anything_else_alone)
{
    run([&] {
        const void* options = nullptr;
        // As long as the 20-byte record above, so the size alone gives no reason to refuse; the
        // null pointer must.
        uint32_t size = 20;
        unwrap_load_option(&options, &size);
        EXPECT_EQ(options, nullptr);
        EXPECT_EQ(size, 20u);

        // One byte short of the 6 that the attributes and path length take. Both in-out arguments
        // must come back unchanged.
        static const uint8_t five[] = {1, 0, 0, 0, 0};
        options = five;
        size = 5;
        unwrap_load_option(&options, &size);
        EXPECT_EQ(options, five);
        EXPECT_EQ(size, 5u);
    });
    EXPECT_TRUE(fw().console().empty());
}

// The log level silences only the messages; the record is still unwrapped to its optional data.
TEST_P(load_options, quiet_keeps_the_warnings_to_itself)
{
    stub_log_level = STUB_LOG_LEVEL_QUIET;
    converted got = convert(load_option(0x1, 4, u"A", end_node, ab));
    EXPECT_EQ(got.cmdline, "ab");
    EXPECT_TRUE(fw().console().empty());
}

} // namespace
