// Command-line option finders, the serial console set-up, and keyboard and
// clock helpers.
#include "boot/setup/setup.h"

namespace {

constexpr uint32_t RM_CMDLINE_REACH = 0x100000; // lines at or above are unreachable
constexpr uint16_t RM_DEFAULT_SERIAL = 0x3f8;
constexpr uint32_t RM_DEFAULT_BAUD = 9600;
constexpr uint32_t RM_UART_CLOCK = 115200;

bool is_sep(uint8_t c)
{
    // Zero is left out because it ends the line rather than a word.
    return c >= 0x01 && c <= 0x20;
}

} // namespace

extern "C" {

// The line is read through FS as segment (addr >> 4) and index (addr & 0xf),
// so the scan ends at index 0x10000 at the latest.
int rm_option_value(uint32_t addr, const char* name, char* buf, int size)
{
    // Returns the full length of the value, or -1 when the option is not found or there is no
    // line. A result of size or more means the copy in buf was cut short. The scan goes on after a
    // match, so the last of several occurrences wins.
    enum { ST_WORDSTART, ST_WORDCMP, ST_WORDSKIP, ST_COPY } state = ST_WORDSTART;
    const char* opptr = nullptr;
    char* bufptr = buf;
    int len = -1;

    if (!addr)
        return -1;

    rm_set_fs(static_cast<uint16_t>(addr >> 4));
    uint32_t pos = addr & 0xf;

    while (pos < 0x10000) {
        uint8_t c = rm_rdfs8(pos++);
        if (!c)
            break;
        switch (state) {
        case ST_WORDSTART:
            if (is_sep(c))
                break;
            state = ST_WORDCMP;
            opptr = name;
            [[fallthrough]];
        case ST_WORDCMP:
            // The name must be used up exactly when '=' arrives: for "edd", the word "edd=off"
            // matches, while "eddx=off" fails at 'x' and a bare "edd" ends without a value.
            if (c == '=' && !*opptr) {
                len = 0;
                // Rewinding here lets a later occurrence overwrite the earlier value.
                bufptr = buf;
                state = ST_COPY;
            } else if (is_sep(c)) {
                state = ST_WORDSTART;
            } else if (c != static_cast<uint8_t>(*opptr++)) {
                state = ST_WORDSKIP;
            }
            break;
        case ST_WORDSKIP:
            if (is_sep(c))
                state = ST_WORDSTART;
            break;
        case ST_COPY:
            if (is_sep(c)) {
                state = ST_WORDSTART;
            } else {
                // One byte is kept for the terminator while len counts on: with size 4, "abcdef"
                // stores "abc" and returns 6.
                if (len < size - 1)
                    *bufptr++ = static_cast<char>(c);
                len++;
            }
            break;
        }
    }
    // An option that is not found leaves an empty string in buf, but a zero address returns
    // earlier and leaves buf untouched.
    if (size)
        *bufptr = '\0';
    return len;
}

int rm_option_flag(uint32_t addr, const char* name)
{
    enum { ST_WORDSTART, ST_WORDCMP, ST_WORDSKIP } state = ST_WORDSTART;
    const char* opptr = nullptr;
    uint32_t wstart = 0;

    if (!addr)
        return -1;

    rm_set_fs(static_cast<uint16_t>(addr >> 4));
    uint32_t pos = addr & 0xf;
    const uint32_t first = pos;

    while (pos < 0x10000) {
        uint8_t c = rm_rdfs8(pos++);
        switch (state) {
        case ST_WORDSTART:
            if (!c)
                return 0;
            if (is_sep(c))
                break;
            state = ST_WORDCMP;
            opptr = name;
            // The position counts from 1, since pos has already moved past the character. In "ro
            // quiet" the word quiet gives 4, and a match on the first word stays distinct from 0
            // for absent.
            wstart = pos - first;
            [[fallthrough]];
        case ST_WORDCMP:
            // The word must end where the name ends, so "quiet=1" does not count as the flag
            // "quiet". The terminating zero is a valid end as well.
            if (!*opptr) {
                if (!c || is_sep(c))
                    return static_cast<int>(wstart);
                state = ST_WORDSKIP;
            } else if (!c) {
                return 0;
            } else if (c != static_cast<uint8_t>(*opptr++)) {
                state = ST_WORDSKIP;
            }
            break;
        case ST_WORDSKIP:
            if (!c)
                return 0;
            if (is_sep(c))
                state = ST_WORDSTART;
            break;
        }
    }
    return 0;
}

int rm_cmdline_value(const char* name, char* buf, int size)
{
    uint32_t addr = RMS.bp.hdr.cmd_line_ptr;
    if (addr >= RM_CMDLINE_REACH)
        return -1;
    return rm_option_value(addr, name, buf, size);
}

int rm_cmdline_flag(const char* name)
{
    uint32_t addr = RMS.bp.hdr.cmd_line_ptr;
    if (addr >= RM_CMDLINE_REACH)
        return 1;
    return rm_option_flag(addr, name);
}

void rm_serial_setup(uint16_t port, uint32_t baud)
{
    const rm_port_io& io = RMS.io;
    io.out8(0x3, port + 3); // 8n1
    io.out8(0, port + 1);   // no interrupts
    io.out8(0, port + 2);   // no FIFO
    io.out8(0x3, port + 4); // DTR + RTS

    // The baud rate must not be zero; both callers replace zero with the default. 9600 gives a
    // divisor of 12.
    uint32_t divisor = RM_UART_CLOCK / baud;
    uint8_t c = io.in8(port + 3);
    // Bit 7 of the line control register turns the first two ports into the divisor bytes. It has
    // to be cleared again afterwards, or later data writes would change the rate.
    io.out8(c | 0x80, port + 3);
    io.out8(divisor & 0xff, port);
    io.out8((divisor >> 8) & 0xff, port + 1);
    io.out8(c & ~0x80, port + 3);

    // A nonzero base also tells rm_console_setup that a console has been chosen.
    RMS.serial_base = port;
}

} // extern "C"

namespace {

void parse_earlyprintk(void)
{
    // Handles forms such as "serial,ttyS1,115200": pos goes from 6 to 7 past the comma, ttyS1
    // selects 0x2f8 and moves it to 12, and the rate is read from 13. A value that names no port
    // leaves port 0 and nothing is set up.
    char* arg = RMS.console_opt;
    uint16_t port = 0;
    uint32_t baud = RM_DEFAULT_BAUD;
    int pos = 0;

    if (rm_cmdline_value("earlyprintk", arg, 32) > 0) {
        char* e;
        if (!rm_strncmp(arg, "serial", 6)) {
            port = RM_DEFAULT_SERIAL;
            pos += 6;
        }
        if (arg[pos] == ',')
            pos++;

        // "serial,0x2f8" names the port itself; "ttyS1" a standard one.
        if (pos == 7 && !rm_strncmp(arg + pos, "0x", 2)) {
            port = static_cast<uint16_t>(rm_parse_u64(arg + pos, &e, 16));
            if (port == 0 || arg + pos == e)
                port = RM_DEFAULT_SERIAL;
            else
                pos = static_cast<int>(e - arg);
        } else if (!rm_strncmp(arg + pos, "ttyS", 4)) {
            static_assert(RM_DEFAULT_SERIAL == 0x3f8);
            port = arg[pos + 4] == '1' ? 0x2f8 : 0x3f8;
            pos += 5;
        }

        if (arg[pos] == ',')
            pos++;
        baud = static_cast<uint32_t>(rm_parse_u64(arg + pos, &e, 0));
        if (baud == 0 || arg + pos == e)
            baud = RM_DEFAULT_BAUD;
    }

    if (port)
        rm_serial_setup(port, baud);
}

uint32_t probe_baud(uint16_t port)
{
    const rm_port_io& io = RMS.io;
    // Reads back the divisor already programmed in the UART, so a console given without a rate
    // keeps its current speed. The saved line control value is restored before returning.
    uint8_t lcr = io.in8(port + 3);
    io.out8(lcr | 0x80, port + 3);
    uint8_t ll = io.in8(port + 0);
    uint8_t lh = io.in8(port + 1);
    io.out8(lcr, port + 3);
    uint32_t quot = (static_cast<uint32_t>(lh) << 8) | ll;
    return quot ? RM_UART_CLOCK / quot : 0;
}

void parse_console_uart8250(void)
{
    char* optstr = RMS.console_opt;
    char* options;

    if (rm_cmdline_value("console", optstr, 64) <= 0)
        return;

    if (!rm_strncmp(optstr, "uart8250,io,", 12))
        options = optstr + 12;
    else if (!rm_strncmp(optstr, "uart,io,", 8))
        options = optstr + 8;
    else
        return;

    // The parser moves options past the number, so the next test sees either the comma before a
    // rate or the end of the value.
    uint16_t port = static_cast<uint16_t>(rm_parse_u64(options, &options, 0));
    if (!port)
        return;

    uint32_t baud;
    if (*options == ',')
        baud = static_cast<uint32_t>(rm_parse_u64(options + 1, &options, 0));
    else
        baud = probe_baud(port);
    // A rate of 0 (given, or a divisor of 0 read back) must not reach the
    // division: it means the default rate.
    if (!baud)
        baud = RM_DEFAULT_BAUD;

    rm_serial_setup(port, baud);
}

} // namespace

extern "C" {

void rm_console_setup(void)
{
    // This option takes precedence over console=, and both parsers use the same console_opt buffer
    // in turn. The port functions and the command-line pointer must be in place first, as rm_main
    // arranges.
    parse_earlyprintk();
    if (!RMS.serial_base)
        parse_console_uart8250();
}

int rm_kbd_pending(void)
{
    rm_bios_regs ireg, oreg;
    rm_bios_regs_init(&ireg);
    ireg.ah = 0x01;
    rm_bios_call(0x16, &ireg, &oreg);
    // This BIOS call only peeks: the key stays queued until rm_getchar takes it.
    return !(oreg.eflags & RM_EFLAGS_ZF);
}

int rm_getchar(void)
{
    rm_bios_regs ireg, oreg;
    rm_bios_regs_init(&ireg);
    // ireg.ah = 0x00: read a key
    rm_bios_call(0x16, &ireg, &oreg);
    // The call waits until a key arrives. AL is the character code, which is 0 for keys without
    // one, such as function keys.
    return oreg.al;
}

void rm_kbd_flush(void)
{
    // Peeking before each read keeps the loop from blocking once the queue is empty.
    while (rm_kbd_pending())
        rm_getchar();
}

int rm_clock_seconds(void)
{
    rm_bios_regs ireg, oreg;
    rm_bios_regs_init(&ireg);
    ireg.ah = 0x02;
    rm_bios_call(0x1a, &ireg, &oreg);
    // The seconds are in BCD, which is enough for the timeout because it only tests whether the
    // value changed.
    return oreg.dh;
}

int rm_getchar_timeout(void)
{
    // Counts 30 changes of the seconds value. The first may come at once, so the wait is between
    // 29 and 30 seconds on a running clock.
    int cnt = 30;
    int t0 = rm_clock_seconds();
    while (cnt) {
        if (rm_kbd_pending())
            return rm_getchar();
        int t1 = rm_clock_seconds();
        if (t0 != t1) {
            cnt--;
            t0 = t1;
        }
    }
    return 0;
}

} // extern "C"
