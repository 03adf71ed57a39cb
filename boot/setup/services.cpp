// BIOS-call helpers, character output and the formatting engine, string and
// number routines, and the setup's bump heap.
#include "boot/setup/setup.h"

extern "C" {

// Zeroes the whole record, so registers the caller leaves alone reach the BIOS as 0, then loads
// the segments. Set inputs after this call, since it wipes them.
void rm_bios_regs_init(rm_bios_regs* r)
{
    uint8_t* p = reinterpret_cast<uint8_t*>(r);
    for (size_t i = 0; i < sizeof(*r); i++)
        p[i] = 0;
    r->ds = rm_get_ds();
    r->es = rm_get_ds();
    r->fs = rm_get_fs();
    r->gs = rm_get_gs();
    // Carry starts out set, so for services that report errors in it, a handler that returns
    // without touching the flag reads as a failure.
    r->eflags = RM_EFLAGS_CF;
}

void rm_io_delay(void)
{
    RMS.io.out8(0, 0x80);
}

void rm_put_char(int c)
{
    if (c == '\n')
        rm_put_char('\r');

    rm_bios_regs r;
    rm_bios_regs_init(&r);
    r.ah = 0x0e;
    r.al = static_cast<uint8_t>(c);
    r.bx = 0x0007;
    r.cx = 1;
    rm_bios_call(0x10, &r, nullptr);

    uint16_t base = RMS.serial_base;
    if (base) {
        // Bit 5 of the line status register (base + 5) says the transmitter can take a byte. The
        // wait is bounded; when it runs out, the byte is written regardless.
        for (uint32_t i = 0; i < 0xffff; i++) {
            if (RMS.io.in8(base + 5) & 0x20)
                break;
            rm_pause();
        }
        RMS.io.out8(static_cast<uint8_t>(c), base);
    }
}

void rm_put_string(const char* s)
{
    while (*s)
        rm_put_char(*s++);
}

// The buffer is in bss: the stack may be no larger than the buffer itself.
int rm_print(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // rm_format takes no buffer size, so the expanded text and its NUL must fit in RM_PRINT_BUF
    // bytes.
    int n = rm_format(RMS.print_buf, fmt, args);
    va_end(args);
    rm_put_string(RMS.print_buf);
    return n;
}

int rm_format_to_buffer(char* buf, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = rm_format(buf, fmt, args);
    va_end(args);
    return n;
}

} // extern "C"

namespace {

enum : int {
    F_ZEROPAD = 1,
    F_SIGN = 2,
    F_PLUS = 4,
    F_SPACE = 8,
    F_LEFT = 16,
    F_SMALL = 32,
    F_SPECIAL = 64,
};

// Upper case only: OR with 0x20 turns 'A' (0x41) into 'a' (0x61) and leaves '0'-'9', which already
// have that bit.
const char rm_digits[] = "0123456789ABCDEF";

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

int skip_atoi(const char** s)
{
    int i = 0;
    while (is_digit(**s))
        i = i * 10 + *((*s)++) - '0';
    return i;
}

} // namespace

extern "C" {

// Writes at str without a NUL and returns the position after the last character. size shrinks as
// sign, prefix and digits claim their room, and the rest is padding: 0x2a in hex, width 6, with
// '#', '0' and small letters leaves 6 - 2 - 2 = 2, giving "0x002a".
char* rm_format_number(char* str, uint32_t num, int base, int size, int precision, int type)
{
    // Large enough for base 8, the smallest base rm_format passes: 32 bits take at most 11 octal
    // digits.
    char tmp[12];
    char sign = 0;
    int i;

    if (type & F_LEFT)
        type &= ~F_ZEROPAD;
    const char pad = (type & F_ZEROPAD) ? '0' : ' ';
    const char locase = (type & F_SMALL) ? 0x20 : 0;
    if (type & F_SIGN) {
        if (static_cast<int32_t>(num) < 0) {
            sign = '-';
            // Unsigned negation also works for 0x80000000, which has no positive int32_t; it
            // prints as -2147483648.
            num = 0u - num;
            size--;
        } else if (type & F_PLUS) {
            sign = '+';
            size--;
        } else if (type & F_SPACE) {
            sign = ' ';
            size--;
        }
    }
    if (type & F_SPECIAL) {
        if (base == 16)
            size -= 2;
        else if (base == 8)
            size--;
    }
    i = 0;
    // The loop below yields no digits for 0, so one is stored by hand; even precision 0 therefore
    // prints "0".
    if (num == 0) {
        tmp[i++] = '0';
    } else {
        while (num != 0) {
            tmp[i++] = static_cast<char>(rm_digits[num % static_cast<uint32_t>(base)] | locase);
            num /= static_cast<uint32_t>(base);
        }
    }
    if (i > precision)
        precision = i;
    size -= precision;
    // Blanks go before the sign, zeros after sign and prefix: -42 in width 5 is "  -42" or
    // "-0042". A padding loop leaves size negative, so later ones do nothing.
    if (!(type & (F_ZEROPAD | F_LEFT)))
        while (size-- > 0)
            *str++ = ' ';
    if (sign)
        *str++ = sign;
    if (type & F_SPECIAL) {
        if (base == 8) {
            *str++ = '0';
        } else if (base == 16) {
            *str++ = '0';
            *str++ = static_cast<char>('X' | locase);
        }
    }
    if (!(type & F_LEFT))
        while (size-- > 0)
            *str++ = pad;
    while (i < precision--)
        *str++ = '0';
    while (i-- > 0)
        *str++ = tmp[i];
    while (size-- > 0)
        *str++ = ' ';
    return str;
}

int rm_format(char* buf, const char* fmt, va_list args)
{
    char* str;
    for (str = buf; *fmt; ++fmt) {
        if (*fmt != '%') {
            *str++ = *fmt;
            continue;
        }

        int flags = 0;
    // Flags may come in any order. A '0' here is always a flag, so "%08x" sets F_ZEROPAD and then
    // reads width 8.
    repeat:
        ++fmt; // also skips the first '%'
        switch (*fmt) {
        case '-': flags |= F_LEFT; goto repeat;
        case '+': flags |= F_PLUS; goto repeat;
        case ' ': flags |= F_SPACE; goto repeat;
        case '#': flags |= F_SPECIAL; goto repeat;
        case '0': flags |= F_ZEROPAD; goto repeat;
        default: break;
        }

        int field_width = -1;
        if (is_digit(*fmt)) {
            field_width = skip_atoi(&fmt);
        } else if (*fmt == '*') {
            ++fmt;
            field_width = va_arg(args, int);
            if (field_width < 0) {
                field_width = -field_width;
                flags |= F_LEFT;
            }
        }

        int precision = -1;
        if (*fmt == '.') {
            ++fmt;
            if (is_digit(*fmt)) {
                precision = skip_atoi(&fmt);
            } else if (*fmt == '*') {
                ++fmt;
                precision = va_arg(args, int);
            }
            if (precision < 0)
                precision = 0;
        }

        int qualifier = -1;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L') {
            qualifier = *fmt;
            ++fmt;
        }

        int base = 10;
        switch (*fmt) {
        case 'c':
            // Pre-decrement pads to width - 1, leaving room for the character; the default -1 adds
            // nothing, and after this loop the one below finds no width left.
            if (!(flags & F_LEFT))
                while (--field_width > 0)
                    *str++ = ' ';
            *str++ = static_cast<char>(va_arg(args, int));
            while (--field_width > 0)
                *str++ = ' ';
            continue;

        case 's': {
            const char* s = va_arg(args, const char*);
            // With no precision, -1 becomes the largest size_t and the scan runs to the NUL;
            // otherwise at most precision bytes are read.
            int len = static_cast<int>(rm_strnlen(s, static_cast<size_t>(static_cast<long>(precision))));
            if (!(flags & F_LEFT))
                while (len < field_width--)
                    *str++ = ' ';
            for (int i = 0; i < len; ++i)
                *str++ = *s++;
            while (len < field_width--)
                *str++ = ' ';
            continue;
        }

        case 'p':
            if (field_width == -1) {
                field_width = 2 * 4;
                flags |= F_ZEROPAD;
            }
            str = rm_format_number(str, va_arg(args, uint32_t), 16, field_width, precision, flags);
            continue;

        case 'n': {
            int* ip = va_arg(args, int*);
            *ip = static_cast<int>(str - buf);
            continue;
        }

        case '%':
            *str++ = '%';
            continue;

        case 'o':
            base = 8;
            break;
        case 'x':
            flags |= F_SMALL;
            base = 16;
            break;
        case 'X':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= F_SIGN;
            break;
        case 'u':
            break;

        default:
            *str++ = '%';
            // An unknown conversion is echoed after its '%' and fetches no value. When the format
            // ends here, fmt steps back so the loop's ++fmt lands on the NUL again.
            if (*fmt)
                *str++ = *fmt;
            else
                --fmt;
            continue;
        }

        uint32_t num = va_arg(args, uint32_t);
        // Only 'h' changes the value; 'l' and 'L' are accepted, and every integer is fetched as 32
        // bits. 0xffff prints as -1 with %hd and 65535 with %hu.
        if (qualifier == 'h') {
            if (flags & F_SIGN)
                num = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(num)));
            else
                num = static_cast<uint16_t>(num);
        }
        str = rm_format_number(str, num, base, field_width, precision, flags);
    }
    *str = '\0';
    return static_cast<int>(str - buf);
}

int rm_strcmp(const char* a, const char* b)
{
    const unsigned char* s1 = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* s2 = reinterpret_cast<const unsigned char*>(b);
    int delta;
    while (*s1 || *s2) {
        delta = *s1 - *s2;
        if (delta)
            return delta;
        s1++;
        s2++;
    }
    return 0;
}

int rm_strncmp(const char* a, const char* b, size_t n)
{
    while (n--) {
        unsigned char c1 = static_cast<unsigned char>(*a++);
        unsigned char c2 = static_cast<unsigned char>(*b++);
        if (c1 != c2)
            return c1 < c2 ? -1 : 1;
        if (!c1)
            break;
    }
    return 0;
}

size_t rm_strnlen(const char* s, size_t max)
{
    const char* p = s;
    while (max-- && *p)
        p++;
    return static_cast<size_t>(p - s);
}

int rm_isxdigit(int c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static unsigned digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    char l = static_cast<char>(c | 0x20);
    if (l >= 'a' && l <= 'z')
        return static_cast<unsigned>(l - 'a' + 10);
    // Above every base up to 36, so it ends the parse.
    return 99;
}

// Accepts no sign or leading blanks; input without digits gives 0, and overflow wraps modulo 2^64.
// With base 0 the prefix decides: "0x1F" is 31, "017" is 15, and "0xg" is octal 0 with end at the
// 'x'.
uint64_t rm_parse_u64(const char* s, char** end, unsigned base)
{
    if (base == 0) {
        if (s[0] == '0') {
            if ((s[1] == 'x' || s[1] == 'X') && rm_isxdigit(s[2]))
                base = 16;
            else
                base = 8;
        } else {
            base = 10;
        }
    }
    if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s += 2;

    uint64_t result = 0;
    for (;;) {
        unsigned v = digit_value(*s);
        if (v >= base)
            break;
        result = result * base + v;
        s++;
    }
    if (end)
        *end = const_cast<char*>(s);
    return result;
}

void* rm_memcpy(void* dst, const void* src, size_t n)
{
    uint32_t* d4 = static_cast<uint32_t*>(dst);
    const uint32_t* s4 = static_cast<const uint32_t*>(src);
    size_t words = n >> 2;
    while (words--)
        __builtin_memcpy(d4++, s4++, 4);
    uint8_t* d = reinterpret_cast<uint8_t*>(d4);
    const uint8_t* s = reinterpret_cast<const uint8_t*>(s4);
    n &= 3;
    while (n--)
        *d++ = *s++;
    return dst;
}

// Reads from whatever segment FS holds, so callers run rm_set_fs first; src_off is an offset
// within it.
void rm_copy_from_fs(void* dst, uint32_t src_off, size_t n)
{
    uint8_t* d = static_cast<uint8_t*>(dst);
    for (size_t i = 0; i < n; i++)
        d[i] = rm_rdfs8(src_off + static_cast<uint32_t>(i));
}

void rm_copy_to_fs(uint32_t dst_off, const void* src, size_t n)
{
    const uint8_t* s = static_cast<const uint8_t*>(src);
    for (size_t i = 0; i < n; i++)
        rm_wrfs8(dst_off + static_cast<uint32_t>(i), s[i]);
}

// Bump allocator over [rm_heap_ptr, rm_heap_end); nothing is ever freed.
void* rm_heap_alloc(uint32_t size, uint32_t align)
{
    // Rounds up to align, which must be a power of two: 0x1003 with align 4 gives 0x1004.
    uint32_t start = (rm_heap_ptr + (align - 1)) & ~(align - 1);
    // Testing start first keeps the subtraction from wrapping. A failed request leaves rm_heap_ptr
    // where it was.
    if (start > rm_heap_end || rm_heap_end - start < size)
        return nullptr;
    rm_heap_ptr = start + size;
    return rm_ds_ptr(start);
}

} // extern "C"
