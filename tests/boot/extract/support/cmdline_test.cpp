// Command-line option scanners: the contract cases as tables, the 64 KiB
// window against a guard page, and the page-based wrappers.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "boot/extract/cmdline.h"
#include "tests/support/boot_page.h"

namespace {

// These tests drive two scanners over a NUL-terminated option line: one copies an option's value
// and returns the value's full length, the other returns the 1-based position of a stand-alone
// word. Both take the line's address as a 64-bit integer, which addr_of gets from a string that
// must outlive the call. Tables cover the matching rules, a mapped area with a guard page covers
// the scan limit, and the last test goes through wrappers that find the line in the active boot
// page.
uint64_t addr_of(const std::string& s) { return (uint64_t)(uintptr_t)s.c_str(); }

TEST(CmdlineScanValue, DocumentedCases)
{
    // `size` is what the scanner is told the buffer holds. `result` is the whole value's length
    // even when the copy is cut, or -1 when the option does not occur.
    struct row {
        const char* cmdline;
        const char* option;
        int size;
        int result;
        const char* stored;
    };
    // The last occurrence wins, even when it is empty or shorter. Size 4 on "serial" stores "ser"
    // plus the NUL but still returns 6. Byte 0x01 ends a value as a blank does, while 0xa0 and
    // 0xff belong to it, so bytes must be compared as unsigned. That literal is split because
    // "\x012" would be read as one hex escape.
    const row rows[] = {
        {"console=ttyS0 console=uart,io,0x3f8", "console", 64, 13, "uart,io,0x3f8"},
        {"earlyprintk=serial", "earlyprintk", 4, 6, "ser"},
        {"quiet console=", "console", 64, 0, ""},
        {"consolex=1", "console", 64, -1, ""},
        {"xconsole=1", "console", 64, -1, ""},
        {"cons console=x", "console", 64, 1, "x"},
        {"console", "console", 64, -1, ""},
        {"a=1\tconsole=tab\nb=2", "console", 64, 3, "tab"},
        {"console=a=b", "console", 64, 3, "a=b"},
        {"console=abc console=", "console", 64, 0, ""},
        {"console=long console=x", "console", 64, 1, "x"},
        {"=v", "", 64, 1, "v"},
        {"x=1 =v2", "", 64, 2, "v2"},
        {"Console=x", "console", 64, -1, ""},
        {"mem=\xa0\xff", "mem", 64, 2, "\xa0\xff"},
        {"mem=1\x01" "2", "mem", 64, 1, "1"},
        {"mem=123", "mem", 1, 3, ""},
        {"", "mem", 64, -1, ""},
        {"   ", "mem", 64, -1, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.cmdline) + " / " + r.option);
        std::string line = r.cmdline;
        char buf[64];
        // With the buffer full of 'Z', an expected "" can match only if the scanner stored a NUL
        // itself, which it must do even on a miss.
        std::memset(buf, 'Z', sizeof(buf));
        EXPECT_EQ(cmdline_scan_value(addr_of(line), r.option, buf, r.size), r.result);
        EXPECT_STREQ(buf, r.stored);
    }
}

TEST(CmdlineScanValue, SizeZeroOrNegativeStoresNothing)
{
    std::string line = "mem=123";
    char buf[4] = {'Z', 'Z', 'Z', 'Z'};
    // A size of 0 leaves no room for a NUL, so nothing is stored, yet the length 3 is still
    // returned. The size is signed, and a negative one has to act like 0.
    EXPECT_EQ(cmdline_scan_value(addr_of(line), "mem", buf, 0), 3);
    EXPECT_EQ(buf[0], 'Z');
    EXPECT_EQ(cmdline_scan_value(addr_of(line), "mem", buf, -5), 3);
    EXPECT_EQ(buf[0], 'Z');
}

TEST(CmdlineScanValue, NoCommandLineLeavesTheBufferAlone)
{
    // Address 0 means there is no line at all. Unlike a miss in an existing line, this must not
    // store a NUL, so "keep" survives. The flag scanner also tells the cases apart: -1 here, 0 for
    // a word that is not found.
    char buf[8] = "keep";
    EXPECT_EQ(cmdline_scan_value(0, "console", buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(cmdline_scan_flag(0, "nokaslr"), -1);
}

TEST(CmdlineScanFlag, DocumentedCases)
{
    struct row {
        const char* cmdline;
        const char* option;
        int result;
    };
    // The first match wins, and positions count from 1: in "quiet nokaslr" the word starts at
    // offset 6, giving 7. A word that is a proper prefix of the option hides the next word when
    // one blank separates them, so "nokas nokaslr" gives 0, while a second blank gives 8.
    const row rows[] = {
        {"nokaslr", "nokaslr", 1},
        {"quiet nokaslr", "nokaslr", 7},
        {"nokaslrx", "nokaslr", 0},
        {"nokaslr=1", "nokaslr", 0},
        {"nokas nokaslr", "nokaslr", 0},
        {"nokasx nokaslr", "nokaslr", 8},
        {"nokas  nokaslr", "nokaslr", 8},
        {"quiet\tnokaslr", "nokaslr", 7},
        {"quiet\nnokaslr\n", "nokaslr", 7},
        {"nokaslr nokaslr", "nokaslr", 1},
        {"  nokaslr", "nokaslr", 3},
        {"xnokaslr", "nokaslr", 0},
        {"NOKASLR", "nokaslr", 0},
        {"nokaslr", "", 0},
        {"", "nokaslr", 0},
        {"a b c", "c", 5},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.cmdline) + " / " + r.option);
        std::string line = r.cmdline;
        EXPECT_EQ(cmdline_scan_flag(addr_of(line), r.option), r.result);
    }
}

// The window: 64 KiB from the address rounded down to 16. The readable area
// ends exactly at the window's end, followed by an inaccessible page, and
// holds no NUL at all.
class CmdlineWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        long page = sysconf(_SC_PAGESIZE);
        map_size = CMDLINE_SCAN_WINDOW + (size_t)page;
        // mmap returns a page-aligned address, so rounding down to 16 changes nothing and the
        // window starts exactly at `area`.
        void* m = mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        area = (char*)m;
        // Reading one byte past the window faults here, so an overrun stops the test instead of
        // passing unnoticed.
        ASSERT_EQ(mprotect(area + CMDLINE_SCAN_WINDOW, (size_t)page, PROT_NONE), 0);
    }
    void TearDown() override { munmap(area, map_size); }
    char* area = nullptr;
    size_t map_size = 0;
};

TEST_F(CmdlineWindow, ScanStopsAtTheWindowEnd)
{
    // The command line starts 8 bytes into the window (as at 0x1008), so at
    // most 65528 bytes are examined.
    char* line = area + 8;
    size_t room = CMDLINE_SCAN_WINDOW - 8;
    std::memset(line, 'a', room);
    std::memcpy(line, "console=", 8);
    char buf[16];
    // The value runs to the window's end: 65528 bytes less the 8 of "console=" gives 65520, of
    // which 15 fit beside the NUL.
    EXPECT_EQ(cmdline_scan_value((uint64_t)(uintptr_t)line, "console", buf, sizeof(buf)), (int)room - 8);
    EXPECT_STREQ(buf, std::string(15, 'a').c_str());

    std::memcpy(line + room - 7, " nokasl", 7);
    EXPECT_EQ(cmdline_scan_flag((uint64_t)(uintptr_t)line, "nokasl"), 0) << "the bound is not a word end";
    // Moved one byte down, the word starts at offset room - 7, which is position room - 6. The
    // last byte still holds the old 'l' and must become a blank to end the word.
    std::memcpy(line + room - 8, " nokasl", 7);
    line[room - 1] = ' ';
    EXPECT_EQ(cmdline_scan_flag((uint64_t)(uintptr_t)line, "nokasl"), (int)room - 6);
}

TEST_F(CmdlineWindow, AlignedStartReadsTheWholeWindow)
{
    std::memset(area, ' ', CMDLINE_SCAN_WINDOW);
    std::memcpy(area + CMDLINE_SCAN_WINDOW - 5, "m=xyz", 5);
    char buf[8];
    // The window's end does finish a value, so all of "xyz" counts. The flag scan below needs a
    // real blank or NUL after the word and finds none.
    EXPECT_EQ(cmdline_scan_value((uint64_t)(uintptr_t)area, "m", buf, sizeof(buf)), 3);
    EXPECT_STREQ(buf, "xyz");
    EXPECT_EQ(cmdline_scan_flag((uint64_t)(uintptr_t)area, "m=xyz"), 0);
}

TEST(CmdlinePage, WrappersUseTheActivePage)
{
    BootPage page;
    EXPECT_EQ(boot_cmdline_addr(), 0u);
    char buf[16] = "keep";
    EXPECT_EQ(find_option_value("console", buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(find_option_flag("nokaslr"), -1);

    page.set_cmdline("quiet nokaslr console=ttyS0,115200");
    EXPECT_EQ(boot_cmdline_addr(), addr_of(page.cmdline_storage));
    EXPECT_EQ(find_option_value("console", buf, sizeof(buf)), 12);
    EXPECT_STREQ(buf, "ttyS0,115200");
    EXPECT_EQ(find_option_flag("nokaslr"), 7);
    EXPECT_EQ(find_option_flag("quiet"), 1);
    EXPECT_EQ(find_option_flag("debug"), 0);

    // The active page is a global, so it is put back before the test ends. Without a page the
    // address must come out as 0 rather than through a null pointer.
    boot_params* saved = active_boot_params;
    active_boot_params = nullptr;
    EXPECT_EQ(boot_cmdline_addr(), 0u);
    active_boot_params = saved;
}

} // namespace
