// ksim's string routines for module code. (sprintf and sscanf come from the
// host's C library, which offers the same conversions as the kernel's for
// every format module code uses; under the sanitizers its interceptors also
// check each buffer a module hands them.)
#include <cerrno>
#include <cstring>

#include <kavro/string.h>

extern "C" {

ssize_t strscpy(char* dest, const char* src, size_t count)
{
    if (count == 0)
        return -E2BIG;
    size_t len = strnlen(src, count);
    if (len == count) {
        std::memcpy(dest, src, count - 1);
        dest[count - 1] = 0;
        return -E2BIG;
    }
    std::memcpy(dest, src, len + 1);
    return static_cast<ssize_t>(len);
}

}  // extern "C"
