// Generates the test kernel's padding: deterministic content that compresses
// roughly like machine code (literals from a skewed alphabet mixed with
// copies of earlier stretches, some from more than 16 MiB back when the blob
// is that large, so a small dictionary would not do), followed by the CRC-32
// of everything before it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/kernel/blob_crc.h"

static uint64_t state = 0x9e3779b97f4a7c15ull;
static uint64_t next()
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: tk_blobgen <size-in-KiB> <out>\n");
        return 1;
    }
    uint64_t size = std::strtoull(argv[1], nullptr, 0) * 1024;
    if (size < 8)
        size = 8;
    std::vector<uint8_t> b;
    b.reserve(size);
    const uint64_t body = size - 4;
    while (b.size() < body) {
        uint64_t r = next();
        if (b.size() > 4096 && (r & 3) != 0) {
            uint64_t far = (b.size() > (17u << 20) && (r & 0x700) == 0) ? (16u << 20) : 0;
            uint64_t dist = far + 1 + ((r >> 12) % (far ? 65536 : std::min<uint64_t>(b.size() - 1, 32768)));
            if (dist > b.size())
                dist = b.size();
            uint64_t len = 4 + ((r >> 40) % 60);
            size_t from = b.size() - dist;
            for (uint64_t i = 0; i < len && b.size() < body; i++)
                b.push_back(b[from + i]);
        } else {
            uint64_t len = 1 + (r >> 8) % 12;
            for (uint64_t i = 0; i < len && b.size() < body; i++) {
                uint64_t x = next();
                // Skewed alphabet: small values and a few opcode-like bytes dominate.
                static const uint8_t common[] = {0x00, 0x48, 0x89, 0x8b, 0xe8, 0xff, 0x0f, 0x85,
                                                 0x74, 0xc3, 0x31, 0x83, 0x4c, 0x24, 0x45, 0x01};
                b.push_back((x & 1) ? common[(x >> 1) & 15] : static_cast<uint8_t>(x >> 8));
            }
        }
    }
    uint32_t c = blob_crc32(b.data(), b.size());
    for (int i = 0; i < 4; i++)
        b.push_back(static_cast<uint8_t>(c >> (8 * i)));
    std::string tmp = std::string(argv[2]) + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f || std::fwrite(b.data(), 1, b.size(), f) != b.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "tk_blobgen: cannot write %s\n", argv[2]);
        return 1;
    }
    return std::rename(tmp.c_str(), argv[2]) == 0 ? 0 : 1;
}
