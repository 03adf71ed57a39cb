// Command-line token routines. No 64-bit division anywhere: the 16-bit setup
// compiles this file too and has no helper library for it.
#include "boot/extract/params.h"

#include "boot/extract/string.h"

namespace {

struct class_range {
    uint8_t first;
    uint8_t last;
    uint8_t bits;
};

constexpr uint8_t C = CHAR_CLASS_CONTROL, S = CHAR_CLASS_SPACE, P = CHAR_CLASS_PUNCT,
                  D = CHAR_CLASS_DIGIT, U = CHAR_CLASS_UPPER, L = CHAR_CLASS_LOWER,
                  X = CHAR_CLASS_HEX, H = CHAR_CLASS_HARD_SPACE;

// Latin-1 by byte range; bytes 0x80-0x9f belong to no class.
constexpr class_range class_ranges[] = {
    {0x00, 0x08, C},     {0x09, 0x0d, C | S}, {0x0e, 0x1f, C},     {0x20, 0x20, S | H},
    {0x21, 0x2f, P},     {0x30, 0x39, D},     {0x3a, 0x40, P},     {0x41, 0x46, U | X},
    {0x47, 0x5a, U},     {0x5b, 0x60, P},     {0x61, 0x66, L | X}, {0x67, 0x7a, L},
    {0x7b, 0x7e, P},     {0x7f, 0x7f, C},     {0xa0, 0xa0, S | H}, {0xa1, 0xbf, P},
    {0xc0, 0xd6, U},     {0xd7, 0xd7, P},     {0xd8, 0xde, U},     {0xdf, 0xf6, L},
    {0xf7, 0xf7, P},     {0xf8, 0xff, L},
};

constexpr char_class_map build_char_class_table()
{
    char_class_map map{};
    for (const class_range &r : class_ranges) {
        for (unsigned c = r.first; c <= r.last; ++c)
            map.bits[c] = r.bits;
    }
    return map;
}

constexpr int SIZE_SUFFIX_NONE = 0;

// Shift for a size suffix letter, or SIZE_SUFFIX_NONE.
int size_suffix_shift(char c)
{
    switch (c) {
    case 'K': case 'k': return 10;
    case 'M': case 'm': return 20;
    case 'G': case 'g': return 30;
    case 'T': case 't': return 40;
    case 'P': case 'p': return 50;
    case 'E': case 'e': return 60;
    default: return SIZE_SUFFIX_NONE;
    }
}

} // namespace

// Lives in read-only data as plain bytes: no pointer, so nothing to fix up.
constinit const char_class_map char_class_table = build_char_class_table();

const char *skip_whitespace(const char *text)
{
    while (char_is_space(*text))
        ++text;
    return text;
}

char *split_next_param(char *args, char **param, char **value)
{
    bool in_quote = false;
    bool quoted = false;

    if (*args == '"') {
        ++args;
        in_quote = true;
        quoted = true;
    }

    // The first equals sign splits the token whether or not it stands inside
    // quotes; one at position 0 is not a split point (0 doubles as "none").
    size_t equals = 0;
    size_t i = 0;
    for (; args[i] != '\0'; ++i) {
        if (char_is_space(args[i]) && !in_quote)
            break;
        if (equals == 0 && args[i] == '=')
            equals = i;
        if (args[i] == '"')
            in_quote = !in_quote;
    }

    *param = args;
    if (equals == 0) {
        *value = nullptr;
    } else {
        args[equals] = '\0';
        *value = args + equals + 1;
        // A value that opens with a quote loses it and a closing quote at the
        // token's end. i > equals here, so args[i - 1] is inside the token.
        if (**value == '"') {
            ++*value;
            if (args[i - 1] == '"')
                args[i - 1] = '\0';
        }
    }

    // A token that opened with a quote loses a closing one. An empty token
    // has no last character, so nothing before args is touched.
    if (quoted && i > 0 && args[i - 1] == '"')
        args[i - 1] = '\0';

    char *next = args + i;
    if (*next != '\0') {
        *next = '\0';
        ++next;
    }
    return skip_whitespace(next);
}

int option_list_contains(const char *list, const char *word)
{
    const size_t len = boot_strlen(word);

    while (*list != '\0') {
        // A match covers len bytes of the list, none of them NUL, so
        // list[len] still lies inside the string.
        if (boot_strncmp(list, word, len) == 0 && (list[len] == '\0' || list[len] == ','))
            return 1;
        while (*list != '\0' && *list != ',')
            ++list;
        if (*list == ',')
            ++list;
    }
    return 0;
}

uint64_t parse_size_suffixed(const char *text, const char **end)
{
    char *after = nullptr;
    uint64_t size = parse_u64_lenient(text, &after, 0);
    const char *pos = after;

    const int shift = size_suffix_shift(*pos);
    if (shift != SIZE_SUFFIX_NONE) {
        size <<= shift;
        ++pos;
    }
    if (end != nullptr)
        *end = pos;
    return size;
}

int parse_int_token(const char **text, int *value)
{
    if (text == nullptr || *text == nullptr || **text == '\0')
        return INT_TOKEN_NONE;

    const char *pos = *text;
    bool negative = false;
    if (*pos == '-') {
        negative = true;
        ++pos;
    }

    char *after = nullptr;
    // Truncated to 32 bits and negated in unsigned arithmetic, so even the
    // most negative value wraps instead of overflowing.
    uint32_t bits = static_cast<uint32_t>(parse_u64_lenient(pos, &after, 0));
    if (negative)
        bits = 0u - bits;
    if (value != nullptr)
        *value = static_cast<int>(bits);

    if (after == pos) {
        *text = pos;
        return INT_TOKEN_NONE;
    }
    *text = after;
    if (**text == ',') {
        ++*text;
        return INT_TOKEN_COMMA;
    }
    if (**text == '-')
        return INT_TOKEN_RANGE;
    return INT_TOKEN_LAST;
}

const char *parse_int_list(const char *text, int n, int *array)
{
    // Slot index and range widths are kept in 64 bits: extreme bounds such as
    // -2147483648-2147483647 would overflow an int.
    int64_t i = 1;
    const char *pos = text;

    while (n == 0 || i < n) {
        int *slot = n == 0 ? &array[0] : &array[i];
        const int answer = parse_int_token(&pos, slot);
        if (answer == INT_TOKEN_NONE)
            break;

        if (answer == INT_TOKEN_RANGE) {
            const int64_t low = *slot;
            ++pos;
            // The upper bound is read but not consumed: the next pass reads it
            // again as the range's last value.
            const int64_t high = static_cast<int32_t>(
                static_cast<uint32_t>(parse_s64_lenient(pos, nullptr, 0)));
            if (n != 0) {
                for (int64_t k = 0; k < high - low && i + k < n; ++k)
                    array[i + k] = static_cast<int>(low + k);
            }
            if (high < low)
                break;
            i += high - low;
            continue;
        }

        ++i;
        if (answer == INT_TOKEN_LAST)
            break;
    }

    int64_t count = i - 1;
    if (n > 0 && count > n - 1)
        count = n - 1;
    array[0] = static_cast<int>(count);
    return pos;
}
