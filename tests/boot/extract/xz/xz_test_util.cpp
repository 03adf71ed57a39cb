/*
 * Supplies real x86-64 machine code as test data by joining ELF files found on the running system
 * and handing out prefixes of a cached copy.
 */
#include "tests/boot/extract/xz/xz_test_util.h"

#include <dirent.h>

#include <algorithm>

#include <fstream>

namespace xzt {

namespace {

bool append_elf64(bytes& v, const std::string& path, size_t want)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    // Reads at least 64 bytes so that the header can still be checked near the end: with 10 bytes
    // to go, the insert appends only 10. v must not be longer than want, or the subtraction wraps.
    bytes data(std::max<size_t>(want - v.size(), 64));
    f.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<size_t>(f.gcount()));
    // ELF64, x86-64 only.
    if (data.size() < 64 || std::memcmp(data.data(), "\x7f" "ELF", 4) != 0 || data[4] != 2 || data[18] != 62)
        return false;
    v.insert(v.end(), data.begin(), data.begin() + static_cast<long>(std::min(data.size(), want - v.size())));
    return true;
}

} // namespace

bytes code_bytes(size_t n)
{
    static bytes cache;
    if (cache.size() < n) {
        cache.clear();
        append_elf64(cache, "/proc/self/exe", n);
        if (DIR* d = opendir("/usr/bin")) {
            while (cache.size() < n) {
                dirent* e = readdir(d);
                if (e == nullptr)
                    break;
                append_elf64(cache, std::string("/usr/bin/") + e->d_name, n);
            }
            closedir(d);
        }
    }
    // Shorter than n if the files found run out first.
    return bytes(cache.begin(), cache.begin() + static_cast<long>(std::min(n, cache.size())));
}

} // namespace xzt
