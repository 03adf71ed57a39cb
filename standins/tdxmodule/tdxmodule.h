// A simulated TDX module behind the host build of TDCALL (tdcall_sim.S).
//
// Leaf 0 (a hypercall) serves the I/O instruction exit against a port
// device the test chooses (normally the recording ports of
// standins/boot_platform); leaf 6 accepts pages and keeps which memory is
// accepted, refusing misaligned and repeated acceptance. Injectors make the
// TDCALL itself fail, the hypervisor fail an I/O request, or the module
// refuse a page level. Every call is logged.
#pragma once

#include <stdint.h>

#include <map>
#include <vector>

#include "boot/extract/console.h"
#include "standins/tdxmodule/tdx_rules.h"

namespace tdxmodule {

struct accept_call {
    uint64_t address;  // page address (level bits removed)
    unsigned level;    // the module's level: 0 = 4 KiB, 1 = 2 MiB, 2 = 1 GiB
    uint64_t status;
    bool operator==(const accept_call&) const = default;
};

struct io_call {
    uint64_t size, direction, port, value;
    bool operator==(const io_call&) const = default;
};

struct state {
    // Injectors.
    bool tdcall_fails = false;      // every TDCALL answers STATUS_CALL_FAILED
    unsigned fail_next = 0;         // so many next TDCALLs answer STATUS_CALL_FAILED
    uint64_t hv_status = 0;         // r10 the hypervisor answers an I/O request with
    unsigned refused_levels = 0;    // bit L: acceptance at module level L is refused
    // When set, runs instead of the module on every TDCALL (register tests).
    void (*raw)(uint64_t* regs) = nullptr;
    // A hostile module's or hypervisor's hand (fuzz targets): runs after
    // every TDCALL was answered, with the registers as the guest loaded
    // them, and may rewrite any register of the answer.
    void (*script)(const uint64_t* request, uint64_t* regs) = nullptr;

    // The device behind I/O hypercalls (null: reads 0xff, writes dropped).
    struct {
        uint8_t (*in8)(uint16_t port);
        void (*out8)(uint8_t value, uint16_t port);
        void (*out16)(uint16_t value, uint16_t port);
    } ports = {};

    // Records.
    std::vector<accept_call> accepts;
    std::vector<io_call> ios;
    unsigned tdcalls = 0;
    unsigned bad_vmcalls = 0;    // wrong mask, class or sub-function
    unsigned double_accepts = 0; // acceptance of memory already accepted
    unsigned misaligned = 0;     // address not aligned to its level, or stray bits
    std::map<uint64_t, uint64_t> accepted;  // [start, end) runs, never overlapping
};

// The module every TDCALL reaches.
state& module();
// A fresh module: no injectors, no records, no device.
void reset();
// The device behind hypercalls becomes what port_io_ops holds now.
void use_current_ports();
// True when every byte of [start, end) is accepted; bytes accepted in total.
bool is_accepted(uint64_t start, uint64_t end);
uint64_t accepted_bytes();
// True when [start, end) shares a byte with one of the [start, end) runs.
bool overlaps(const std::map<uint64_t, uint64_t>& runs, uint64_t start, uint64_t end);

} // namespace tdxmodule

extern "C" void tdcall_sim_execute(uint64_t* regs);
