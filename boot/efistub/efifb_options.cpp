// The "efifb:" text of a "video" option (see graphics.h). Kept apart from the
// mode set-up, which needs a GOP; the option parser needs only this.
#include "boot/efistub/graphics.h"

#include "boot/extract/string.h"

// Turns comma-separated display options into one request kept in efifb_request.
// parse_efifb_options walks the text and picks a parser by how each item begins. A parser writes
// the request only after its whole item has been checked, so a bad item leaves the earlier result
// standing. Every accepted item clears the request first, so the last good one wins and no field
// carries over.
efifb_request_t efifb_request;

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// An item ends at the end of the text or at a comma.
bool item_ends(const char* p)
{
    return *p == '\0' || *p == ',';
}

// "mode=N"; false when the item is not exactly that.
bool parse_mode_item(const char* item, const char** end)
{
    const char* digits = item + 5;
    char* after = nullptr;
    uint64_t mode = parse_u64_lenient(digits, &after, 0);
    // The first test refuses "mode=" with no number after it, the second any text left behind the
    // number.
    if (after == digits || !item_ends(after))
        return false;
    efifb_request = {};
    efifb_request.kind = EFIFB_MODE;
    efifb_request.mode = (uint32_t)mode;
    *end = after;
    return true;
}

// "WxH", "WxH-rgb", "WxH-bgr" or "WxH-depth".
bool parse_resolution_item(const char* item, const char** end)
{
    char* p = nullptr;
    uint64_t width = parse_u64_lenient(item, &p, 10);
    // The caller has already seen a digit at the start of the width. p[1] is read only when p[0]
    // is 'x', so the check cannot run past the terminator.
    if (p[0] != 'x' || !is_digit(p[1]))
        return false;
    uint64_t height = parse_u64_lenient(p + 1, &p, 10);
    // -1 stands for "no format given", because 0 is itself a valid pixel format (the RGB one).
    int32_t format = -1;
    uint64_t depth = 0;
    if (*p == '-') {
        p++;
        if (prefix_matches(p, "rgb")) {
            format = PixelRedGreenBlueReserved8BitPerColor;
            p += 3;
        } else if (prefix_matches(p, "bgr")) {
            format = PixelBlueGreenRedReserved8BitPerColor;
            p += 3;
        } else if (is_digit(*p)) {
            depth = parse_u64_lenient(p, &p, 10);
        } else {
            return false;
        }
    }
    // "1024x768-rgb" ends here, while "1024x768-rgba" still has an 'a' left and is refused.
    if (!item_ends(p))
        return false;
    efifb_request = {};
    efifb_request.kind = EFIFB_RESOLUTION;
    efifb_request.mode = (uint32_t)width;
    efifb_request.height = (uint32_t)height;
    efifb_request.format = format;
    efifb_request.depth = (uint8_t)depth;
    *end = p;
    return true;
}

bool parse_word_item(const char* item, const char* word, uint32_t kind, const char** end)
{
    size_t n = boot_strlen(word);
    // The prefix match comes first: it proves that item + n still lies within the text.
    if (!prefix_matches(item, word) || !item_ends(item + n))
        return false;
    efifb_request = {};
    efifb_request.kind = kind;
    *end = item + n;
    return true;
}

} // namespace

bool prefix_matches(const char* s, const char* prefix)
{
    return boot_strncmp(s, prefix, boot_strlen(prefix)) == 0;
}

void parse_efifb_options(const char* option)
{
    const char* p = option;
    while (*p) {
        const char* end = p;
        bool valid = false;
        if (prefix_matches(p, "mode="))
            valid = parse_mode_item(p, &end);
        else if (is_digit(*p))
            valid = parse_resolution_item(p, &end);
        else
            valid = parse_word_item(p, "auto", EFIFB_AUTO, &end) ||
                    parse_word_item(p, "list", EFIFB_LIST, &end);
        // A refused item left end at its start, so the skip covers all of it: "mode=,auto" resumes
        // at "auto".
        if (!valid)
            while (*end && *end != ',')
                end++;
        p = *end == ',' ? end + 1 : end;
    }
}

