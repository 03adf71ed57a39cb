// TCG event logs as firmware keeps them, byte for byte: entries of the TCG
// 1.2 layout (also the first entry of a crypto-agile log), the event in that
// first entry which names the log's digest algorithms, crypto-agile
// entries, and the final-events table. One builder for the TPM suite and the
// firmware fuzz target, which then spoil single fields of what it returns.
#pragma once

#include <stdint.h>

#include <utility>
#include <vector>

namespace tcg {

using bytes = std::vector<uint8_t>;
// Algorithm identifier and digest size, as a log's first event lists them.
using alg_list = std::vector<std::pair<uint16_t, uint16_t>>;

// The signature that opens the first event of a crypto-agile log.
constexpr char LOG_SIGNATURE[16] = "Spec ID Event03";

inline void put16(bytes& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

inline void put32(bytes& b, uint32_t v)
{
    put16(b, static_cast<uint16_t>(v));
    put16(b, static_cast<uint16_t>(v >> 16));
}

// An entry of the TCG 1.2 layout: PCR, type, a 20-byte digest of
// `digest_fill` bytes, the event's size and the event.
inline bytes pcr_event(uint32_t pcr, uint32_t type, uint8_t digest_fill, const bytes& event)
{
    bytes e;
    put32(e, pcr);
    put32(e, type);
    e.insert(e.end(), 20, digest_fill);
    put32(e, static_cast<uint32_t>(event.size()));
    e.insert(e.end(), event.begin(), event.end());
    return e;
}

// The event that opens a crypto-agile log: its 16-byte signature, platform
// class 0, version 2.0 errata 0, a UINTN of 2, `count` as the algorithm
// count, the rows of `algs`, no vendor information.
inline bytes algorithms_event(const alg_list& algs, uint32_t count)
{
    bytes event(LOG_SIGNATURE, LOG_SIGNATURE + sizeof LOG_SIGNATURE);
    put32(event, 0);
    event.push_back(0);
    event.push_back(2);
    event.push_back(0);
    event.push_back(2);
    put32(event, count);
    for (auto [alg, size] : algs) {
        put16(event, alg);
        put16(event, size);
    }
    event.push_back(0);
    return event;
}

// One digest of a crypto-agile entry: its algorithm, `size` bytes of `fill`.
struct digest {
    uint16_t alg;
    uint16_t size;
    uint8_t fill;
};

// A crypto-agile entry: PCR, type, the digests and their count, an event of
// `event_size` bytes of `event_fill`.
inline bytes agile_event(uint32_t pcr, uint32_t type, const std::vector<digest>& digests, uint32_t event_size,
                         uint8_t event_fill)
{
    bytes e;
    put32(e, pcr);
    put32(e, type);
    put32(e, static_cast<uint32_t>(digests.size()));
    for (const digest& d : digests) {
        put16(e, d.alg);
        e.insert(e.end(), d.size, d.fill);
    }
    put32(e, event_size);
    e.insert(e.end(), event_size, event_fill);
    return e;
}

// The final-events table: version 1, a 64-bit count, the entries.
inline bytes final_events_table(uint64_t count, const bytes& entries)
{
    bytes t;
    put32(t, 1);
    put32(t, 0);
    put32(t, static_cast<uint32_t>(count));
    put32(t, static_cast<uint32_t>(count >> 32));
    t.insert(t.end(), entries.begin(), entries.end());
    return t;
}

} // namespace tcg
