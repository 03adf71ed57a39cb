// Bounded printf-style formatter: never writes past the caller's buffer,
// needs no 64-bit division, and its "l" modifier on "s" and "c" takes UTF-16
// text (const uint16_t* / one UTF-16 unit) and writes UTF-8.
//
// Conversions: c s d i u o x X p %; flags - + space # 0; width and precision
// as digits or "*"; modifiers h hh l ll. An unknown conversion ends the
// formatting where it stands. When size is non-zero the output is always
// NUL-terminated; the result is the length of the complete output, so a
// result >= size means the text was cut.
//
// Naming follows string.h: vsnprintf/snprintf in the image, boot_vsnprintf/
// boot_snprintf on the host (and in both builds as the explicit names).
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "boot/extract/string.h"

// Image symbols are resolved inside the image: no GOT, no PLT.
#pragma GCC visibility push(hidden)

extern "C" {
int BOOT_LIBC_NAME(vsnprintf)(char* buf, size_t size, const char* fmt, va_list ap);
int BOOT_LIBC_NAME(snprintf)(char* buf, size_t size, const char* fmt, ...);
}

#if !defined(BOOT_HOSTED)
inline int boot_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap)
{
    return vsnprintf(buf, size, fmt, ap);
}
int boot_snprintf(char* buf, size_t size, const char* fmt, ...);
#endif

// Helpers of the formatter, exposed for their own tests.

// At *fmt: a run of decimal digits (32-bit, wrapping; *fmt moves past them),
// or "*" (*fmt moves past it, the next int argument is returned), else 0.
int parse_field_int(const char** fmt, va_list* ap);
// Four decimal digits of value (0-9999), leading zeros included, into the
// four bytes before end.
void emit_4_digits(char* end, uint32_t value);
// value mod 10000 as four digits before end; returns value / 10000. Exact for
// value < 1128869999.
uint32_t emit_base10000_group(char* end, uint32_t value);

#pragma GCC visibility pop
