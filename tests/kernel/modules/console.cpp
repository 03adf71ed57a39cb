// Console of the module-running variant: COM1 output with a small
// formatter for the kernel log and the report lines.
#include "tests/kernel/modules/mk.h"

namespace mk {

namespace {

constexpr uint16_t com1 = 0x3f8;

inline void outb(uint16_t port, uint8_t v) { asm volatile("outb %0,%1" ::"a"(v), "Nd"(port)); }
inline uint8_t inb(uint16_t port) { uint8_t v; asm volatile("inb %1,%0" : "=a"(v) : "Nd"(port)); return v; }

// left overrides zero. The minus sign counts towards the width and goes after blanks but before
// zeros: -7 in width 4 prints as two blanks and "-7", or as "-007".
void put_number(uint64_t v, unsigned base, bool upper, int width, bool zero, bool left, bool neg)
{
    char buf[24];
    int n = 0;
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        buf[n++] = digits[v % base];
        v /= base;
    } while (v);
    int len = n + (neg ? 1 : 0);
    if (!left && !zero)
        for (; len < width; width--)
            putc(' ');
    if (neg)
        putc('-');
    if (!left && zero)
        for (; len < width; width--)
            putc('0');
    while (n)
        putc(buf[--n]);
    if (left)
        for (; len < width; width--)
            putc(' ');
}

}  // namespace

void putc(char c)
{
    for (int i = 0; i < 100000 && !(inb(com1 + 5) & 0x20); i++) {
    }
    outb(com1, static_cast<uint8_t>(c));
}

void puts(const char* s)
{
    while (*s)
        putc(*s++);
}

void puthex(uint64_t v)
{
    puts("0x");
    put_number(v, 16, false, 0, false, false, false);
}

void putdec(uint64_t v)
{
    put_number(v, 10, false, 0, false, false, false);
}

// printf conversions the modules and this kernel use: flags '-', '0', '#', a
// width, a precision for strings, length h/hh/l/ll/z, and d i u x X c s p %.
void vprintf(const char* fmt, va_list ap)
{
    for (const char* p = fmt; *p; p++) {
        if (*p != '%') {
            putc(*p);
            continue;
        }
        bool left = false, zero = false, alt = false;
        for (p++; *p == '-' || *p == '0' || *p == '#'; p++)
            (*p == '-' ? left : *p == '0' ? zero : alt) = true;
        // A prec of -1 means no precision; a lone '.' sets 0, which prints no characters of a
        // string.
        int width = 0, prec = -1;
        for (; *p >= '0' && *p <= '9'; p++)
            width = width * 10 + (*p - '0');
        if (*p == '.') {
            prec = 0;
            for (p++; *p >= '0' && *p <= '9'; p++)
                prec = prec * 10 + (*p - '0');
        }
        // l, ll and z all select a 64-bit argument. h adds nothing, since shorter arguments arrive
        // promoted to int; the value is not narrowed again.
        int lng = 0;
        for (; *p == 'l' || *p == 'z' || *p == 'h'; p++)
            lng += *p == 'h' ? 0 : 1;
        switch (*p) {
        case 'd':
        case 'i': {
            int64_t v = lng ? va_arg(ap, int64_t) : va_arg(ap, int);
            // Negating as unsigned gives the right magnitude even for the lowest int64_t, whose
            // negation does not fit the signed type.
            put_number(v < 0 ? 0 - uint64_t(v) : uint64_t(v), 10, false, width, zero, left, v < 0);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            uint64_t v = lng ? va_arg(ap, uint64_t) : va_arg(ap, unsigned);
            // The prefix uses two columns of the width: "%#06x" with 255 prints 0x00ff. Zero gets
            // no prefix.
            if (alt && *p != 'u' && v) {
                puts("0x");
                width -= 2;
            }
            put_number(v, *p == 'u' ? 10 : 16, *p == 'X', width, zero, left, false);
            break;
        }
        case 'p':
            puthex(reinterpret_cast<uint64_t>(va_arg(ap, void*)));
            break;
        case 'c':
            putc(static_cast<char>(va_arg(ap, int)));
            break;
        case 's': {
            const char* s = va_arg(ap, const char*);
            if (!s)
                s = "(null)";
            // With a precision the scan stops there, so a string of at least that length needs no
            // terminator.
            int n = 0;
            while (s[n] && (prec < 0 || n < prec))
                n++;
            if (!left)
                for (int w = n; w < width; w++)
                    putc(' ');
            for (int i = 0; i < n; i++)
                putc(s[i]);
            if (left)
                for (int w = n; w < width; w++)
                    putc(' ');
            break;
        }
        case '%':
            putc('%');
            break;
        // A '%' ended the format: returning keeps the loop's p++ from stepping past the
        // terminator.
        case '\0':
            return;
        // An unknown conversion is echoed and consumes no argument.
        default:
            putc('%');
            putc(*p);
        }
    }
}

void printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

void kv(const char* key, const char* fmt, ...)
{
    puts("TK ");
    puts(key);
    puts(": ");
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putc('\n');
}

// Start with a crc of 0; passing a previous result continues it over the next bytes, because the
// inversion on return is undone on entry. The nine bytes "123456789" give 0xcbf43926.
uint32_t crc32(uint32_t crc, const uint8_t* p, uint64_t n)
{
    crc = ~crc;
    while (n--) {
        crc ^= *p++;
        // The mask is all ones when the lowest bit is set and 0 otherwise, so the polynomial is
        // applied without a branch.
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

}  // namespace mk
