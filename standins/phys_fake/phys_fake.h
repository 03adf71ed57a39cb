// Fake physical memory behind boot/phys_mem.h for host tests: registered
// ranges live in host buffers. A read that starts inside a range but runs past
// its end aborts the test, so a reader that overruns a table is caught. What
// lies outside every range is a plain host pointer (the test's own page and
// command line), or, for a strict machine, aborts the test too.
#pragma once

#include <stddef.h>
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

// ---- memory another party writes ----------------------------------------------
// Memory the code under test shares with a party that may write it at any
// moment (a page shared with the hypervisor, whose other processors run on),
// or a table in memory it does not own. The party strikes at the worst moment
// for a reader that fetches a value twice: once the code has read some byte of
// [addr, addr + len), its next access to the page that holds the range, other
// than a first read of another byte of the range, runs rewrite(ctx) first. A
// reader that fetches the range once and works from its own copy can only
// meet the new value in a later fetch it makes on purpose.
//
// Built on page protection and single-stepping: the whole page traps, so
// `addr` must lie in a page the test owns (mmap, or a page-aligned object of
// whole pages) and len is at most 64. One watch at a time; it ends when it
// fires or at phys_fake_unwatch(), which a hypervisor stand-in calls on every
// exit (the party's own accesses are no reader's).
void phys_fake_watch(void* addr, size_t len, void (*rewrite)(void* ctx), void* ctx);
void phys_fake_unwatch();
// Whether the last watch fired.
bool phys_fake_watch_fired();
