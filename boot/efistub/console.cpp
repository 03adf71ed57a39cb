// The stub's leveled console (see console.h).
#include "boot/efistub/console.h"

#include <stdarg.h>

#include "boot/efistub/fwcall.h"
#include "boot/efistub/settings.h"
#include "boot/extract/format.h"

namespace {

constexpr char LEVEL_MARKER = 0x01;
// The buffer is flushed once it holds this many units, so that a carriage
// return with its line feed, or a surrogate pair, always fits before the
// terminating 0.
constexpr unsigned FLUSH_AT = STUB_OUTPUT_UNITS - 2;

unsigned leading_ones(uint8_t byte)
{
    unsigned n = 0;
    while (n < 8 && (byte & (0x80u >> n)))
        n++;
    return n;
}

// Decodes the character at *cursor and moves past it: a valid shortest-form
// UTF-8 sequence of 2 to 4 bytes, else the first byte's own value.
uint32_t decode_utf8(const uint8_t** cursor)
{
    const uint8_t* s = *cursor;
    uint32_t first = s[0];
    unsigned clen = leading_ones((uint8_t)first);
    *cursor = s + 1;
    if (clen < 2 || clen > 4)
        return first;
    uint32_t value = first & (0x7fu >> clen);
    for (unsigned i = 1; i < clen; i++) {
        // A NUL fails this test too, so decoding never reads past the end.
        if ((s[i] & 0xc0) != 0x80)
            return first;
        value = (value << 6) | (s[i] & 0x3f);
    }
    unsigned shortest = (value > 0x7f) + (value > 0x7ff) + (value > 0xffff);
    if (value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff) || clen - 1 != shortest)
        return first;
    *cursor = s + clen;
    return value;
}

} // namespace

char message_level_char(const char* format)
{
    char c = format[1];
    if ((c >= '0' && c <= '7') || c == 'c')
        return c;
    return 0;
}

void console_output_utf16(const char16_t* text)
{
    con_out_output_string(text);
}

void console_puts_utf8(const char* text)
{
    char16_t units[STUB_OUTPUT_UNITS];
    unsigned pos = 0;
    const uint8_t* cursor = reinterpret_cast<const uint8_t*>(text);
    while (*cursor) {
        if (*cursor == '\n')
            units[pos++] = 0x000d;
        uint32_t c = decode_utf8(&cursor);
        if (c <= 0xffff) {
            units[pos++] = (char16_t)c;
        } else {
            units[pos++] = (char16_t)(0xd800 + ((c - 0x10000) >> 10));
            units[pos++] = (char16_t)(0xdc00 + (c & 0x3ff));
        }
        if (*cursor == 0 || pos >= FLUSH_AT) {
            units[pos] = 0;
            console_output_utf16(units);
            pos = 0;
        }
    }
}

int stub_print(const char* format, ...)
{
    int level = -1;
    char marker = format[0] == LEVEL_MARKER ? message_level_char(format) : 0;
    if (marker >= '0' && marker <= '7')
        level = marker - '0';
    if (stub_log_level <= level)
        return 0;
    if (level >= 0)
        console_puts_utf8("EFI stub: ");
    const char* text = marker ? format + 2 : format;

    char buffer[STUB_PRINT_BUFFER];
    va_list args;
    va_start(args, format);
    int n = boot_vsnprintf(buffer, sizeof(buffer), text, args);
    va_end(args);
    console_puts_utf8(buffer);
    if ((unsigned)n >= sizeof(buffer)) {
        console_puts_utf8("[Message truncated]\n");
        return -1;
    }
    return n;
}
