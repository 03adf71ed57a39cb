// The setup's formatting engine, string and number routines, and character
// output.
#include <cstdio>

#include "rm_test.h"

namespace {

// Checks the setup's text formatting, string and number routines, far copies, console and serial
// output, register set-up and heap against exact results. Formatting checks go through this
// helper, which hands its arguments to rm_format, requires the returned length to match the
// terminated text, and copies the static buffer into a string before the next call can overwrite
// it. The other tests call the routines directly and look at the fake machine's memory, console,
// UART and call log.
std::string fmt(const char* f, ...)
{
    static char buf[2048];
    va_list ap;
    va_start(ap, f);
    int n = rm_format(buf, f, ap);
    va_end(ap);
    EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));
    return std::string(buf);
}

} // namespace

using RmFormat = RmTest;

TEST_F(RmFormat, Conversions)
{
    EXPECT_EQ(fmt("%5s|%-5s|", "ab", "cd"), "   ab|cd   |");
    EXPECT_EQ(fmt("%#x", 255), "0xff");
    EXPECT_EQ(fmt("%#X", 255), "0XFF");
    EXPECT_EQ(fmt("%#o", 8), "010");
    // The sign counts toward the width and comes before the zeros: five characters in all.
    EXPECT_EQ(fmt("%05d", -42), "-0042");
    EXPECT_EQ(fmt("%5d", -42), "  -42");
    EXPECT_EQ(fmt("%-5d|", -42), "-42  |");
    // The plus and space flags affect signed conversions, so %+u prints a bare 5.
    EXPECT_EQ(fmt("%+d % d %+u", 5, 5, 5), "+5  5 5");
    // Without a width a pointer is padded to eight digits with zeros; a given width replaces that
    // and pads with blanks.
    EXPECT_EQ(fmt("%p", 0x1234u), "00001234");
    EXPECT_EQ(fmt("%10p", 0x1234u), "      1234");
    // An unknown conversion is copied out as it stands, and so is a percent sign that ends the
    // format.
    EXPECT_EQ(fmt("%q"), "%q");
    EXPECT_EQ(fmt("ab%"), "ab%");
    EXPECT_EQ(fmt("%%"), "%");
    EXPECT_EQ(fmt("%c%c", 'a', 'b'), "ab");
    EXPECT_EQ(fmt("%3c|%-3c|", 'a', 'b'), "  a|b  |");
    EXPECT_EQ(fmt("%.2s", "abcdef"), "ab");
    EXPECT_EQ(fmt("%.*s", 3, "abcdef"), "abc");
    // A negative width argument means left-justified in its absolute value, here 5.
    EXPECT_EQ(fmt("%*d", -5, 3), "3    ");
    EXPECT_EQ(fmt("%*d", 5, 3), "    3");
    // C prints nothing for the value 0 with precision 0; this engine prints the digit.
    EXPECT_EQ(fmt("%.d", 0), "0");
    EXPECT_EQ(fmt("%.3d", 7), "007");
    EXPECT_EQ(fmt("%#x", 0), "0x0");
    // The argument is cut to 16 bits before its sign is taken: 0x18000 becomes 0x8000, which is
    // -32768.
    EXPECT_EQ(fmt("%hd", 0x18000), "-32768");
    EXPECT_EQ(fmt("%hu", 0x18001), "32769");
    EXPECT_EQ(fmt("%hx", 0x12345), "2345");
    EXPECT_EQ(fmt("%ld %Lu", -1, 4000000000u), "-1 4000000000");
    // The magnitude 2147483648 does not fit a signed 32-bit integer, so negating the value as one
    // would overflow.
    EXPECT_EQ(fmt("%d", INT32_MIN), "-2147483648");
    EXPECT_EQ(fmt("%x %X %o", 0xdeadbeefu, 0xdeadbeefu, 8), "deadbeef DEADBEEF 10");
    EXPECT_EQ(fmt("%i|%u", -7, 0xffffffffu), "-7|4294967295");
    EXPECT_EQ(fmt("i%d86", 4), "i486");
    // The zero flag pads even with a precision.
    EXPECT_EQ(fmt("%08.3d", 5), "00000005");
}

TEST_F(RmFormat, CountConversion)
{
    int n = -1;
    // %n takes the pointer and prints nothing, storing the 3 characters written so far; 12 is then
    // left for %d.
    EXPECT_EQ(fmt("abc%n%d", &n, 12), "abc12");
    EXPECT_EQ(n, 3);
}

// Where the engine and C agree, it must produce C's text.
TEST_F(RmFormat, AgreesWithHostLibc)
{
    const char* flags[] = {"", "-", "+", " ", "#", "0", "-+", "+0", " 0", "#0", "-#"};
    const char* widths[] = {"", "1", "5", "12"};
    // The smallest precision is 1, so the precision 0 difference never arises in these
    // combinations.
    const char* precs[] = {"", ".1", ".4", ".10"};
    const char convs[] = {'d', 'i', 'u', 'x', 'X', 'o'};
    const int32_t values[] = {0, 1, -1, 42, -42, 255, 65535, INT32_MAX, INT32_MIN, 0x12345678};
    for (const char* fl : flags)
        for (const char* w : widths)
            for (const char* pr : precs)
                for (char c : convs)
                    for (int32_t v : values) {
                        std::string f = std::string("%") + fl + w + pr + c;
                        bool is_hex_oct = c == 'x' || c == 'X' || c == 'o';
                        bool has_prec = *pr != 0;
                        // Known, intended differences from C: "#" with 0, the
                        // zero flag together with a precision, "#" on decimal
                        // and precision 0 of the value 0.
                        if (std::strchr(fl, '#') && (v == 0 || !is_hex_oct))
                            continue;
                        if (std::strchr(fl, '0') && has_prec)
                            continue;
                        // In C the octal prefix counts toward the precision, so %#.4o of 42 is
                        // 0052; this combination is not compared.
                        if (std::strchr(fl, '#') && c == 'o' && has_prec)
                            continue;
                        // C defines these two flags for signed conversions only.
                        if ((std::strchr(fl, '+') || std::strchr(fl, ' ')) && c != 'd' && c != 'i')
                            continue;
                        char want[128];
                        std::snprintf(want, sizeof(want), f.c_str(), v);
                        EXPECT_EQ(fmt(f.c_str(), v), want) << f << " of " << v;
                    }
}

TEST_F(RmFormat, StringAndNumberRoutines)
{
    EXPECT_EQ(rm_strcmp("abc", "abc"), 0);
    // Bytes compare as unsigned; as a signed char, 0xff would be -1 and sort before 'a'.
    EXPECT_GT(rm_strcmp("\xff", "a"), 0);
    // rm_strcmp returns the byte difference, here 0 - 'c', while rm_strncmp below gives just -1, 0
    // or 1: 0x80 against 'a' differs by 0x1f but yields 1.
    EXPECT_EQ(rm_strcmp("ab", "abc"), -'c');
    EXPECT_EQ(rm_strncmp("abcd", "abce", 3), 0);
    EXPECT_EQ(rm_strncmp("abcd", "abce", 4), -1);
    EXPECT_EQ(rm_strncmp("b", "a", 4), 1);
    EXPECT_EQ(rm_strncmp("ab", "ab", 10), 0);
    EXPECT_EQ(rm_strncmp("\x80", "a", 1), 1);
    EXPECT_EQ(rm_strnlen("abcdef", 3), 3u);
    // The largest possible limit must not wrap when added to the pointer; the terminator ends the
    // count.
    EXPECT_EQ(rm_strnlen("ab", static_cast<size_t>(-1)), 2u);
    EXPECT_TRUE(rm_isxdigit('F') && rm_isxdigit('a') && rm_isxdigit('9'));
    EXPECT_FALSE(rm_isxdigit('g') || rm_isxdigit('x'));

    // used is how far the end pointer moved. In "0xg" no hex digit follows the x, so just the 0 is
    // consumed; "019" is octal and stops at the 9 with value 1 after two characters.
    struct {
        const char* text;
        unsigned base;
        uint64_t value;
        size_t used;
    } cases[] = {
        {"0x3f8", 0, 0x3f8, 5},      {"0x", 0, 0, 1},      {"0xg", 0, 0, 1},
        {"017", 0, 15, 3},           {"019", 0, 1, 2},     {"115200,", 0, 115200, 6},
        {"0x3e8", 16, 0x3e8, 5},     {"3e8", 16, 0x3e8, 3}, {"ffffffffffffffff", 16, UINT64_MAX, 16},
        {"z", 10, 0, 0},             {"", 0, 0, 0},        {"12ab", 10, 12, 2},
        {"18446744073709551616", 10, 0, 20}, // wraps, no overflow check
    };
    for (const auto& c : cases) {
        char* end = nullptr;
        EXPECT_EQ(rm_parse_u64(c.text, &end, c.base), c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.used) << c.text;
    }

    char dst[11] = {};
    rm_memcpy(dst, "0123456789", 10);
    EXPECT_STREQ(dst, "0123456789");
    // Three bytes to an odd offset: the neighbours on both sides must survive.
    rm_memcpy(dst + 1, "abc", 3);
    EXPECT_STREQ(dst, "0abc456789");
}

TEST_F(RmFormat, FarCopies)
{
    // Segment 0xb800 starts at linear 0xb8000, so offset 0x10 lands at 0xb8010. Reading from 0x11
    // then skips the h.
    rm_set_fs(0xb800);
    rm_copy_to_fs(0x10, "hello", 5);
    EXPECT_EQ(std::memcmp(&m->mem[0xb8010], "hello", 5), 0);
    char back[6] = {};
    rm_copy_from_fs(back, 0x11, 4);
    EXPECT_STREQ(back, "ello");
}

TEST_F(RmFormat, PutCharMirrorsToSerial)
{
    rm_put_string("a\nb");
    EXPECT_EQ(m->tty, "a\r\nb");
    EXPECT_EQ(uart_out(0x3f8), "");
    // All output must go through the BIOS teletype call, one character at a time, including the
    // carriage return put before a newline.
    for (const auto& c : m->calls) {
        EXPECT_EQ(c.intno, 0x10);
        EXPECT_EQ(c.in.ah, 0x0e);
        EXPECT_EQ(c.in.bx, 7);
        EXPECT_EQ(c.in.cx, 1);
    }

    rm_serial_setup(0x3f8, 115200);
    m->tty.clear();
    rm_put_string("a\nb");
    EXPECT_EQ(m->tty, "a\r\nb");
    EXPECT_EQ(uart_out(0x3f8), "a\r\nb");
}

TEST_F(RmFormat, NeverReadyUartCostsBoundedPollsAndStillSends)
{
    rm_serial_setup(0x2f8, 9600);
    m->uart_ready = false;
    // Cleared after the serial set-up, so that the count covers the polls of this one character.
    m->lsr_reads = 0;
    rm_put_char('x');
    // The wait gives up after 65535 status reads and sends anyway, so a dead port slows the boot
    // but cannot hang it.
    EXPECT_EQ(m->lsr_reads, 0xffffu);
    EXPECT_EQ(uart_out(0x2f8), "x");
}

TEST_F(RmFormat, PrintUsesNoStackBuffer)
{
    // A message longer than the setup's stack prints whole: the buffer is in
    // the setup's bss.
    std::string longtext(900, 'z');
    EXPECT_EQ(rm_print("%s!", longtext.c_str()), 901);
    EXPECT_EQ(m->tty, longtext + "!");
    const uint8_t* buf = reinterpret_cast<const uint8_t*>(RMS.print_buf);
    EXPECT_GE(buf, m->ds_ptr(0));
    // The + 1 makes this "at most": the buffer may end exactly at the image end.
    EXPECT_LT(buf + RM_PRINT_BUF, m->ds_ptr(rm_image_end()) + 1);
}

TEST_F(RmFormat, RegsInit)
{
    rm_bios_regs r;
    // Filled with junk first, so that a field the init leaves unset shows up.
    std::memset(&r, 0xaa, sizeof(r));
    rm_set_fs(0x1234);
    rm_set_gs(0x5678);
    rm_bios_regs_init(&r);
    EXPECT_EQ(r.eax | r.ebx | r.ecx | r.edx | r.esi | r.edi | r.ebp | r._esp, 0u);
    EXPECT_EQ(r.eflags, RM_EFLAGS_CF);
    EXPECT_EQ(r.ds, fakebios::Machine::SETUP_SEG);
    EXPECT_EQ(r.es, fakebios::Machine::SETUP_SEG);
    EXPECT_EQ(r.fs, 0x1234);
    EXPECT_EQ(r.gs, 0x5678);
    // Byte and word views of the same registers.
    r.eax = 0x12345678;
    EXPECT_EQ(r.ax, 0x5678);
    EXPECT_EQ(r.ah, 0x56);
    EXPECT_EQ(r.al, 0x78);
    r.edx = 0xaabbccdd;
    EXPECT_EQ(r.dh, 0xcc);
    EXPECT_EQ(r.dl, 0xdd);
}

TEST_F(RmFormat, Heap)
{
    // Ten bytes: the first block takes 0-2, the second is aligned to 4 and takes 4-7. Three more
    // would end at 11 and fail, but two end exactly at 10, which also shows that the failed
    // request took nothing.
    rm_heap_end = rm_heap_ptr + 10;
    void* a = rm_heap_alloc(3, 2);
    void* b = rm_heap_alloc(4, 2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(b) - static_cast<uint8_t*>(a), 4);
    EXPECT_EQ(rm_heap_alloc(3, 2), nullptr);
    EXPECT_NE(rm_heap_alloc(2, 2), nullptr);
}
