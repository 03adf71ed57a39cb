// Command-line finders and the serial console set-up.
#include <vector>

#include "rm_test.h"

using RmOptions = RmTest;

// The result is the full length of the value even when the buffer is too small: "serial" with size
// 4 returns 6 and stores "ser" plus the terminator. An empty value returns 0, a missing name -1.
// When a name occurs twice, the last one wins.
TEST_F(RmOptions, ValueFinder)
{
    struct {
        const char* line;
        const char* name;
        int size;
        int result;
        const char* buf;
    } cases[] = {
        {"console=ttyS0 console=uart,io,0x3f8", "console", 64, 13, "uart,io,0x3f8"},
        {"earlyprintk=serial", "earlyprintk", 4, 6, "ser"},
        {"a console=", "console", 64, 0, ""},
        {"consolex=1 xconsole=1", "console", 64, -1, ""},
        {"cons console=x", "console", 64, 1, "x"},
        {"edd=skipmbrX", "edd", 8, 8, "skipmbr"},
        {"\tedd=on\n", "edd", 8, 2, "on"},
        {"", "edd", 8, -1, ""},
        {"=x", "", 8, 1, "x"},
    };
    for (const auto& c : cases) {
        m->put_cmdline(0x20000, c.line);
        char buf[64];
        // The fill keeps an untouched buffer from passing as the empty string that a failed search
        // must leave.
        std::memset(buf, 'Q', sizeof(buf));
        EXPECT_EQ(rm_option_value(0x20000, c.name, buf, c.size), c.result) << c.line;
        EXPECT_STREQ(buf, c.buf) << c.line;
    }
    // Address 0 means there is no line at all; that case returns before the buffer is cleared.
    char buf[4] = "zz";
    EXPECT_EQ(rm_option_value(0, "x", buf, 4), -1);
    EXPECT_STREQ(buf, "zz"); // untouched without a line
}

// A hit returns the position of the word counted from 1, so "quiet nokaslr" gives 7. A miss gives
// 0 and a missing line -1, which callers testing for non-zero take as set. A word that is only the
// start of the name, such as "nokas", hides the word after it, while "nokasx" does not.
TEST_F(RmOptions, FlagFinder)
{
    struct {
        const char* line;
        const char* name;
        int result;
    } cases[] = {
        {"nokaslr", "nokaslr", 1},      {"quiet nokaslr", "nokaslr", 7}, {"nokaslrx", "nokaslr", 0},
        {"nokaslr=1", "nokaslr", 0},    {"nokas nokaslr", "nokaslr", 0}, {"nokasx nokaslr", "nokaslr", 8},
        {"quie quiet", "quiet", 0},     {"a\tquiet", "quiet", 3},        {"", "quiet", 0},
        {"debug quiet", "", 0},
    };
    for (const auto& c : cases) {
        m->put_cmdline(0x20000, c.line);
        EXPECT_EQ(rm_option_flag(0x20000, c.name), c.result) << c.line;
    }
    EXPECT_EQ(rm_option_flag(0, "quiet"), -1);
}

TEST_F(RmOptions, WindowEndsAtSegmentLimit)
{
    // A line at 0x1008 is read as 0x100:8, so index 0x10000 (linear 0x11000)
    // is never read: a word running into the limit is cut there.
    auto place = [&](uint32_t idx, const char* text) {
        // Fills the window up to its last byte, linear 0x10fff, leaving no terminator inside it,
        // so that the limit alone can end the search.
        std::memset(&m->mem[0x1008], 'x', 0x10000 - 8);
        // Bytes past the limit: a finder that read on would see them as part of the last word and
        // give another result.
        std::memset(&m->mem[0x11000], 'y', 64);
        m->mem[0x11000 + 64] = 0;
        std::memcpy(&m->mem[0x1000 + idx], text, std::strlen(text));
    };
    // The closing blank lands on index 0xffff, the last one that is read, so the word is still
    // complete.
    place(0xfff9, " quiet ");
    EXPECT_EQ(rm_option_flag(0x1008, "quiet"), static_cast<int>(0xfffa - 8 + 1));
    // One byte further on, the "t" is at 0xffff and the blank lies outside, so the flag is not
    // accepted.
    place(0xfffa, " quiet");
    EXPECT_EQ(rm_option_flag(0x1008, "quiet"), 0);
    // A value, unlike a flag, needs no closing blank: it ends at the limit with "b" at 0xffff.
    place(0xfff9, " edd=ab");
    char buf[8];
    EXPECT_EQ(rm_option_value(0x1008, "edd", buf, 8), 2);
    EXPECT_STREQ(buf, "ab");
}

// A line pointer of 0, or one at 1 MiB or above, cannot be read. Values are then reported as
// missing, but each flag asked for counts as present, even a name that is on no line.
TEST_F(RmOptions, UnreachableLineRule)
{
    char buf[8] = "";
    m->set_cmdline("", 0);
    EXPECT_EQ(rm_cmdline_value("edd", buf, 8), -1);
    EXPECT_NE(rm_cmdline_flag("quiet"), 0);
    m->set_cmdline("edd=off quiet", 0x100000);
    EXPECT_EQ(rm_cmdline_value("edd", buf, 8), -1);
    EXPECT_NE(rm_cmdline_flag("quiet"), 0);
    EXPECT_NE(rm_cmdline_flag("anything"), 0);
    // Still below 1 MiB, so the ordinary rules apply again and a missing flag is 0.
    m->set_cmdline("edd=off", 0xfff00);
    EXPECT_EQ(rm_cmdline_value("edd", buf, 8), 3);
    EXPECT_EQ(rm_cmdline_flag("quiet"), 0);
}

namespace {

struct UartProgram {
    uint16_t port;
    uint16_t divisor;
};

// The sequence rm_serial_setup writes, for one port and divisor.
std::vector<std::pair<uint16_t, uint16_t>> program(uint16_t p, uint16_t div, uint8_t lcr = 3)
{
    // Bit 0x80 of line control (p + 3) turns p and p + 1 into the divisor latch. It has to be set
    // before the two divisor bytes and cleared after them, or they would land in the data and
    // interrupt registers.
    return {{p + 3, 3}, {p + 1, 0}, {p + 2, 0}, {p + 4, 3},
            {p + 3, lcr | 0x80}, {p, div & 0xff}, {p + 1, div >> 8}, {p + 3, lcr & 0x7f}};
}

std::vector<std::pair<uint16_t, uint16_t>> writes_of(const fakebios::Machine& m)
{
    std::vector<std::pair<uint16_t, uint16_t>> w;
    for (const auto& x : m.writes)
        w.push_back({x.port, x.value});
    return w;
}

} // namespace

// The divisor is 115200 / baud, so 57600 gives 2, and a missing or zero rate falls back to 9600,
// divisor 12. "earlyprintk" is looked at first; "console" counts only when that yields no port,
// and only in its uart forms with an io address.
TEST_F(RmOptions, ConsoleSetup)
{
    struct {
        const char* line;
        uint16_t port;
        uint16_t divisor;
    } cases[] = {
        {"earlyprintk=serial,ttyS1,115200", 0x2f8, 1},
        {"earlyprintk=serial,ttyS0,115200", 0x3f8, 1},
        {"earlyprintk=serial,0x3e8", 0x3e8, 12},
        {"earlyprintk=serial,0x0,38400", 0x3f8, 12}, // a port of 0 is not stepped over
        {"earlyprintk=serial,0x", 0x3f8, 12},
        {"earlyprintk=ttyS0", 0x3f8, 12},
        {"earlyprintk=ttyS1,57600", 0x2f8, 2},
        {"earlyprintk=serial", 0x3f8, 12},
        {"earlyprintk=serial,ttyS0,0", 0x3f8, 12},
        {"earlyprintk=serial,ttyS0,230400", 0x3f8, 0}, // faster than the clock: divisor 0
        {"earlyprintk=vga", 0, 0},
        {"console=uart8250,io,0x2f8,19200", 0x2f8, 6},
        {"console=uart,io,0x3e8,0", 0x3e8, 12},
        {"console=uart,io,0", 0, 0},
        {"console=ttyS0,9600", 0, 0},
        {"earlyprintk=serial console=uart,io,0x2f8", 0x3f8, 12},
        {"earlyprintk=vga console=uart,io,0x2f8,115200", 0x2f8, 1},
    };
    for (const auto& c : cases) {
        SetUp();
        m->set_cmdline(c.line);
        rm_console_setup();
        EXPECT_EQ(RMS.serial_base, c.port) << c.line;
        // Port 0 in the table means no console was chosen, and then no port may be touched.
        if (c.port) {
            EXPECT_EQ(writes_of(*m), program(c.port, c.divisor)) << c.line;
        } else {
            EXPECT_TRUE(m->writes.empty()) << c.line;
        }
        TearDown();
    }
}

// Without a rate in the option, the one already programmed is kept: the divisor is read from the
// latch and the port is programmed with it again.
TEST_F(RmOptions, ConsoleWithoutBaudReadsTheDivisorBack)
{
    struct {
        uint16_t latch;
        uint16_t divisor;
    } cases[] = {{1, 1}, {12, 12}, {0, 12}}; // 0 read back means the default rate
    for (const auto& c : cases) {
        SetUp();
        m->divisor[0x2f8] = c.latch & 0xff;
        m->divisor[0x2f9] = c.latch >> 8;
        // A known line-control value, so that setting bit 0x80 must write 0x83 and restoring must
        // write 0x03.
        m->regs[0x2fb] = 0x03;
        m->set_cmdline("console=uart8250,io,0x2f8");
        rm_console_setup();
        auto w = writes_of(*m);
        // Stops here if the read-back is missing, since the indexing and the erase below need two
        // elements.
        ASSERT_GE(w.size(), 2u);
        // The read-back: DLAB on, then the line-control value restored.
        EXPECT_EQ(w[0], (std::pair<uint16_t, uint16_t>{0x2fb, 0x83}));
        EXPECT_EQ(w[1], (std::pair<uint16_t, uint16_t>{0x2fb, 0x03}));
        w.erase(w.begin(), w.begin() + 2);
        EXPECT_EQ(w, program(0x2f8, c.divisor)) << c.latch;
        TearDown();
    }
}

// An unreadable line makes flags count as present, but a console needs a value, so none is set up.
TEST_F(RmOptions, ConsoleOnUnreachableLine)
{
    m->set_cmdline("earlyprintk=serial", 0x200000);
    rm_console_setup();
    EXPECT_EQ(RMS.serial_base, 0);
    EXPECT_TRUE(m->writes.empty());
}

TEST_F(RmOptions, KeyboardAndClock)
{
    m->keys = {'x'};
    EXPECT_EQ(rm_kbd_pending(), 1);
    EXPECT_EQ(rm_getchar(), 'x');
    EXPECT_EQ(rm_kbd_pending(), 0);
    m->keys = {'a', 'b', 'c'};
    rm_kbd_flush();
    EXPECT_TRUE(m->keys.empty());

    m->keys = {'k'};
    EXPECT_EQ(rm_getchar_timeout(), 'k');

    // No key: 30 changes of the seconds value, then 0.
    m->rtc_step_every = 3;
    // Restarts the count so that it covers only the call below.
    m->rtc_reads = 0;
    EXPECT_EQ(rm_getchar_timeout(), 0);
    EXPECT_EQ(m->rtc_reads, 30 * 3);
}
