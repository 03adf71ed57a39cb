// A plain reference model of the parameter splitter, written from the rules
// rather than from the in-place algorithm: it cuts the token out as a string,
// finds the split point as "the first equals sign after the token's first
// character", and builds name and value from that. Shared by the unit tests
// and the fuzz target.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

struct split_result {
    std::string param;
    std::optional<std::string> value;
    size_t next;  // offset of the returned position in the text
};

inline bool model_is_space(unsigned char c)
{
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0;
}

inline size_t model_skip_space(const std::string &s, size_t pos)
{
    while (pos < s.size() && model_is_space(static_cast<unsigned char>(s[pos])))
        ++pos;
    return pos;
}

// Splits the token at offset start of s (which holds no NUL byte).
inline split_result model_split(const std::string &s, size_t start)
{
    const bool quoted = start < s.size() && s[start] == '"';
    const size_t begin = quoted ? start + 1 : start;

    // Quotes protect white space; the scan ends at white space outside them.
    size_t end = begin;
    bool in_quote = quoted;
    while (end < s.size() && (in_quote || !model_is_space(static_cast<unsigned char>(s[end])))) {
        if (s[end] == '"')
            in_quote = !in_quote;
        ++end;
    }
    std::string token = s.substr(begin, end - begin);

    size_t eq = token.size() > 1 ? token.find('=', 1) : std::string::npos;
    const bool value_quoted = eq != std::string::npos && eq + 1 < token.size() && token[eq + 1] == '"';
    const bool strip_last = !token.empty() && token.back() == '"' && (quoted || value_quoted);
    if (strip_last)
        token.pop_back();

    split_result r;
    if (eq == std::string::npos) {
        r.param = token;
    } else {
        r.param = token.substr(0, eq);
        std::string v = token.substr(eq + 1);
        if (value_quoted && !v.empty() && v.front() == '"')
            v.erase(0, 1);
        r.value = v;
    }
    r.next = end < s.size() ? model_skip_space(s, end + 1) : end;
    return r;
}

// 1 when the comma-separated list holds word as a whole element.
inline int model_list_contains(const std::string &list, const std::string &word)
{
    size_t pos = 0;
    while (pos < list.size()) {
        size_t comma = list.find(',', pos);
        std::string elem = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (elem == word)
            return 1;
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return 0;
}
