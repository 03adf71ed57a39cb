// A shadow model of unaccepted memory for the randomized runs: per 4 KiB
// page, whether it is unaccepted memory at all and whether it must be
// accepted by now; checked against what the simulated TDX module accepted
// and what the table still marks.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "boot/coco/unaccepted.h"
#include "standins/tdxmodule/tdxmodule.h"

class shadow_memory {
public:
    explicit shadow_memory(uint64_t top) : top_(top), state_(top / PAGE, OUTSIDE) {}

    void add_unaccepted(uint64_t start, uint64_t end)
    {
        for (uint64_t p = start / PAGE; p < end / PAGE; p++)
            state_[p] = UNACCEPTED;
    }
    // After accept_marked_memory(start, end): every unaccepted page in the
    // window must be accepted.
    void window_accepted(uint64_t start, uint64_t end)
    {
        for (uint64_t p = start / PAGE; p < (end + PAGE - 1) / PAGE && p < state_.size(); p++)
            if (state_[p] == UNACCEPTED)
                state_[p] = ACCEPTED;
    }

    // "" when the module and the table agree with the model: nothing
    // accepted twice or outside unaccepted memory, no marked unit outside
    // it, every page that must be accepted is, and every other page of
    // unaccepted memory is either accepted or marked, never both.
    std::string check(const efi_unaccepted_memory* t)
    {
        const auto& m = tdxmodule::module();
        if (m.double_accepts || m.misaligned)
            return "accepted twice or misaligned";
        std::vector<uint8_t> accepted(state_.size(), 0), marked(state_.size(), 0);
        for (auto& [s, e] : m.accepted) {
            if (e > top_)
                return "accepted beyond the memory";
            for (uint64_t p = s / PAGE; p < e / PAGE; p++)
                accepted[p] = 1;
        }
        if (t) {
            for (uint64_t u = 0; u < t->size * 8; u++) {
                if (!(t->bitmap[u / 64] >> (u % 64) & 1))
                    continue;
                uint64_t s = t->phys_base + u * t->unit_size, e = s + t->unit_size;
                if (e > top_)
                    return "marked beyond the memory";
                for (uint64_t p = s / PAGE; p < e / PAGE; p++)
                    marked[p] = 1;
            }
        }
        for (uint64_t p = 0; p < state_.size(); p++) {
            auto at = [p] { return " at page " + std::to_string(p); };
            if (state_[p] == OUTSIDE) {
                if (accepted[p] || marked[p])
                    return "outside unaccepted memory" + at();
            } else if (state_[p] == ACCEPTED) {
                if (!accepted[p] || marked[p])
                    return "must be accepted and unmarked" + at();
            } else {
                if (accepted[p] == marked[p])
                    return (accepted[p] ? "accepted and marked" : "neither accepted nor marked") + at();
                if (accepted[p])
                    state_[p] = ACCEPTED;
            }
        }
        return "";
    }

private:
    static constexpr uint64_t PAGE = 0x1000;
    enum page_state : uint8_t { OUTSIDE, UNACCEPTED, ACCEPTED };
    uint64_t top_;
    std::vector<uint8_t> state_;
};
