// Bit routines over 64-bit words.
#include "boot/coco/bitmap.h"

namespace {

constexpr unsigned BITS_PER_WORD = 64;
constexpr uint64_t ALL_ONES = ~0ull;

// Mask of bits [from, 64) of one word, and of bits [0, to) (to in 1..64).
constexpr uint64_t mask_from(unsigned from) { return ALL_ONES << from; }
constexpr uint64_t mask_below(unsigned to) { return ALL_ONES >> (BITS_PER_WORD - to); }

// One routine for both directions: set, or clear, bits [start, start + len).
void bitmap_fill(uint64_t* map, uint64_t start, int64_t len, bool set)
{
    if (len <= 0)
        return;
    uint64_t end = start + (uint64_t)len;
    uint64_t word = start / BITS_PER_WORD;
    uint64_t last = end / BITS_PER_WORD;  // the word holding bit `end`
    uint64_t mask = mask_from(start % BITS_PER_WORD);
    while (word < last) {
        map[word] = set ? map[word] | mask : map[word] & ~mask;
        mask = ALL_ONES;
        ++word;
    }
    // The tail below `end` in its own word, written only in the bytes that
    // hold bits of the range (bit i is bit i mod 8 of byte i / 8 on this
    // little-endian machine): a firmware's bitmap may end inside the word.
    // Nothing when end is on a word boundary.
    if (end % BITS_PER_WORD) {
        mask &= mask_below(end % BITS_PER_WORD);
        uint8_t* bytes = reinterpret_cast<uint8_t*>(&map[word]);
        for (unsigned b = 0; b * 8 < end % BITS_PER_WORD; b++) {
            uint8_t m = (uint8_t)(mask >> (8 * b));
            bytes[b] = set ? bytes[b] | m : bytes[b] & ~m;
        }
    }
}

// Word `word` of a map of `size` bits, read only in the bytes that hold bits
// below `size`: like the writes above, a firmware's bitmap may end inside its
// last word. The bytes left out read as 0 and lie past `size` anyway.
uint64_t load_word(const uint64_t* addr, uint64_t size, uint64_t word)
{
    if ((word + 1) * BITS_PER_WORD <= size)
        return addr[word];
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&addr[word]);
    uint64_t value = 0;
    for (unsigned b = 0; word * BITS_PER_WORD + b * 8 < size; b++)
        value |= (uint64_t)bytes[b] << (8 * b);
    return value;
}

uint64_t find_next(const uint64_t* addr, uint64_t size, uint64_t offset, uint64_t invert)
{
    if (offset >= size)
        return size;
    uint64_t word = offset / BITS_PER_WORD;
    uint64_t bits = (load_word(addr, size, word) ^ invert) & mask_from(offset % BITS_PER_WORD);
    while (bits == 0) {
        ++word;
        if (word * BITS_PER_WORD >= size)
            return size;
        bits = load_word(addr, size, word) ^ invert;
    }
    uint64_t found = word * BITS_PER_WORD + (uint64_t)__builtin_ctzll(bits);
    return found < size ? found : size;
}

} // namespace

extern "C" void __bitmap_set(uint64_t* map, uint64_t start, int64_t len)
{
    bitmap_fill(map, start, len, true);
}

extern "C" void __bitmap_clear(uint64_t* map, uint64_t start, int64_t len)
{
    bitmap_fill(map, start, len, false);
}

extern "C" uint64_t find_next_bit(const uint64_t* addr, uint64_t size, uint64_t offset)
{
    return find_next(addr, size, offset, 0);
}

extern "C" uint64_t find_next_zero_bit(const uint64_t* addr, uint64_t size, uint64_t offset)
{
    return find_next(addr, size, offset, ALL_ONES);
}
