/*
 * Walks a cpio archive in memory without copying: each pass of walk_archive decodes one header
 * with hex_field, bounds its name and data against the size, and hands .ko members to the callback
 * as pointers into the archive. Lengths are compared with what is left of the size, after a check
 * that the subtraction cannot wrap. A name is compared only once its terminator and the data
 * bounds have been checked.
 */
#include "tests/kernel/modules/archive.h"

namespace mk {

namespace {

// Eight digits fit 32 bits, which leaves room for the 64-bit offset sums. ok is only ever cleared,
// so one flag covers several calls.
uint64_t hex_field(const uint8_t* p, bool* ok)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) {
        uint8_t c = p[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else {
            *ok = false;
            return 0;
        }
        v = v * 16 + d;
    }
    return v;
}

bool ends_with(const char* s, uint64_t n, const char* tail)
{
    uint64_t t = 0;
    while (tail[t])
        t++;
    if (n < t)
        return false;
    for (uint64_t i = 0; i < t; i++)
        if (s[n - t + i] != tail[i])
            return false;
    return true;
}

}  // namespace

// 110-byte headers ("070701", thirteen 8-digit hex fields), the name
// (NUL-terminated, padded to 4 with the header), the data (padded to 4).
const char* walk_archive(const uint8_t* a, uint64_t size, void* ctx,
                         const char* (*each)(void* ctx, const char* name, const uint8_t* data, uint64_t size))
{
    uint64_t off = 0;
    for (;;) {
        // The padding after the last member's data may lie past the end.
        if (off > size || size - off < 110)
            return "module archive truncated";
        const uint8_t* h = a + off;
        static const char magic[] = "070701";
        for (int i = 0; i < 6; i++)
            if (h[i] != uint8_t(magic[i]))
                return "module archive damaged";
        bool ok = true;
        uint64_t filesize = hex_field(h + 6 + 6 * 8, &ok);
        uint64_t namesize = hex_field(h + 6 + 11 * 8, &ok);
        if (!ok || !namesize || namesize > size - off - 110)
            return "module archive damaged";
        const char* name = reinterpret_cast<const char*>(h + 110);
        if (name[namesize - 1])
            return "module archive damaged";
        // Header and name are padded together: for "a.ko" at offset 0, 110 + 5 = 115 rounds up to
        // 116.
        uint64_t data = (off + 110 + namesize + 3) & ~3ull;
        if (data > size || filesize > size - data)
            return "module archive damaged";
        if (ends_with(name, namesize - 1, "TRAILER!!!"))
            return nullptr;
        if (ends_with(name, namesize - 1, ".ko"))
            if (const char* why = each(ctx, name, a + data, filesize))
                return why;
        off = (data + filesize + 3) & ~3ull;
    }
}

}  // namespace mk
