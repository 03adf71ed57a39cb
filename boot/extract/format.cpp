// Bounded formatter. Every byte of the complete output is counted; a byte is
// stored only while it fits, and the last byte of the buffer is kept for the
// terminating NUL. Decimal conversion works in base-10000 groups so that no
// 64-bit division is needed (the image has no runtime library to provide one).
#include "boot/extract/format.h"

#include "boot/extract/string.h"

namespace {

// Walks the format string once, reducing each conversion to flags, width, precision and a source
// of digits, bytes or UTF-16 units, then emits padding, sign, prefix, zeros and body in one common
// tail. Output goes through an out_cursor whose position keeps counting past the end of the
// buffer, which gives the full length as the result. Numbers are first written backwards into a
// small local buffer. Wide text takes two passes that must agree on sizes: wide_utf8_length sets
// the byte budget that put_wide spends.
enum : unsigned int {
    FMT_ZEROPAD = 0x01,
    FMT_SIGN = 0x02,
    FMT_PLUS = 0x04,
    FMT_SPACE = 0x08,
    FMT_LEFT = 0x10,
    FMT_SMALL = 0x20,
    FMT_SPECIAL = 0x40,
    FMT_WIDE = 0x80,
};

// For numbers LEN_L and LEN_LL both fetch 64 bits; only LEN_L makes "s" and "c" wide.
enum length_modifier { LEN_NONE, LEN_H, LEN_HH, LEN_L, LEN_LL };

constexpr int FMT_UNLIMITED = 2147483647;
constexpr int FMT_DIGIT_BUFFER = 22; // a 64-bit value in octal

// pos may exceed size; buf is written only below size, so a size of 0 never touches it.
struct out_cursor {
    char* buf;
    size_t size;
    size_t pos;
};

// May fill even buf[size - 1]; the final NUL then replaces that byte.
void put(out_cursor& o, char c)
{
    if (o.pos < o.size)
        o.buf[o.pos] = c;
    o.pos++;
}

// n copies of c; past the end of the buffer only the count moves, so a huge
// field width costs nothing once the buffer is full.
void put_repeat(out_cursor& o, char c, int64_t n)
{
    // A zero or negative n does nothing, so callers can pass a width that is already used up.
    while (n > 0 && o.pos < o.size) {
        o.buf[o.pos++] = c;
        n--;
    }
    if (n > 0)
        o.pos += (size_t)n;
}

bool is_high_surrogate(uint32_t u) { return u >= 0xd800 && u <= 0xdbff; }
bool is_low_surrogate(uint32_t u) { return u >= 0xdc00 && u <= 0xdfff; }

// UTF-8 length of a UTF-16 string, bounded by `precision` and never ending
// inside a character.
int64_t wide_utf8_length(const uint16_t* s, int64_t precision)
{
    int64_t count = 0;
    // The budget is tested before the unit is read, so text that fills its precision needs no
    // terminator.
    while (count < precision && *s) {
        uint32_t u = *s;
        // An unpaired surrogate counts as 3, the size of the U+FFFD that put_wide writes for it.
        int64_t n = u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        if (count + n > precision)
            break;
        if (is_high_surrogate(u)) {
            // A pair needs four bytes and only three are left, so stop without looking at the next
            // unit. With precision 3 a leading pair yields 0; with precision 4 it yields 4.
            if (count + n == precision)
                break;
            if (is_low_surrogate(s[1])) {
                count += 4;
                s += 2;
                continue;
            }
        }
        count += n;
        s++;
    }
    return count;
}

void put_wide(out_cursor& o, const uint16_t* s, int64_t remaining)
{
    while (remaining > 0 && *s) {
        uint32_t u = *s++;
        uint32_t cp = u;
        // D83D DE00 becomes 0x10000 + (0x3d << 10) + 0x200 = 0x1F600. A high surrogate at the end
        // of the string sees the NUL here and falls through to U+FFFD.
        if (is_high_surrogate(u) && is_low_surrogate(*s))
            cp = 0x10000 + ((u - 0xd800) << 10) + (*s++ - 0xdc00u);
        else if (is_high_surrogate(u) || is_low_surrogate(u))
            cp = 0xfffd;
        // remaining counts UTF-8 bytes, not units: one is taken here, the other n - 1 below.
        remaining--;
        if (cp < 0x80) {
            put(o, (char)cp);
            continue;
        }
        int n = cp < 0x800 ? 2 : cp <= 0xffff ? 3 : 4;
        remaining -= n - 1;
        // A character that would reach the buffer's last byte is not stored
        // in part: a NUL stands at its first byte instead.
        size_t first = o.pos;
        put(o, 0);
        o.pos = first + (size_t)n;
        // With size 4 and first 1, a three-byte character moves pos to 4 and is not stored; pos
        // has then reached size, so nothing later is stored either.
        if (o.pos < o.size) {
            static const unsigned char lead[5] = {0, 0, 0xc0, 0xe0, 0xf0};
            // Continuation bytes go in from the last, six bits each, leaving the lead's bits in
            // cp: 0x20AC gives AC, then 82, then E2.
            for (int i = n - 1; i > 0; i--) {
                o.buf[first + (size_t)i] = (char)(0x80 | (cp & 0x3f));
                cp >>= 6;
            }
            o.buf[first] = (char)(lead[n] | cp);
        }
    }
}

// Decimal digits of a non-zero value, written backwards before `end`;
// returns the position of the first (most significant) digit.
char* put_decimal(char* end, uint64_t v)
{
    // Splits v into 16-bit digits, so that each base-10000 group is a sum of small products plus
    // the carry from the group below. For 65536 only d1 is 1: the groups are 5536 and 6, then
    // zeros.
    uint32_t d0 = (uint32_t)(v & 0xffff);
    uint32_t d1 = (uint32_t)((v >> 16) & 0xffff);
    uint32_t d2 = (uint32_t)((v >> 32) & 0xffff);
    uint32_t d3 = (uint32_t)(v >> 48);
    // Five groups always write 20 bytes before end, even for a one-digit value, so the buffer must
    // have that room.
    char* p = end;
    // Base-10000 digits of 2^16 (6 5536), 2^32 (42 9496 7296) and 2^48
    // (281 4749 7671 0656): every q stays below 2^32 and within the range
    // where the division by 10000 is exact.
    uint32_t q = d0 + 5536 * d1 + 7296 * d2 + 656 * d3;
    q = emit_base10000_group(p, q);
    p -= 4;
    q = q + 6 * d1 + 9496 * d2 + 7671 * d3;
    q = emit_base10000_group(p, q);
    p -= 4;
    q = q + 42 * d2 + 4749 * d3;
    q = emit_base10000_group(p, q);
    p -= 4;
    q = q + 281 * d3;
    q = emit_base10000_group(p, q);
    p -= 4;
    // The last carry is at most 1844, the top group of 2^64 - 1, so it needs no further split.
    emit_4_digits(p, q);
    p -= 4;
    // Stops inside the buffer only because v is non-zero; the caller handles 0 itself.
    while (*p == '0')
        p++;
    return p;
}

} // namespace

int parse_field_int(const char** fmt, va_list* ap)
{
    const char* p = *fmt;
    if (*p >= '0' && *p <= '9') {
        uint32_t v = 0;
        while (*p >= '0' && *p <= '9')
            v = v * 10 + (uint32_t)(*p++ - '0');
        *fmt = p;
        // Wrapping can make this negative: 4294967295 returns -1, which counts as a left-adjusted
        // width of 1 or as no precision.
        return (int)v;
    }
    if (*p == '*') {
        *fmt = p + 1;
        return va_arg(*ap, int);
    }
    // Nothing is consumed. A bare "." therefore means precision 0.
    return 0;
}

void emit_4_digits(char* end, uint32_t value)
{
    for (int i = 1; i <= 4; i++) {
        uint32_t q = (value * 0xccd) >> 15; // value / 10 for value < 16389
        end[-i] = (char)('0' + (value - q * 10));
        value = q;
    }
}

uint32_t emit_base10000_group(char* end, uint32_t value)
{
    // The multiplier is 2^43 / 10000 rounded up, so a multiply and a shift replace the division.
    uint32_t q = (uint32_t)(((uint64_t)value * 0x346dc5d7) >> 43);
    emit_4_digits(end, value - q * 10000);
    return q;
}

extern "C" int BOOT_LIBC_NAME(vsnprintf)(char* buf, size_t size, const char* fmt, va_list ap)
{
    // The helpers take the argument list through a pointer, which needs a
    // list of our own rather than the caller's (an array type, once passed).
    va_list args;
    va_copy(args, ap);
    out_cursor o{buf, size, 0};

    while (*fmt) {
        if (*fmt != '%') {
            put(o, *fmt++);
            continue;
        }
        fmt++;
        // Only a directly doubled "%" is a literal; "%5%" reaches the default case and ends the
        // formatting.
        if (*fmt == '%') {
            put(o, '%');
            fmt++;
            continue;
        }

        unsigned int flags = 0;
        // Leading zeros are consumed here as flags, so "%08x" leaves just 8 for the width.
        for (;; fmt++) {
            if (*fmt == '-')
                flags |= FMT_LEFT;
            else if (*fmt == '+')
                flags |= FMT_PLUS;
            else if (*fmt == ' ')
                flags |= FMT_SPACE;
            else if (*fmt == '#')
                flags |= FMT_SPECIAL;
            else if (*fmt == '0')
                flags |= FMT_ZEROPAD;
            else
                break;
        }

        int w = parse_field_int(&fmt, &args);
        if (w < 0) {
            // Negated in unsigned arithmetic because the most negative int has no positive
            // counterpart; it stays negative and pads nothing.
            w = (int)(0u - (unsigned int)w);
            flags |= FMT_LEFT;
        }
        if (flags & FMT_LEFT)
            flags &= ~FMT_ZEROPAD;
        int64_t width = w;

        int precision = -1;
        if (*fmt == '.') {
            fmt++;
            precision = parse_field_int(&fmt, &args);
            // An explicit precision beats the 0 flag: "%08.3d" of 5 gives five spaces and "005". A
            // negative one from "*" counts as absent and leaves the flag alone.
            if (precision >= 0)
                flags &= ~FMT_ZEROPAD;
        }

        length_modifier qual = LEN_NONE;
        if (*fmt == 'h' || *fmt == 'l') {
            char q = *fmt++;
            if (*fmt == q) {
                fmt++;
                qual = q == 'h' ? LEN_HH : LEN_LL;
            } else {
                qual = q == 'h' ? LEN_H : LEN_L;
            }
        }

        char digits[FMT_DIGIT_BUFFER];
        char* digits_end = digits + FMT_DIGIT_BUFFER;
        const char* text = nullptr;
        const uint16_t* wide = nullptr;
        uint16_t wide_char[2] = {0, 0};
        char one_char = 0;
        int64_t len = 0;
        int64_t prec = precision;
        unsigned int base = 10;
        bool is_number = false;
        char sign = 0;

        switch (*fmt) {
        case 'c':
            // Text keeps only left adjustment, so it is padded with spaces and gets no prefix.
            flags &= FMT_LEFT;
            if (qual == LEN_L) {
                wide_char[0] = (uint16_t)va_arg(args, int);
                wide = wide_char;
                flags |= FMT_WIDE;
                len = prec = wide_utf8_length(wide, FMT_UNLIMITED);
            } else {
                one_char = (char)va_arg(args, int);
                text = &one_char;
                // The length is fixed at 1, so a NUL character is still stored and counted.
                len = prec = 1;
            }
            break;
        case 's': {
            flags &= FMT_LEFT;
            if (prec < 0)
                prec = FMT_UNLIMITED;
            const void* p = va_arg(args, const void*);
            if (!p) {
                // "(null)" is printed whole or not at all: "%.3s" of a null pointer prints
                // nothing.
                text = prec >= 6 ? "(null)" : "";
                len = prec = (int64_t)boot_strnlen(text, (size_t)prec);
            } else if (qual == LEN_L) {
                wide = (const uint16_t*)p;
                flags |= FMT_WIDE;
                len = prec = wide_utf8_length(wide, prec);
            } else {
                text = (const char*)p;
                len = prec = (int64_t)boot_strnlen(text, (size_t)prec);
            }
            break;
        }
        case 'o':
            base = 8;
            is_number = true;
            break;
        case 'x':
            flags |= FMT_SMALL;
            base = 16;
            is_number = true;
            break;
        case 'X':
            base = 16;
            is_number = true;
            break;
        case 'd':
        case 'i':
            flags |= FMT_SIGN;
            // Cleared because the common tail would otherwise print a hex prefix before a decimal
            // number.
            flags &= ~FMT_SPECIAL;
            is_number = true;
            break;
        case 'u':
            flags &= ~FMT_SPECIAL;
            is_number = true;
            break;
        case 'p':
            // Pointers show at least sixteen digits, so null prints as sixteen zeros.
            if (prec < 0)
                prec = 16;
            flags |= FMT_SMALL;
            base = 16;
            is_number = true;
            break;
        default:
            // Unknown conversion, or the NUL after a final "%": stop here.
            goto done;
        }

        if (is_number) {
            uint64_t num;
            if (*fmt == 'p') {
                num = (uint64_t)(uintptr_t)va_arg(args, void*);
            } else if (flags & FMT_SIGN) {
                switch (qual) {
                case LEN_LL:
                case LEN_L: num = (uint64_t)va_arg(args, long long); break;
                // The promoted int is cut to 16 bits and sign-extended again: 65535 prints as -1.
                case LEN_H: num = (uint64_t)(int64_t)(int16_t)va_arg(args, int); break;
                case LEN_HH: num = (uint64_t)(int64_t)(int8_t)va_arg(args, int); break;
                default: num = (uint64_t)(int64_t)va_arg(args, int); break;
                }
            } else {
                switch (qual) {
                case LEN_LL:
                case LEN_L: num = va_arg(args, unsigned long long); break;
                case LEN_H: num = (uint16_t)va_arg(args, unsigned int); break;
                case LEN_HH: num = (uint8_t)va_arg(args, unsigned int); break;
                default: num = va_arg(args, unsigned int); break;
                }
            }

            if (flags & FMT_SIGN) {
                if ((int64_t)num < 0) {
                    // Unsigned negation also gives the right magnitude for the most negative
                    // 64-bit value.
                    num = 0 - num;
                    sign = '-';
                } else if (flags & FMT_PLUS) {
                    sign = '+';
                } else if (flags & FMT_SPACE) {
                    sign = ' ';
                }
                if (sign)
                    width--;
            }

            char* p = digits_end;
            // OR with 0x20 turns 'A' (0x41) into 'a' (0x61) and leaves '0' to '9' unchanged, as
            // they already have that bit.
            char locase = (flags & FMT_SMALL) ? 0x20 : 0;
            static const char hex_digits[] = "0123456789ABCDEF";
            if (num == 0) {
                // No digits: the precision supplies the "0".
            } else if (base == 8) {
                while (num) {
                    *--p = (char)(hex_digits[num & 7] | locase);
                    num >>= 3;
                }
            } else if (base == 16) {
                while (num) {
                    *--p = (char)(hex_digits[num & 15] | locase);
                    num >>= 4;
                }
            } else {
                p = put_decimal(digits_end, num);
            }
            text = p;
            len = digits_end - p;

            // The default of 1 is what prints "0" for a zero value; "%.0d" of 0 prints no digits.
            if (prec < 0)
                prec = 1;
            if (prec < len)
                prec = len;
            if (flags & FMT_SPECIAL) {
                if (base == 8) {
                    // Octal gets its marker as one extra leading zero: 8 has digits "10", prec
                    // goes from 2 to 3, and "010" comes out. A precision that already adds zeros
                    // needs no more.
                    if (prec == len)
                        prec++;
                    flags &= ~FMT_SPECIAL;
                } else if (base == 16 && prec > 0) {
                    width -= 2;
                } else {
                    flags &= ~FMT_SPECIAL;
                }
            }
            // Zero padding becomes precision once sign and prefix have taken their columns: "%06d"
            // of -42 has width 5 left and gives "-00042".
            if ((flags & FMT_ZEROPAD) && width > prec)
                prec = width;
        }

        width -= prec;
        if (!(flags & FMT_LEFT)) {
            put_repeat(o, ' ', width);
            // Cleared so that the trailing padding below adds nothing.
            width = 0;
        }
        if (sign)
            put(o, sign);
        if (flags & FMT_SPECIAL) {
            put(o, '0');
            put(o, (char)('X' | ((flags & FMT_SMALL) ? 0x20 : 0)));
        }
        // Zeros must follow the sign and prefix. For text prec equals len, so none are written.
        put_repeat(o, '0', prec - len);
        if (flags & FMT_WIDE) {
            put_wide(o, wide, len);
        } else {
            for (int64_t i = 0; i < len; i++)
                put(o, text[i]);
        }
        put_repeat(o, ' ', width);
        fmt++;
    }

done:
    va_end(args);
    // With size 0 nothing is written, and size - 1 would wrap. "hello" with size 4 leaves "hel"
    // and returns 5.
    if (size)
        buf[o.pos < size - 1 ? o.pos : size - 1] = 0;
    return (int)o.pos;
}

// Arguments cannot be passed on from one variadic function to another, so the list is opened here
// and given to the va_list form.
extern "C" int BOOT_LIBC_NAME(snprintf)(char* buf, size_t size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = BOOT_LIBC_NAME(vsnprintf)(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

#if !defined(BOOT_HOSTED)
// Goes straight to vsnprintf for the same reason, and returns its full-length count unchanged.
int boot_snprintf(char* buf, size_t size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}
#endif
