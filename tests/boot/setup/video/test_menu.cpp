// The interactive menu of vid_mode "ask": its prompt and timeout, the list
// (order, keys, layout), the entry editing and how entries are read.
#include <cstdio>

#include "video_test.h"

namespace {

const char kPrompt[] = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n";
const char kHeading[] = "Mode: Resolution:  Type: ";
const char kEntry[] = "Enter a video mode or \"scan\" to scan for additional modes: ";

// The list of the default fake VGA with its VBE BIOS: the VGA card's seven
// text modes, then the four VBE modes that qualify, in the BIOS's order.
const char kList[] =
    "Mode: Resolution:  Type: \n"
    "0 F00   80x25      VGA   \n"
    "1 F01   80x50      VGA   \n"
    "2 F02   80x43      VGA   \n"
    "3 F03   80x28      VGA   \n"
    "4 F05   80x30      VGA   \n"
    "5 F06   80x34      VGA   \n"
    "6 F07   80x60      VGA   \n"
    "7 301  640x480x8   VESA  \n"
    "8 308   80x60      VESA  \n"
    "9 311  640x480x16  VESA  \n"
    "a 318 1024x768x32  VESA  \n";

struct Menu : VideoTest {
    uint16_t ask(const std::string& typed_keys)
    {
        keys(typed_keys);
        select(RM_VIDEO_ASK);
        return bp().hdr.vid_mode;
    }
};

TEST_F(Menu, TimeoutKeepsTheCurrentMode)
{
    forget_calls();
    EXPECT_EQ(ask(""), RM_VIDEO_CURRENT);
    EXPECT_EQ(m->tty, crlf(kPrompt));
    EXPECT_EQ(mode_sets(), 0u);
    EXPECT_EQ(m->count_int(0x1a), 31u) << "thirty counted seconds after the first reading";
}

TEST_F(Menu, PendingKeysAreDiscarded)
{
    m->keys = {'1', '\r'}; // typed before the prompt
    EXPECT_EQ(ask(" "), RM_VIDEO_CURRENT);
    EXPECT_TRUE(m->keys.empty());
}

TEST_F(Menu, OtherKeysRingTheBell)
{
    EXPECT_EQ(ask("xq "), RM_VIDEO_CURRENT);
    EXPECT_EQ(m->tty, crlf(kPrompt) + "\a\a");
}

TEST_F(Menu, ListShowsEveryCardInOrder)
{
    EXPECT_EQ(ask("\r\r"), RM_VIDEO_CURRENT) << "an empty entry keeps the mode";
    EXPECT_EQ(m->tty, crlf(std::string(kPrompt) + kList + kEntry + "\n"));
}

TEST_F(Menu, EntryIsReadAsHexadecimalDigitsAndLetters)
{
    struct {
        const char* typed;
        uint16_t mode;
        uint8_t lines;
    } cases[] = {
        {"F00", 0x0f00, 25}, {"f01", 0x0f01, 50}, {"1", 0x0001, 50},
        {"a", 0x000a, 25},   // the eleventh shown mode: VESA 0x318 (graphics)
        {"318", 0x0318, 25}, {"3250", 0x3250, 50},
    };
    for (const auto& c : cases) {
        start(fakevga::Kind::Vga);
        EXPECT_EQ(ask(std::string("\r") + c.typed + "\r"), c.mode) << c.typed;
        EXPECT_EQ(si().orig_video_lines, c.lines) << c.typed;
    }
}

TEST_F(Menu, LetterSelectsTheEleventhShownMode)
{
    EXPECT_EQ(ask("\ra\r"), 0x000a);
    EXPECT_EQ(card().vbe_sets, std::vector<uint16_t>{0x4118});
    EXPECT_EQ(si().orig_video_isVGA, 0x23);
}

TEST_F(Menu, FifthCharacterIsIgnoredAndBackspaceEdits)
{
    // "f0017" keeps "f001"; two backspaces and "0" give "f00".
    EXPECT_EQ(ask("\r\bf0017\b\b0\r"), 0x0f00);
    std::string tty = m->tty;
    std::string tail = tty.substr(tty.find(kEntry) + sizeof(kEntry) - 1);
    EXPECT_EQ(tail, "f001\b \b\b \b0\r\n");
}

TEST_F(Menu, OtherKeysAtTheEntryAreIgnored)
{
    EXPECT_EQ(ask("\r-F.0 0\x1b\r"), 0x0f00);
}

TEST_F(Menu, ScanAddsTheBiosModesAndRedraws)
{
    for (const char* scan : {"scan", "SCAN", "ScAn"}) {
        start(fakevga::Kind::Vga);
        forget_calls();
        EXPECT_EQ(ask(std::string("\r") + scan + "\r123\r"), 0x0123) << scan;
        const std::string& tty = m->tty;
        size_t first = tty.find(crlf(kList));
        ASSERT_NE(first, std::string::npos) << tty;
        std::string after_scan = std::string(kList) +
                                 "b 123  132x25      BIOS  \n"
                                 "c 154  132x43      BIOS  \n" +
                                 kEntry + "123\n";
        EXPECT_NE(tty.find(crlf(after_scan)), std::string::npos) << tty;
        EXPECT_EQ(si().orig_video_cols, 132);
        EXPECT_EQ(si().orig_video_mode, 0x23);
    }
}

TEST_F(Menu, ScanRunsTheUnsafeProbesOnce)
{
    keys("\rscan\rscan\r\r");
    select(RM_VIDEO_ASK);
    EXPECT_EQ(rm_video_cards[2].nmodes, 2u);
    // The BIOS probe tried 0x14-0x7f once: mode 0x23 was set once.
    EXPECT_EQ(int10_count(0x0023), 1u);
}

TEST_F(Menu, UndefinedAnswerAsksAgain)
{
    // "zz" is 0x253: a VESA number the BIOS does not describe.
    keys("\rzz\r");
    EXPECT_EQ(ask("\rf00\r"), 0x0f00);
    const std::string& tty = m->tty;
    size_t msg = tty.find(crlf("Undefined video mode number: 253\n"));
    ASSERT_NE(msg, std::string::npos) << tty;
    EXPECT_NE(tty.find(crlf(kPrompt), msg), std::string::npos) << "the menu starts over";
}

// More than 19 modes: three to a line, the heading three times, and keys
// run out after "z".
TEST_F(Menu, ManyModesThreePerLine)
{
    for (uint16_t n = 0x140; n < 0x160; n++) {
        card().vbe_modes.push_back({n, fakevga::mode_info(0x9b, 640, static_cast<uint16_t>(n), 32), true});
        card().vbe_list.insert(card().vbe_list.end() - 2, n);
    }
    EXPECT_EQ(ask("\r\r"), RM_VIDEO_CURRENT);

    std::string expect = std::string(kPrompt) + kHeading + kHeading + kHeading + "\n";
    std::vector<std::string> entries;
    const char* keys36 = "0123456789abcdefghijklmnopqrstuvwxyz";
    auto add = [&](uint16_t mode, int x, const char* res, const char* type) {
        char buf[64];
        char key = entries.size() < 36 ? keys36[entries.size()] : ' ';
        std::snprintf(buf, sizeof(buf), "%c %03X %4dx%-7s %-6s", key, mode, x, res, type);
        entries.push_back(buf);
    };
    const struct { uint16_t mode; const char* res; } vga[] = {
        {0xf00, "25"}, {0xf01, "50"}, {0xf02, "43"}, {0xf03, "28"}, {0xf05, "30"}, {0xf06, "34"}, {0xf07, "60"}};
    for (const auto& v : vga)
        add(v.mode, 80, v.res, "VGA");
    add(0x301, 640, "480x8", "VESA");
    add(0x308, 80, "60", "VESA");
    add(0x311, 640, "480x16", "VESA");
    add(0x318, 1024, "768x32", "VESA");
    for (uint16_t n = 0x140; n < 0x160; n++)
        add(static_cast<uint16_t>(n + 0x200), 640, (std::to_string(n) + "x32").c_str(), "VESA");
    for (size_t i = 0; i < entries.size(); i++) {
        expect += entries[i];
        if (i % 3 == 2)
            expect += "\n";
    }
    if (entries.size() % 3)
        expect += "\n";
    expect += std::string(kEntry) + "\n";
    EXPECT_EQ(entries.size(), 43u);
    EXPECT_EQ(m->tty, crlf(expect));
}

// The menu shows a mode only when both dimensions are known, but a numeric
// position counts every mode with either: a listed mode of width 0 shifts
// the numbers. Kept so: loaders' numeric requests count this way.
TEST_F(Menu, PositionsCountModesTheMenuHides)
{
    card().vbe_modes.insert(card().vbe_modes.begin(), {0x107, fakevga::mode_info(0x07, 0, 30, 0, 0, 4), true});
    card().vbe_list.insert(card().vbe_list.begin(), 0x107);
    EXPECT_EQ(ask("\r7\r"), 0x0007);
    std::string tty = m->tty;
    EXPECT_EQ(tty.find("307"), std::string::npos) << "a mode without width is not shown";
    EXPECT_NE(tty.find("7 301  640x480x8   VESA  \r\n"), std::string::npos) << tty;
    // Position 7 is the hidden 0x307, not the 0x301 shown as "7".
    ASSERT_FALSE(card().vbe_sets.empty());
    EXPECT_EQ(card().vbe_sets.back(), 0x0107);
    EXPECT_EQ(vs().graphic_mode, 0);
}

} // namespace
