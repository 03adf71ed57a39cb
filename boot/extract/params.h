// Command-line token routines: white-space skipping, the in-place parameter
// splitter, comma-list membership, sizes with power-of-two suffixes and
// integer lists with ranges.
//
// The routines keep no state and allocate nothing, so the same source serves
// the 64-bit image, the UEFI stub, the 16-bit setup and host tests. Every
// reader stops at the string's terminating NUL: nothing here looks past it.
#pragma once

#include <stdint.h>

// Image calls to these stay direct (no GOT) when the declarations are hidden.
#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

// Class bits of char_class_table.
constexpr uint8_t CHAR_CLASS_UPPER = 0x01;
constexpr uint8_t CHAR_CLASS_LOWER = 0x02;
constexpr uint8_t CHAR_CLASS_DIGIT = 0x04;
constexpr uint8_t CHAR_CLASS_CONTROL = 0x08;
constexpr uint8_t CHAR_CLASS_PUNCT = 0x10;
constexpr uint8_t CHAR_CLASS_SPACE = 0x20;
constexpr uint8_t CHAR_CLASS_HEX = 0x40;
constexpr uint8_t CHAR_CLASS_HARD_SPACE = 0x80;

// The 256 Latin-1 classes. Indexing takes an unsigned char, so a plain (signed)
// char such as 0xa0 converts to its byte value instead of a negative index.
struct char_class_map {
    uint8_t bits[256];
    constexpr uint8_t operator[](unsigned char c) const { return bits[c]; }
};

extern const char_class_map char_class_table;

// White space for every command-line reader: tab, LF, VT, FF, CR, blank and
// 0xa0. NUL is never white space.
inline bool char_is_space(char c)
{
    return (char_class_table[static_cast<unsigned char>(c)] & CHAR_CLASS_SPACE) != 0;
}

// First character of text that is not white space (its NUL at the latest).
const char *skip_whitespace(const char *text);
inline char *skip_whitespace(char *text)
{
    return const_cast<char *>(skip_whitespace(static_cast<const char *>(text)));
}

// Splits the token at args (callers skip leading white space first) into
// name and value by writing NUL bytes into the text, which must be a writable
// copy. *param receives the name part, *value the value part or null when the
// token has no equals sign. Returns the next token (white space skipped) or
// the terminating NUL. The end-of-options marker "--" is left to callers:
// param equal to "--" with a null value.
char *split_next_param(char *args, char **param, char **value);

// 1 when the comma-separated list holds word as a whole element, else 0.
int option_list_contains(const char *list, const char *word);

// A number (base 0: 0x hex, leading 0 octal, else decimal) with an optional
// K, M, G, T, P or E suffix in either case (shift by 10 ... 60 bits, wrapping).
// *end, when end is not null, receives the position after what was read.
uint64_t parse_size_suffixed(const char *text, const char **end);

// What parse_int_token found after the integer.
constexpr int INT_TOKEN_NONE = 0;   // no integer
constexpr int INT_TOKEN_LAST = 1;   // integer followed by anything else
constexpr int INT_TOKEN_COMMA = 2;  // integer and a comma (consumed)
constexpr int INT_TOKEN_RANGE = 3;  // integer and a hyphen (not consumed)

// Reads one 32-bit signed integer at *text, advancing *text past it, and
// stores it through value when value is not null.
int parse_int_token(const char **text, int *value);

// Reads integers and ranges a-b into array[1] .. array[n-1] and the count into
// array[0]; with n = 0 it only counts (array[0] is then scratch and finally
// the count). Returns the position after what was read.
const char *parse_int_list(const char *text, int n, int *array);

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
