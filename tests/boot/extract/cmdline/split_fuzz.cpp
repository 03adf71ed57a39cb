// Differential fuzzing of the parameter splitter against the reference model,
// with the copy limit of its callers (2047 bytes plus the terminator). The
// text sits in a heap buffer of exactly its size, so any access past its end
// is caught. The other token routines run on the same bytes for memory safety,
// and option_list_contains against its own model.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "boot/extract/params.h"
#include "tests/boot/extract/cmdline/split_model.h"

// string.cpp reports overlapping copies through this; the routines under test
// never copy, so a call is a fault.
extern "C" void boot_warn(const char *msg)
{
    std::fprintf(stderr, "unexpected warning: %s\n", msg);
    std::abort();
}

namespace {

constexpr size_t COPY_LIMIT = 2047;

[[noreturn]] void mismatch(const std::string &text, size_t at, const char *what)
{
    std::fprintf(stderr, "splitter and model differ (%s) at offset %zu of:\n", what, at);
    for (unsigned char c : text)
        std::fprintf(stderr, "%02x", c);
    std::fprintf(stderr, "\n");
    std::abort();
}

std::unique_ptr<char[]> copy_of(const std::string &s)
{
    std::unique_ptr<char[]> b(new char[s.size() + 1]);
    std::memcpy(b.get(), s.c_str(), s.size() + 1);
    return b;
}

void check_splitter(const std::string &text)
{
    std::unique_ptr<char[]> buf = copy_of(text);
    char *base = buf.get();
    char *pos = skip_whitespace(base);
    size_t model_pos = model_skip_space(text, 0);
    if (static_cast<size_t>(pos - base) != model_pos)
        mismatch(text, 0, "leading white space");

    while (*pos != '\0') {
        const split_result want = model_split(text, model_pos);
        char *param = nullptr, *value = nullptr;
        char *next = split_next_param(pos, &param, &value);

        if (next <= pos || next > base + text.size())
            mismatch(text, model_pos, "no progress or out of bounds");
        if (param < base || param > base + text.size())
            mismatch(text, model_pos, "param outside the text");
        if (want.param != param)
            mismatch(text, model_pos, "param");
        if (want.value.has_value() != (value != nullptr))
            mismatch(text, model_pos, "value presence");
        if (value != nullptr && (value < base || value > base + text.size() || *want.value != value))
            mismatch(text, model_pos, "value");
        if (static_cast<size_t>(next - base) != want.next)
            mismatch(text, model_pos, "next position");

        pos = next;
        model_pos = want.next;
    }
}

void check_others(const std::string &text)
{
    std::unique_ptr<char[]> buf = copy_of(text);
    const char *s = buf.get();

    // The word is the text's first comma-free run, the list the whole text.
    const std::string word = text.substr(0, std::min(text.find(','), text.size() / 3));
    std::unique_ptr<char[]> word_buf = copy_of(word);
    if (option_list_contains(s, word_buf.get()) != model_list_contains(text, word))
        mismatch(text, 0, "option_list_contains");

    const char *end = nullptr;
    parse_size_suffixed(s, &end);
    if (end < s || end > s + text.size())
        mismatch(text, 0, "parse_size_suffixed end");

    int values[8];
    const char *after = parse_int_list(s, 8, values);
    if (after < s || after > s + text.size() || values[0] < 0 || values[0] > 7)
        mismatch(text, 0, "parse_int_list");
    int count = 0;
    after = parse_int_list(s, 0, &count);
    if (after < s || after > s + text.size())
        mismatch(text, 0, "parse_int_list counting");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The command line is text up to its first NUL, cut to the copy limit.
    std::string text(reinterpret_cast<const char *>(data), std::min(size, COPY_LIMIT));
    text.resize(std::strlen(text.c_str()));
    check_splitter(text);
    check_others(text);
    return 0;
}
