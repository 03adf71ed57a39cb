// Port I/O table and early console: exact port traces of the UART set-up for
// every "earlyprintk" and "console" form, the serial wait, and the VGA text
// side (cursor in the page, scrolling, geometry and cursor bounds) on a host
// array.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/extract/console.h"
#include "standins/boot_platform/fake_platform.h"
#include "tests/support/boot_page.h"
#include "tests/boot/extract/support/console_fixture.h"

namespace {

using fake_platform::port_access;
using trace_t = std::vector<port_access>;

// The tests write down the exact list of port accesses they expect and compare it with the list
// recorded by a fake port device, so a missing, extra or reordered access fails. These two helpers
// build the entries; for a read, the value is what the port returned. The serial tests feed option
// strings to the console set-up and then check the UART's state. The screen tests point the
// console at a host array and check its cells together with the cursor kept in the boot page.
port_access in8(uint16_t port, uint16_t v) { return {port_access::IN8, port, v}; }
port_access out8(uint16_t port, uint16_t v) { return {port_access::OUT8, port, v}; }

// The set-up sequence of a UART whose line control reads back 3 once it has
// been written.
trace_t setup_trace(uint16_t p, uint16_t divisor)
{
    // Bit 7 of line control (0x83) turns ports p and p + 1 into the divisor's low and high bytes,
    // so it must be set before they are written and cleared after, or later data would change the
    // speed. A divisor of 384 is written as 0x80, then 0x01.
    return {out8(p + 3, 3), out8(p + 1, 0), out8(p + 2, 0), out8(p + 4, 3), in8(p + 3, 3),
            out8(p + 3, 0x83), out8(p, divisor & 0xff), out8(p + 1, divisor >> 8), out8(p + 3, 3)};
}

// Reading back the divisor a UART was left with (line control reads 0).
trace_t readback_trace(uint16_t p, uint16_t divisor)
{
    // Line control is 0 because the fake UART has not been set up yet. Bit 7 is raised only while
    // the divisor is read, then the old value is put back.
    return {in8(p + 3, 0), out8(p + 3, 0x80), in8(p, divisor & 0xff), in8(p + 1, divisor >> 8),
            out8(p + 3, 0)};
}

// Renders a trace as text for failure messages. Whatever is not an 8-bit read prints as "out",
// 16-bit writes included.
std::string describe(const trace_t& t)
{
    std::string s;
    char buf[48];
    for (const auto& a : t) {
        snprintf(buf, sizeof(buf), "%s(%#x,%#x) ", a.kind == port_access::IN8 ? "in" : "out", a.port, a.value);
        s += buf;
    }
    return s;
}

class Console : public FakeConsoleTest {
protected:
    // A new fixture object is built for each test, so the cursor and command line in this page do
    // not carry over.
    BootPage page;
};

struct serial_row {
    const char* cmdline;
    uint16_t port;       // 0: no serial console
    uint16_t divisor;    // programmed divisor
    uint16_t preset;     // divisor the UART holds beforehand
    bool readback;       // the set-up reads the preset divisor first
};

TEST_F(Console, SerialOptionForms)
{
    // The divisor is 115200 / baud in whole numbers: 19200 gives 6, 230400 gives 0. With no usable
    // baud, 9600 applies and gives 12. A "console=uart" form without a baud keeps the speed the
    // UART already has: divisor 3 is read back as 38400 and programmed as 3 again. "earlyprintk"
    // takes precedence once it has chosen a port; "vga" chooses none and leaves the choice to
    // "console". Port 1016 is 0x3f8 in decimal.
    const serial_row rows[] = {
        {"earlyprintk=serial", 0x3f8, 12, 0, false},
        {"earlyprintk=ttyS1,115200", 0x2f8, 1, 0, false},
        {"earlyprintk=serial,ttyS1,115200", 0x2f8, 1, 0, false},
        {"earlyprintk=serial,0x2e8,38400", 0x2e8, 3, 0, false},
        {"earlyprintk=serial,0x,115200", 0x3f8, 12, 0, false},
        {"earlyprintk=ttyS7", 0x3f8, 12, 0, false},
        {"earlyprintk=ttyS0,19200", 0x3f8, 6, 0, false},
        {"earlyprintk=,ttyS1,19200", 0x2f8, 6, 0, false},
        {"earlyprintk=serial,115200", 0x3f8, 1, 0, false},
        {"earlyprintk=serial,0x3f8,0", 0x3f8, 12, 0, false},
        {"earlyprintk=serial,ttyS0,230400", 0x3f8, 0, 0, false},
        {"earlyprintk=serial,0x0,57600", 0x3f8, 12, 0, false}, // port 0: default, baud from position 7
        // A bare "ttyS" ends the value: the baud is not read past its end,
        // not even from what an earlier, longer occurrence left in the buffer.
        {"earlyprintk=ttyS", 0x3f8, 12, 0, false},
        {"earlyprintk=serial,ttyS", 0x3f8, 12, 0, false},
        {"earlyprintk=ttyS1,57600 earlyprintk=ttyS", 0x3f8, 12, 0, false},
        {"earlyprintk=vga", 0, 0, 0, false},
        {"earlyprintk=vga console=uart,io,0x2f8,57600", 0x2f8, 2, 0, false},
        {"earlyprintk=ttyS1 console=uart,io,0x3f8,57600", 0x2f8, 12, 0, false},
        {"console=uart8250,io,0x3f8,57600", 0x3f8, 2, 0, false},
        {"console=uart,io,1016,115200", 0x3f8, 1, 0, false},
        {"console=uart,io,0x2f8", 0x2f8, 1, 1, true},
        {"console=uart,io,0x2f8", 0x2f8, 12, 12, true},
        {"console=uart8250,io,0x3f8 x", 0x3f8, 3, 3, true},
        // A divisor of 0 left in the UART, or a baud of 0, is never divided by.
        {"console=uart,io,0x2f8", 0x2f8, 12, 0, true},
        {"console=uart,io,0x3f8,0", 0x3f8, 12, 0, false},
        {"console=uart,io,0x3f8,", 0x3f8, 12, 0, false},
        {"console=ttyS0", 0, 0, 0, false},
        {"console=uart,io,0", 0, 0, 0, false},
        {"console=uart,io,0x10000,9600", 0, 0, 0, false},
        {"console=uart8250,mmio,0xfe000000", 0, 0, 0, false},
        {"quiet", 0, 0, 0, false},
        {"", 0, 0, 0, false},
    };
    for (const serial_row& r : rows) {
        SCOPED_TRACE(r.cmdline);
        // The whole trace is compared for each row, so the devices and their record must start
        // afresh here.
        fake_platform::ports_install();
        fake_platform::uart_add(0x3f8, r.preset);
        fake_platform::uart_add(0x2f8, r.preset);
        fake_platform::uart_add(0x2e8, r.preset);
        // The fixture clears this only once per test. Left alone, a port chosen by one row would
        // still be set in rows that expect none.
        early_console.serial_base = 0;
        page.set_cmdline(r.cmdline);

        early_console_setup();

        // For rows without a port this stays empty: the set-up may not touch any port at all, not
        // even to probe.
        trace_t expected;
        if (r.port) {
            if (r.readback)
                expected = readback_trace(r.port, r.preset);
            trace_t s = setup_trace(r.port, r.divisor);
            expected.insert(expected.end(), s.begin(), s.end());
        }
        EXPECT_EQ(fake_platform::port_trace(), expected)
            << "got " << describe(fake_platform::port_trace()) << "\nwant " << describe(expected);
        EXPECT_EQ(early_console.serial_base, r.port);
        if (r.port) {
            // The trace shows what was sent; these two check what the device ended up with,
            // including that the divisor latch is closed again.
            EXPECT_EQ(fake_platform::uart_divisor(r.port), r.divisor);
            EXPECT_EQ(fake_platform::uart_lcr(r.port), 3);
        }
    }
}

TEST_F(Console, NoCommandLineSetsUpNothing)
{
    page.set_cmdline_addr(0);
    early_console_setup();
    EXPECT_TRUE(fake_platform::port_trace().empty());
    EXPECT_EQ(early_console.serial_base, 0u);
}

TEST_F(Console, SerialPortSetupDivisors)
{
    struct row {
        uint64_t baud;
        uint16_t divisor;
    };
    // Baud 0 falls back to divisor 12 instead of dividing by zero. Rates above 115200 give 0. Baud
    // 1 gives 115200, which is 0x1c200, and only the low 16 bits, 0xc200, reach the two divisor
    // ports.
    const row rows[] = {{115200, 1}, {57600, 2}, {38400, 3}, {9600, 12}, {300, 384},
                        {0, 12}, {115201, 0}, {1000000, 0}, {1, 0xc200}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.baud);
        fake_platform::ports_install();
        fake_platform::uart_add(0x3f8);
        serial_port_setup(0x3f8, r.baud);
        EXPECT_EQ(fake_platform::port_trace(), setup_trace(0x3f8, r.divisor));
        EXPECT_EQ(early_console.serial_base, 0x3f8u);
    }
}

TEST_F(Console, SerialLineFeedIsCarriageReturnLineFeed)
{
    fake_platform::uart_add(0x3f8);
    early_console.serial_base = 0x3f8;
    console_write("a\nb\n");
    EXPECT_EQ(fake_platform::uart_output(0x3f8), "a\r\nb\r\n");
}

TEST_F(Console, DeadUartCostsExactlyTheStatusPollLimit)
{
    fake_platform::uart_add(0x3f8, 0, /*dead=*/true);
    early_console.serial_base = 0x3f8;
    serial_write_byte('x');
    // 0x3fd is the line status port, base + 5. The wait gives up after 0xffff reads and sends the
    // byte regardless, so a dead UART slows output down but cannot hang it.
    EXPECT_EQ(fake_platform::port_reads(0x3fd), 0xffffu);
    EXPECT_EQ(fake_platform::port_writes(), trace_t{out8(0x3f8, 'x')}) << "written anyway";
    fake_platform::ports_clear_trace();
    console_write("\n");
    // One line feed goes out as two bytes, CR and LF, and each waits through its own full poll
    // limit.
    EXPECT_EQ(fake_platform::port_reads(0x3fd), 2u * 0xffff);
}

TEST_F(Console, ReadyUartPollsOnce)
{
    fake_platform::uart_add(0x3f8);
    early_console.serial_base = 0x3f8;
    serial_write_byte('y');
    // Status 0x60 says the transmitter is empty, so a single read is enough before the byte is
    // written.
    EXPECT_EQ(fake_platform::port_trace(), (trace_t{in8(0x3fd, 0x60), out8(0x3f8, 'y')}));
}

TEST_F(Console, Hex64IsSixteenDigitsOneWriteEach)
{
    fake_platform::uart_add(0x3f8);
    early_console.serial_base = 0x3f8;
    fake_platform::vga_screen screen;
    fake_platform::vga_install(screen, 80, 25);
    console_write_hex64(0x1f);
    EXPECT_EQ(fake_platform::uart_output(0x3f8), "000000000000001f");
    EXPECT_EQ(fake_platform::vga_row(screen, 80, 0).substr(0, 17), "000000000000001f ");
    // One cursor update (four CRTC writes) per digit.
    size_t crtc = 0;
    // The trace also holds the UART's writes, so only the CRTC's index and data ports are counted:
    // 16 digits at 4 writes each make 64.
    for (const auto& a : fake_platform::port_writes())
        crtc += a.port == 0x3d4 || a.port == 0x3d5;
    EXPECT_EQ(crtc, 64u);
    // Adding the UART again starts it with empty output, so the next check sees the second number
    // alone.
    fake_platform::uart_add(0x3f8);
    console_write_hex64(0xfedcba9876543210ull);
    EXPECT_EQ(fake_platform::uart_output(0x3f8), "fedcba9876543210");
}

TEST_F(Console, PortTableNullSlotsRunTheDefaults)
{
    // With an empty table the accessors must fall back to the built-in routines rather than call a
    // null pointer. Console output therefore works before anything has been installed.
    port_io_ops = {};
    EXPECT_EQ(io_in8(0x3fd), 0xff); // the host default: no I/O space
    io_out8(1, 0x80);
    io_out16(1, 0x80);
    port_io_install_defaults();
    EXPECT_EQ(port_io_ops.in8, &port_in8);
    EXPECT_EQ(port_io_ops.out8, &port_out8);
    EXPECT_EQ(port_io_ops.out16, &port_out16);
    // A replacement table (as a TDX guest installs) takes every access.
    fake_platform::ports_install();
    // The value comes first and the port second, as the expected entry shows: 0x1234 goes to port
    // 0x604.
    io_out16(0x1234, 0x604);
    EXPECT_EQ(fake_platform::port_trace(), (trace_t{{port_access::OUT16, 0x604, 0x1234}}));
}

// ---------------------------------------------------------------------------
// VGA text side
// ---------------------------------------------------------------------------

trace_t cursor_trace(uint16_t crtc, uint32_t pos)
{
    // CRTC registers 14 and 15 hold the cursor's high and low byte; each is selected through the
    // index port and written through the next port. The position counts cells, not bytes: row 4,
    // column 4 of 80 columns is 324, sent as 0x01 and 0x44.
    return {out8(crtc, 14), out8(crtc + 1, (pos >> 8) & 0xff), out8(crtc, 15), out8(crtc + 1, pos & 0xff)};
}

TEST_F(Console, EightyCharactersWrapToTheNextRow)
{
    fake_platform::vga_screen screen;
    fake_platform::vga_install(screen, 80, 25);
    std::string line(80, 'x');
    console_write(line.c_str());
    EXPECT_EQ(page.bp->screen_info.orig_x, 0);
    EXPECT_EQ(page.bp->screen_info.orig_y, 1);
    EXPECT_EQ(fake_platform::vga_row(screen, 80, 0), line);
    // The wrap happens right after the 80th character, not when an 81st arrives, so the cursor is
    // already at cell 80. The whole string costs one cursor update, and with no serial port chosen
    // nothing else is in the trace.
    EXPECT_EQ(fake_platform::port_trace(), cursor_trace(0x3d4, 80));
}

TEST_F(Console, CursorContinuesFromThePage)
{
    fake_platform::vga_screen screen;
    fake_platform::vga_install(screen, 80, 25);
    page.bp->screen_info.orig_x = 10;
    page.bp->screen_info.orig_y = 3;
    // Output resumes at row 3, column 10. After the line feed, "cd", the tab and "e" take one cell
    // each, which leaves the cursor at column 4.
    console_write("ab\ncd\te");
    EXPECT_EQ(fake_platform::vga_row(screen, 80, 3).substr(10, 2), "ab");
    EXPECT_EQ(fake_platform::vga_row(screen, 80, 4).substr(0, 4), "cd\te") << "only LF is interpreted";
    EXPECT_EQ(page.bp->screen_info.orig_x, 4);
    EXPECT_EQ(page.bp->screen_info.orig_y, 4);
    EXPECT_EQ(fake_platform::port_trace(), cursor_trace(0x3d4, 4 * 80 + 4));
    // Attributes are never written.
    for (uint32_t x = 0; x < 80; x++)
        EXPECT_EQ(fake_platform::vga_attr(screen, 80, x, 4), 0x07);
}

TEST_F(Console, LineFeedOnTheLastRowScrolls)
{
    fake_platform::vga_screen screen;
    fake_platform::vga_install(screen, 80, 25);
    for (uint32_t y = 0; y < 25; y++) {
        for (uint32_t x = 0; x < 80; x++) {
            // Each cell is a character byte followed by an attribute byte. Giving every row its
            // own letter and attribute shows whether a scroll moves both.
            screen.mem[(y * 80 + x) * 2] = (uint8_t)('A' + y);
            screen.mem[(y * 80 + x) * 2 + 1] = (uint8_t)(0x10 + y);
        }
    }
    page.bp->screen_info.orig_x = 5;
    page.bp->screen_info.orig_y = 24;
    // The two letters land on row 24 at columns 5 and 6, then the line feed scrolls them up to row
    // 23. The cursor stays on row 24, back in column 0.
    console_write("ab\n");
    EXPECT_EQ(page.bp->screen_info.orig_x, 0);
    EXPECT_EQ(page.bp->screen_info.orig_y, 24);
    // Row 23 is left out because it holds the two letters just written and is checked separately
    // below.
    for (uint32_t y = 0; y < 23; y++) {
        EXPECT_EQ(fake_platform::vga_row(screen, 80, y), std::string(80, (char)('A' + y + 1))) << y;
        EXPECT_EQ(fake_platform::vga_attr(screen, 80, 0, y), 0x10 + y + 1);
    }
    std::string row23(80, 'Y');
    row23[5] = 'a';
    row23[6] = 'b';
    EXPECT_EQ(fake_platform::vga_row(screen, 80, 23), row23);
    EXPECT_EQ(fake_platform::vga_row(screen, 80, 24), std::string(80, ' '));
    EXPECT_EQ(fake_platform::vga_attr(screen, 80, 0, 24), 0x10 + 24) << "last row keeps its attributes";
}

TEST_F(Console, MonochromeCrtcPort)
{
    fake_platform::vga_screen screen;
    fake_platform::vga_install(screen, 80, 25, 0x07, VGA_CRTC_MONO_INDEX);
    console_write("z");
    EXPECT_EQ(fake_platform::port_trace(), cursor_trace(0x3b4, 1));
}

TEST_F(Console, NoGeometryOrNoPageKeepsTheScreenDark)
{
    fake_platform::vga_screen screen;
    fake_platform::uart_add(0x3f8);
    // The three rounds take away the column count, the row count and the page itself in turn. Each
    // must suppress the screen output and leave the serial output working.
    for (int which = 0; which < 3; which++) {
        SCOPED_TRACE(which);
        fake_platform::vga_install(screen, which == 0 ? 0 : 80, which == 1 ? 0 : 25);
        boot_params* saved_page = active_boot_params;
        if (which == 2)
            active_boot_params = nullptr;
        early_console.serial_base = 0x3f8;
        fake_platform::ports_clear_trace();
        console_write("q");
        active_boot_params = saved_page;
        EXPECT_EQ(screen.mem[0], ' ');
        for (const auto& a : fake_platform::port_writes())
            EXPECT_EQ(a.port, 0x3f8) << "serial only";
    }
    // The UART was added once, before the loop, and clearing the trace does not empty its output,
    // so one "q" per round has piled up.
    EXPECT_EQ(fake_platform::uart_output(0x3f8), "qqq");
}

TEST_F(Console, LoaderCursorOutsideTheScreenStaysInside)
{
    fake_platform::vga_screen screen;
    fake_platform::vga_install(screen, 80, 25);
    // The loader supplies these values, so they cannot be used as offsets unchecked. The text must
    // appear at the start of the last row, with no cell changed beyond the visible 80 * 25.
    page.bp->screen_info.orig_x = 200;
    page.bp->screen_info.orig_y = 200;
    console_write("hi");
    EXPECT_LT(page.bp->screen_info.orig_x, 80);
    EXPECT_LT(page.bp->screen_info.orig_y, 25);
    EXPECT_EQ(fake_platform::vga_row(screen, 80, 24).substr(0, 2), "hi");
    for (size_t i = 80 * 25 * 2; i < VGA_TEXT_WINDOW; i += 2)
        ASSERT_EQ(screen.mem[i], ' ') << i;
}

TEST_F(Console, GeometryBeyondTheWindowIsBounded)
{
    fake_platform::vga_screen screen;
    // 255 * 255 cells of 2 bytes would take 130050 bytes. The 300 lines below exceed even 255
    // rows, so the output has to scroll, whatever row limit the console settles on.
    fake_platform::vga_install(screen, 255, 255);
    std::string text;
    for (int i = 0; i < 300; i++)
        text += "line " + std::to_string(i) + "\n";
    console_write(text.c_str());
    for (size_t i = VGA_TEXT_WINDOW; i < sizeof(screen.mem); i++)
        ASSERT_EQ(screen.mem[i], 0) << "byte past the window written: " << i;
    EXPECT_LT((uint32_t)page.bp->screen_info.orig_y * 255 * 2, VGA_TEXT_WINDOW);
}

TEST_F(Console, ScrollEntryPoint)
{
    fake_platform::vga_screen screen;
    fake_platform::vga_install(screen, 4, 3);
    // With 4 columns, row 1 starts at cell 4, which is byte 8.
    screen.mem[8] = 'm'; // row 1, column 0
    vga_text_scroll();
    EXPECT_EQ(fake_platform::vga_row(screen, 4, 0), "m   ");
    EXPECT_EQ(fake_platform::vga_row(screen, 4, 2), "    ");
}

} // namespace
