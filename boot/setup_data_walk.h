// The one walk over the setup_data chain, for every reader of it.
//
// A loader builds the chain and every reader follows `next` from
// hdr.setup_data until 0. A faulty loader's chain may come back to a node it
// already passed, and a walk that trusts `next` then never ends: the machine
// hangs without a word. A valid chain never comes back to a node, so any
// repeat is such a loop, and the walk notices it with nothing beyond its
// cursor and without capping the length of a valid chain: it keeps one
// marked node, moved to the node in hand after 1, 2, 4, 8, ... steps, and
// has looped when a step lands on the mark. Once the mark sits in the loop
// and the span between its moves reaches the loop's length, the next lap
// meets it, so a chain of n distinct nodes is found looping within 3n steps,
// every node having been visited at least once by then.
//
// The walk only reports the loop; each reader stops the boot its own way
// (or, where nothing can print yet, ends its walk and leaves the stop to a
// later reader).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/phys_mem.h"

constexpr char SETUP_DATA_LOOP_MESSAGE[] = "setup_data chain loops";

struct setup_data_walk {
    uint64_t node;  // the node in hand; 0 once the walk is over
    bool looped;    // over because the chain came back to a node it passed
    uint64_t mark;  // the marked node
    uint64_t span;  // steps between two moves of the mark
    uint64_t taken; // steps since the mark last moved
};

inline setup_data_walk setup_data_walk_from(uint64_t head)
{
    return {head, false, head, 1, 0};
}

// Steps to the node after the one in hand (which must not be 0). A step onto
// the marked node ends the walk with `looped` set.
inline void setup_data_walk_next(setup_data_walk& w)
{
    const uint64_t next = phys_read64(w.node + offsetof(setup_data, next));
    if (next != 0 && next == w.mark) {
        w.node = 0;
        w.looped = true;
        return;
    }
    w.node = next;
    if (++w.taken == w.span) {
        w.mark = next;
        w.span *= 2;
        w.taken = 0;
    }
}

// Whether the chain from `head` loops; walks all of it.
inline bool setup_data_chain_loops(uint64_t head)
{
    setup_data_walk w = setup_data_walk_from(head);
    while (w.node)
        setup_data_walk_next(w);
    return w.looped;
}
