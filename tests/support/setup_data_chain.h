// The one setup_data chain builder of the host suites, and the shapes of a
// chain that comes back on itself, which every walk over the chain is given.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "boot/boot_params.h"

// A chain of three nodes whose last node's `next` goes back to one of them.
struct setup_data_loop {
    const char* name;
    int back_to;  // index of the node the last one points back at
};
constexpr int SETUP_DATA_LOOP_NODES = 3;
constexpr setup_data_loop SETUP_DATA_LOOPS[] = {
    {"to the first node", 0},
    {"to the middle node", 1},
    {"to itself", 2},
};

// Links the nodes at the addresses `at`, in order, from *head: each `next`
// names the node after it, and the last one's names at[back_to], or ends the
// chain when back_to is -1. node_of(pa) gives the setup_data record at pa.
template <class NodeOf>
void link_setup_data(uint64_t* head, const std::vector<uint64_t>& at, int back_to, NodeOf node_of)
{
    *head = at.empty() ? 0 : at[0];
    for (size_t i = 0; i < at.size(); i++) {
        setup_data* node = node_of(at[i]);
        node->next = i + 1 < at.size() ? at[i + 1] : back_to < 0 ? 0 : at[back_to];
    }
}
