// The stub's option parser: every word, their order rules, "--", the
// 2047-byte window, the "efifb:" hand-over and the allocation failure.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "boot/efistub/graphics.h"
#include "boot/efistub/options.h"
#include "boot/efistub/settings.h"
#include "tests/boot/efistub/fixture.h"

namespace {

// Runs parse_stub_options on fixed command lines and compares the stub's global settings with
// expected values. current() copies the globals into a settings_view, and with() builds the
// expected view from the defaults plus the named changes, so an unexpected change to another
// setting fails too. The "efifb:" cases look at efifb_request instead, and the copy and window
// tests also inspect the recorded pool calls. Each table case calls restart() first, because
// options add up in the globals.
struct settings_view {
    bool nokaslr = false;
    bool noinitrd = false;
    bool no5lvl = false;
    bool nochunk = false;
    bool nosoftreserve = false;
    bool pci_dma = false;
    int log_level = STUB_LOG_LEVEL_DEFAULT;
    bool operator==(const settings_view&) const = default;
};

// Lets the test library print both sides of a failed comparison by field name.
std::ostream& operator<<(std::ostream& os, const settings_view& s)
{
    return os << "{nokaslr " << s.nokaslr << ", noinitrd " << s.noinitrd << ", no5lvl "
              << s.no5lvl << ", nochunk " << s.nochunk << ", nosoftreserve " << s.nosoftreserve
              << ", pci_dma " << s.pci_dma << ", log " << s.log_level << "}";
}

settings_view current()
{
    // The values are matched to the fields by position, so this order must follow the declaration
    // of settings_view.
    return {stub_nokaslr, stub_noinitrd, stub_no5lvl, stub_nochunk,
            stub_nosoftreserve, stub_disable_pci_dma, stub_log_level};
}

class options : public stub_test {
protected:
    efi_status_t parse(const char* cmdline)
    {
        // All ones is a status no test expects, so a parse that never ran cannot look successful.
        efi_status_t status = ~0ull;
        run([&] { status = parse_stub_options(cmdline); });
        return status;
    }
};
STUB_TEST_LAYOUTS(options);

// Takes a plain function pointer, so the lambdas passed in the tables cannot capture anything.
settings_view with(void (*set)(settings_view&))
{
    settings_view s;
    set(s);
    return s;
}

TEST_P(options, every_word_and_its_order_rules)
{
    // For the log level the later word wins: "quiet efi=debug" gives 10 and "efi=debug quiet"
    // gives 4. Within one "efi" value the word that keeps DMA enabled wins in either order, but
    // across two "efi" words the later one decides. Flags such as "nokaslr" ignore a value, while
    // longer or upper-case spellings do not match.
    struct {
        const char* cmdline;
        settings_view expected;
    } const cases[] = {
        {"", {}},
        {"  \t\n ", {}},
        {"root=/dev/sda1 console=ttyS0", {}},
        {"nokaslr", with([](settings_view& s) { s.nokaslr = true; })},
        {"nokaslr=1", with([](settings_view& s) { s.nokaslr = true; })},
        {"nokaslrx NOKASLR", {}},
        {"noinitrd", with([](settings_view& s) { s.noinitrd = true; })},
        {"no5lvl", with([](settings_view& s) { s.no5lvl = true; })},
        {"quiet", with([](settings_view& s) { s.log_level = 4; })},
        {"quiet efi=debug", with([](settings_view& s) { s.log_level = 10; })},
        {"efi=debug quiet", with([](settings_view& s) { s.log_level = 4; })},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {}},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {}},
        {"efi=no_disable_early_pci_dma efi=disable_early_pci_dma",
         with([](settings_view& s) { s.pci_dma = true; })},
        {"efi=disable_early_pci_dma efi=debug",
         with([](settings_view& s) { s.pci_dma = true; s.log_level = 10; })},
        // nochunk and nosoftreserve hold only for the last "efi" value.
        {"efi=nochunk efi=debug", with([](settings_view& s) { s.log_level = 10; })},
        {"efi=nosoftreserve efi=debug", with([](settings_view& s) { s.log_level = 10; })},
        {"efi=nochunk,nosoftreserve",
         with([](settings_view& s) { s.nochunk = true; s.nosoftreserve = true; })},
        {"efi=nochunkx", {}},
        {"efi=\"nochunk\"", with([](settings_view& s) { s.nochunk = true; })},
        {"efi efi= nochunk", {}},
        {"efi=foo,,nosoftreserve,bar", with([](settings_view& s) { s.nosoftreserve = true; })},
        // "--" ends the options, unless it has a value.
        {"-- nokaslr", {}},
        {"quiet -- nokaslr", with([](settings_view& s) { s.log_level = 4; })},
        {"--=1 nokaslr", with([](settings_view& s) { s.nokaslr = true; })},
        {"\"nokaslr\" noinitrd=\"x y\" no5lvl",
         with([](settings_view& s) { s.nokaslr = true; s.noinitrd = true; s.no5lvl = true; })},
    };
    for (const auto& c : cases) {
        restart();
        EXPECT_EQ(parse(c.cmdline), EFI_SUCCESS);
        EXPECT_EQ(current(), c.expected) << "«" << c.cmdline << "»";
        // The query is the inverse of the parsed flag and must agree with it after every line.
        EXPECT_EQ(soft_reserve_enabled(), !c.expected.nosoftreserve) << c.cmdline;
        EXPECT_EQ(efifb_request.kind, (uint32_t)EFIFB_NONE) << c.cmdline;
    }
}

TEST_P(options, a_null_command_line_changes_nothing_and_allocates_nothing)
{
    EXPECT_EQ(parse(nullptr), EFI_SUCCESS);
    EXPECT_EQ(current(), settings_view{});
    // Null returns before the scratch copy is made, unlike an empty line, which still goes through
    // the parser.
    EXPECT_EQ(fw().count("AllocatePool"), 0u);
    // Where the parser never runs (the boot-protocol roads) the answer is true.
    EXPECT_TRUE(soft_reserve_enabled());
}

TEST_P(options, the_parser_works_on_a_pool_copy_and_leaves_the_line_alone)
{
    // A writable array, so that a parser working in place could really alter it and be found out.
    char line[] = "nokaslr efi=nochunk video=efifb:auto -- quiet";
    const std::string before = line;
    EXPECT_EQ(parse(line), EFI_SUCCESS);
    // The explicit length compares all bytes, even if a terminator had been written between two
    // words.
    EXPECT_EQ(std::string(line, sizeof(line) - 1), before);
    auto alloc = fw().calls("AllocatePool");
    ASSERT_EQ(alloc.size(), 1u);
    EXPECT_EQ(alloc[0].args[0], (uint64_t)EfiLoaderData);
    // The copy needs one byte more than the text, for its terminator.
    EXPECT_EQ(alloc[0].args[1], before.size() + 1);
    EXPECT_EQ(fw().count("FreePool"), 1u);
}

TEST_P(options, video_hands_the_efifb_text_to_the_graphics_set_up)
{
    // An empty text leaves an earlier choice in place, so "mode=1,list" followed by "efifb:" stays
    // a list request. A later text with content replaces it, as the resolution does. Both the word
    // and the prefix are matched by case.
    struct {
        const char* cmdline;
        uint32_t kind;
    } const cases[] = {
        {"video=efifb:auto", EFIFB_AUTO},
        {"video=efifb:", EFIFB_NONE},
        {"video=efifb:mode=1,list video=efifb:", EFIFB_LIST},
        {"video=efifb:mode=1,list video=efifb:1024x768-rgb", EFIFB_RESOLUTION},
        {"video=\"efifb:auto\"", EFIFB_AUTO},
        {"video=vesafb:auto video video= video=efifb", EFIFB_NONE},
        {"VIDEO=efifb:auto video=EFIFB:auto", EFIFB_NONE},
    };
    for (const auto& c : cases) {
        restart();
        EXPECT_EQ(parse(c.cmdline), EFI_SUCCESS);
        EXPECT_EQ(efifb_request.kind, c.kind) << c.cmdline;
    }
}

// The parser sees the first 2047 bytes only.
TEST_P(options, an_option_past_byte_2047_is_not_seen)
{
    // The padding is one long unknown word, followed by a space and 7 letters. With 2039 the line
    // is 2039 + 1 + 7 = 2047 bytes and just fits; one more byte of padding cuts off the last
    // letter.
    struct {
        size_t padding;
        bool seen;
    } const cases[] = {
        {2039, true},  // "nokaslr" ends exactly at byte 2047
        {2040, false}, // "nokasl" is all that is left
        {2047, false}, // it starts after the window
    };
    for (const auto& c : cases) {
        restart();
        std::string line = std::string(c.padding, 'a') + " nokaslr";
        EXPECT_EQ(parse(line.c_str()), EFI_SUCCESS);
        EXPECT_EQ(stub_nokaslr, c.seen) << c.padding;
        // The lines are 2047, 2048 and 2055 bytes long, yet each asks for 2048 bytes: the window
        // plus a terminator.
        EXPECT_EQ(fw().calls("AllocatePool")[0].args[1], std::min<size_t>(line.size(), 2047) + 1);
    }
}

TEST_P(options, a_failed_allocation_returns_its_status_and_changes_nothing)
{
    fw().fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    // Each word here would change a setting on its own, so a partial parse before the failure
    // could not go unnoticed.
    EXPECT_EQ(parse("nokaslr quiet efi=nochunk,nosoftreserve,disable_early_pci_dma"),
              EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(current(), settings_view{});
    // The failure is reported by status alone, with no message on the console.
    EXPECT_TRUE(fw().console().empty());
}

} // namespace
