// The walk over the setup_data chain: a valid chain of any length is walked
// node by node to its end; a chain that comes back on itself ends the walk
// with the loop reported, after every node was visited and within 3n steps.
// Without the loop check each looping row would run on until the step limit
// here stops it.
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "boot/setup_data_walk.h"
#include "tests/support/setup_data_chain.h"

namespace {

// Nodes in host memory: the physical-memory seam without a fake installed
// takes addresses as host pointers.
struct host_chain {
    std::vector<uint64_t> words;  // two per node: next, then type and len
    std::vector<uint64_t> at;
    uint64_t head = 0;

    host_chain(int nodes, int back_to) : words(2 * nodes)
    {
        for (int i = 0; i < nodes; i++)
            at.push_back(reinterpret_cast<uintptr_t>(&words[2 * i]));
        link_setup_data(&head, at, back_to, [](uint64_t pa) { return reinterpret_cast<setup_data*>(pa); });
    }
};

struct walk_case {
    const char* name;
    int nodes;
    int back_to;  // -1: a valid chain
};

TEST(SetupDataWalk, WalksValidChainsWholeAndStopsLoopsAfterEveryNode)
{
    std::vector<walk_case> cases = {
        {"no chain", 0, -1},
        {"one node", 1, -1},
        {"a long valid chain", 100000, -1},
        {"one node back to itself", 1, 0},
        {"a long chain back to its middle", 1000, 500},
        {"a long chain back to its first node", 1000, 0},
    };
    for (const setup_data_loop& l : SETUP_DATA_LOOPS)
        cases.push_back({l.name, SETUP_DATA_LOOP_NODES, l.back_to});

    for (const walk_case& c : cases) {
        SCOPED_TRACE(c.name);
        host_chain chain(c.nodes, c.back_to);
        const uint64_t limit = 3 * static_cast<uint64_t>(c.nodes);
        std::vector<uint64_t> seen;
        setup_data_walk w = setup_data_walk_from(chain.head);
        while (w.node && seen.size() <= limit) {
            seen.push_back(w.node);
            setup_data_walk_next(w);
        }
        ASSERT_EQ(w.node, 0u) << "the walk went on past " << limit << " steps";
        EXPECT_EQ(w.looped, c.back_to >= 0);
        ASSERT_GE(seen.size(), chain.at.size());
        EXPECT_EQ(std::vector<uint64_t>(seen.begin(), seen.begin() + c.nodes), chain.at);
        if (c.back_to < 0)
            EXPECT_EQ(seen.size(), chain.at.size());
        EXPECT_EQ(setup_data_chain_loops(chain.head), c.back_to >= 0);
    }
}

}  // namespace
