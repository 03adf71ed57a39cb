// Fake physical memory behind boot/phys_mem.h for host tests: registered
// ranges live in host buffers. A read that starts inside a range but runs past
// its end aborts the test, so a reader that overruns a table is caught. What
// lies outside every range is a plain host pointer (the test's own page and
// command line), or, for a strict machine, aborts the test too.
#pragma once

#include <stdint.h>

#include <map>
#include <optional>
#include <vector>

#include "boot/phys_mem.h"

struct PhysFake {
    // Registers [pa, pa + size) filled with `fill` and returns its host bytes.
    uint8_t* add(uint64_t pa, uint64_t size, uint8_t fill = 0);
    bool has(uint64_t pa) const { return ranges.count(pa) != 0; }
    // The host byte of `pa`, nullptr outside every range.
    uint8_t* host(uint64_t pa);
    // The physical address of a host pointer into a range.
    std::optional<uint64_t> pa_of(const void* p) const;
    void clear();

    // Makes this the memory behind phys_map()/phys_addr_of(); with none
    // installed every address is a host pointer.
    void install();
    static void uninstall();

    bool strict = false;          // outside every range: abort instead of a host pointer
    bool log_reads = false;
    std::vector<uint64_t> reads;  // start address of every access made while logging

    struct Range {
        uint64_t pa;
        std::vector<uint8_t> bytes;
    };
    std::map<uint64_t, Range> ranges;
};

// The installed memory, if any.
extern PhysFake* phys_fake;
