// Memory, string and number routines. Built with -fno-builtin and without
// loop-pattern distribution in the image, so the byte loops here are never
// turned back into calls of the routines they implement.
#include "boot/extract/string.h"

#include "boot/extract/diag.h"

namespace {

// Unaligned, alias-safe 64-bit access for the eight-byte copy loop.
typedef uint64_t __attribute__((may_alias, aligned(1))) unaligned_u64;

// Each eight-byte word is loaded before it is stored, and later loads lie higher, so a destination
// below an overlapping source still copies correctly. With a destination less than n bytes above
// the source, stores would overwrite bytes not yet read.
void copy_forward(unsigned char* d, const unsigned char* s, size_t n)
{
    while (n >= 8) {
        *(unaligned_u64*)d = *(const unaligned_u64*)s;
        d += 8;
        s += 8;
        n -= 8;
    }
    while (n--)
        *d++ = *s++;
}

// With dst = src + 4 and n = 8 the distance 4 is below 8, so this is true. Equal pointers and
// ranges that only touch (distance n) give false.
bool is_forward_overlap(const void* dst, const void* src, size_t n)
{
    uintptr_t d = (uintptr_t)dst;
    uintptr_t s = (uintptr_t)src;
    return d > s && d - s < n;
}

// Gives 0 to 15 whatever the base, so callers must also compare with their base. NUL yields -1,
// which ends the digit loops at the terminator.
int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// s[1] is read only after s[0] matched '0', so an empty string is not read past its NUL.
bool has_hex_prefix(const char* s)
{
    return s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

// Base selection shared by the parsers: returns the base to use and moves *s
// past a "0x" that is to be skipped.
unsigned int select_base(const char** s, unsigned int base)
{
    const char* p = *s;
    if (base == 0) {
        if (has_hex_prefix(p) && digit_value(p[2]) >= 0) {
            *s = p + 2;
            return 16;
        }
        // "0x" without a hex digit lands here as octal: the 0 is parsed and the x is left unread.
        return p[0] == '0' ? 8 : 10;
    }
    if (base == 16 && has_hex_prefix(p))
        *s = p + 2;
    return base;
}

} // namespace

extern "C" {

void* BOOT_LIBC_NAME(memmove)(void* dst, const void* src, size_t n)
{
    // Forward copying is right when dst is not above src, or when the distance is at least n.
    if ((uintptr_t)dst <= (uintptr_t)src || (uintptr_t)dst - (uintptr_t)src >= n) {
        copy_forward((unsigned char*)dst, (const unsigned char*)src, n);
        return dst;
    }
    unsigned char* d = (unsigned char*)dst;
    const unsigned char* s = (const unsigned char*)src;
    // dst lies inside the source range here, so copying runs from the last byte down. Each source
    // byte is read before a store can reach it.
    while (n) {
        n--;
        d[n] = s[n];
    }
    return dst;
}

void* BOOT_LIBC_NAME(memcpy)(void* dst, const void* src, size_t n)
{
    if (is_forward_overlap(dst, src, n)) {
        boot_warn("Avoiding potentially unsafe overlapping memcpy()!");
        return BOOT_LIBC_NAME(memmove)(dst, src, n);
    }
    copy_forward((unsigned char*)dst, (const unsigned char*)src, n);
    return dst;
}

void* BOOT_LIBC_NAME(memset)(void* dst, int value, size_t n)
{
    unsigned char* d = (unsigned char*)dst;
    unsigned char v = (unsigned char)value;
    while (n--)
        *d++ = v;
    return dst;
}

int BOOT_LIBC_NAME(memcmp)(const void* a, const void* b, size_t n)
{
    const unsigned char* x = (const unsigned char*)a;
    const unsigned char* y = (const unsigned char*)b;
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i])
            return 1;
    return 0;
}

size_t BOOT_LIBC_NAME(strlen)(const char* s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

size_t BOOT_LIBC_NAME(strnlen)(const char* s, size_t max)
{
    size_t n = 0;
    // The bound is tested first, so s[max] is never read.
    while (n < max && s[n])
        n++;
    return n;
}

int BOOT_LIBC_NAME(strcmp)(const char* a, const char* b)
{
    const unsigned char* x = (const unsigned char*)a;
    const unsigned char* y = (const unsigned char*)b;
    while (*x && *x == *y) {
        x++;
        y++;
    }
    return (int)*x - (int)*y;
}

int BOOT_LIBC_NAME(strncmp)(const char* a, const char* b, size_t n)
{
    const unsigned char* x = (const unsigned char*)a;
    const unsigned char* y = (const unsigned char*)b;
    for (size_t i = 0; i < n; i++) {
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
        // Reached only when both bytes are equal, so a NUL here ends both strings.
        if (!x[i])
            break;
    }
    return 0;
}

char* BOOT_LIBC_NAME(strchr)(const char* s, int c)
{
    char ch = (char)c;
    for (;; s++) {
        // Testing for a match before the end lets a search for NUL return the terminator's
        // position.
        if (*s == ch)
            return (char*)s;
        if (!*s)
            return nullptr;
    }
}

char* BOOT_LIBC_NAME(strstr)(const char* haystack, const char* needle)
{
    size_t l2 = BOOT_LIBC_NAME(strlen)(needle);
    if (l2 == 0)
        return (char*)haystack;
    size_t l1 = BOOT_LIBC_NAME(strlen)(haystack);
    // Keeps l1 - l2 below from wrapping around.
    if (l2 > l1)
        return nullptr;
    for (size_t i = 0; i <= l1 - l2; i++)
        if (BOOT_LIBC_NAME(memcmp)(haystack + i, needle, l2) == 0)
            return (char*)haystack + i;
    return nullptr;
}

} // extern "C"

uint64_t parse_u64_lenient(const char* s, char** endp, unsigned int base)
{
    base = select_base(&s, base);
    uint64_t value = 0;
    for (;;) {
        int d = digit_value(*s);
        // A digit too large for the base ends the number: "09" in base 0 is octal, yields 0 and
        // leaves *endp at the 9.
        if (d < 0 || (unsigned int)d >= base)
            break;
        value = value * base + (unsigned int)d;
        s++;
    }
    if (endp)
        *endp = (char*)s;
    return value;
}

int64_t parse_s64_lenient(const char* s, char** endp, unsigned int base)
{
    // The negation is done unsigned, so it wraps: "-5" becomes 2^64 - 5, which converts to -5. The
    // base prefix is looked for after the sign.
    if (*s == '-')
        return (int64_t)(0 - parse_u64_lenient(s + 1, endp, base));
    return (int64_t)parse_u64_lenient(s, endp, base);
}

int parse_u64_strict(const char* s, unsigned int base, uint64_t* result)
{
    base = select_base(&s, base);
    uint64_t value = 0;
    bool overflow = false;
    // Taken after any prefix was skipped, so "0x" alone in base 16 counts as having no digits.
    const char* start = s;
    for (;;) {
        int d = digit_value(*s);
        if (d < 0 || (unsigned int)d >= base)
            break;
        // Only values with one of their top four bits set can overflow by
        // one more digit of a base up to 16.
        if ((value & 0xf000000000000000ull) && value > (UINT64_MAX - (unsigned int)d) / base)
            overflow = true;
        // After an overflow the value is meaningless, but the loop still consumes the remaining
        // digits and the flag stays set.
        value = value * base + (unsigned int)d;
        s++;
    }
    // Tested before the trailing text, so an overflowing number followed by junk reports
    // -BOOT_ERANGE.
    if (overflow)
        return -BOOT_ERANGE;
    if (s == start)
        return -BOOT_EINVAL;
    if (*s == '\n')
        s++;
    if (*s)
        return -BOOT_EINVAL;
    *result = value;
    return 0;
}

int parse_u64_plus(const char* s, unsigned int base, uint64_t* result)
{
    // Only one sign is skipped: "++5" fails in the strict parser because '+' is not a digit.
    if (*s == '+')
        s++;
    return parse_u64_strict(s, base, result);
}

int parse_ulong_plus(const char* s, unsigned int base, unsigned long* result)
{
    uint64_t v;
    int rc = parse_u64_plus(s, base, &v);
    // v is set only on success, so it must not be read otherwise.
    if (rc == 0)
        *result = (unsigned long)v;
    return rc;
}
