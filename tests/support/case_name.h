// Readable names for the cases of a parameterized suite, so that each CTest
// name reads Suite.test/case_name and stays the same from run to run.
#pragma once

#include <ctype.h>

#include <string>
#include <string_view>

// Test names take only letters, digits and underscores: every other byte of
// the text becomes an underscore.
inline std::string case_name(std::string_view text)
{
    std::string name(text.empty() ? "empty" : text);
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}
