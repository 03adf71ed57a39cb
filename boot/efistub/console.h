// The stub's console: leveled, printf-style messages on the firmware's text
// console (the system table's ConOut), written as UTF-16 while boot services
// are alive. The early console stays silent on the UEFI roads, so this is the
// stub's only output.
//
// A format may begin with a level marker, the byte 0x01 and a level character
// ('0' to '7', or 'c' for none). A message of level L prints only when L is
// below stub_log_level (settings.h), with the prefix "EFI stub: "; a message
// without a level always prints, without the prefix.
#pragma once

#include <stdint.h>

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

#define STUB_LEVEL_MARKER "\001"
#define STUB_ERR STUB_LEVEL_MARKER "3"     // text begins with "ERROR: "
#define STUB_WARNING STUB_LEVEL_MARKER "4" // text begins with "WARNING: "
#define STUB_INFO STUB_LEVEL_MARKER "6"
#define STUB_DEBUG STUB_LEVEL_MARKER "7"   // text begins with "DEBUG: "
#define STUB_CONT STUB_LEVEL_MARKER "c"    // no level: always printed, no prefix

// Prints one message. Returns 0 when its level suppressed it (the arguments
// are then not read), the formatted length when it fitted in 255 bytes, and
// -1 when it needed 256 bytes or more: the first 255 bytes are printed, then
// "[Message truncated]\n".
int stub_print(const char* format, ...);

// Writes NUL-terminated UTF-8 text with no level and no prefix. Each line feed
// goes out preceded by a carriage return; a byte that does not begin a valid
// shortest-form UTF-8 character prints as the code point of its own value.
void console_puts_utf8(const char* text);

// OutputString of ConOut with one NUL-terminated UTF-16 string; the status is
// ignored.
void console_output_utf16(const char16_t* text);

// For a format whose first byte is 0x01: its second byte when that is '0' to
// '7' or 'c', else 0.
char message_level_char(const char* format);

constexpr int STUB_PRINT_BUFFER = 256;
// UTF-16 units per OutputString call, its terminating 0 included.
constexpr int STUB_OUTPUT_UNITS = 128;

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
