// A fake machine behind the address-space seam: fake physical memory made of
// registered regions, the image layout, a console capture and recording
// stand-ins for the confidential-guest hooks. The processor is the one fake
// behind boot/cpu_ops.h (cpu_fake); the machine keeps an ordered log of what
// was done to it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "boot/placement/addrspace_hw.h"
#include "boot/placement/pt_regs.h"
#include "standins/cpu_fake/cpu_fake.h"
#include "standins/phys_fake/phys_fake.h"

struct FakeMachine {
    // What the processor (cpu_fake) was asked to do.
    std::vector<uint64_t> cr3_writes;
    std::vector<desc_ptr> lidt_log;
    std::vector<uint32_t> cpuid_log;
    // Ordered log of the events tests care about ("mfence", "clflush <a>",
    // "shared <a>", "private <a>", "teardown", "lidt", "snp_map", "snp_check",
    // "cr3 <v>", "trampoline").
    std::vector<std::string> events;
    int fault_count = 0;

    // Physical memory: the one fake behind boot/phys_mem.h, strict (an
    // access outside every region aborts the test).
    PhysFake mem;
    uint8_t* add_region(uint64_t base, uint64_t size, uint8_t fill = 0) { return mem.add(base, size, fill); }
    uint8_t* at(uint64_t pa);          // aborts the test outside every region
    template <typename T>
    T* ptr(uint64_t pa)
    {
        return reinterpret_cast<T*>(at(pa));
    }
    uint64_t& q(uint64_t pa) { return *ptr<uint64_t>(pa); }

    // Image layout.
    uint64_t head = 0;
    uint64_t end = 0;
    uint64_t pgtable_area = 0;

    // Console capture.
    std::string console;

    // Confidential-guest stand-ins.
    uint64_t ghcb_page = ~0ull;
    std::function<void(uint64_t)> on_make_shared;
    std::function<void(uint64_t)> on_make_private;
    std::function<void(pt_regs*, uint64_t)> vc_early;
    std::function<void(pt_regs*, uint64_t)> vc_ghcb;

    // Trampoline: what the copy looked like when it was called.
    struct TrampolineCall {
        uint64_t code;
        uint64_t table;
        std::vector<uint8_t> code_bytes;
        std::vector<uint8_t> table_bytes;
    };
    std::vector<TrampolineCall> trampoline_calls;
};

// The machine the seam talks to; reset by FakeMachineTest.
extern FakeMachine* machine;

// Resets every global the address-space code and its neighbours keep, the
// fake processor and memory included (the processor's events go to the
// installed machine's log, its memory is the installed machine's).
void reset_addrspace_globals();

// The standard image layout used by the tests: the relocated copy at
// 0x3000000, its page-table area registered as fake memory.
constexpr uint64_t TEST_HEAD = 0x3000000;
constexpr uint64_t TEST_IMAGE_SPAN = 0xabc000;
constexpr uint64_t TEST_PGTABLE_OFFSET = 0xa9b000;
constexpr uint64_t TEST_PGTABLE_SIZE = 0x21000;

void install_test_image_layout(FakeMachine& m);

// Builds the 32-bit entry's startup tables (4 GiB of 2 MiB leaves) in the
// first six pages of the page-table area, with optional C-bit.
void build_startup_tables(FakeMachine& m, uint64_t cbit_mask);

// Independent page walker over the fake memory: translates a virtual address
// through the tables under `top` (4 or 5 levels).
struct Walk {
    bool present = false;
    uint64_t pa = 0;
    uint64_t leaf_size = 0;
    uint64_t leaf_entry = 0;
};
Walk walk_tables(FakeMachine& m, uint64_t top, uint64_t va, int levels, uint64_t addr_mask);
