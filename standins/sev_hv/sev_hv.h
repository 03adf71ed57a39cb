// A simulated SEV hypervisor behind the confidential-guest instruction seam
// (boot/coco/coco_hw.h) for host tests. It sits on the fake processor
// (standins/cpu_fake): VMGEXIT reads the GHCB register from the fake's MSR
// file and answers there or in the GHCB page it names.
//
// It serves the MSR protocol (SEV information, CPUID, GHCB registration,
// page-state change, hypervisor features, termination) and the GHCB page
// exits the guest uses (CPUID, port I/O, RDTSC, RDTSCP, termination), keeps a
// reverse-map model for PVALIDATE and RMPADJUST, a port space with a UART,
// and an ordered log of every exit. Injectors produce each failure the guest
// must handle. Anything a real hypervisor would refuse, and a VMGEXIT or
// CPUID while a GHCB request is half built, is recorded as a violation for
// the test to fail on.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "boot/coco/coco_hw.h"
#include "boot/coco/ghcb.h"
#include "boot/cpu_ops.h"

namespace sev_hv {

enum class exit_kind : uint8_t {
    msr,        // MSR-protocol request: `value` is the request
    page,       // GHCB page exit: `value` is sw_exit_code, info1/info2 as the guest set them
    pvalidate,  // `value` the address
    rmpadjust,  // `value` the address
    event,      // a note from the test's own fakes (text)
};

struct exit_record {
    exit_kind kind;
    uint64_t value;
    uint64_t info1;
    uint64_t info2;
    std::string text;
};

struct termination {
    unsigned set;
    unsigned code;
    bool operator==(const termination&) const = default;
};

enum class rmp_state : uint8_t { hypervisor, shared, private_page };

struct rmp_entry {
    rmp_state state;
    bool validated;
    bool size_2m;
};

struct config {
    // SEV information request.
    uint16_t version_min = 1;
    uint16_t version_max = 2;
    bool sev_info_bad_code = false;
    // Hypervisor features request.
    uint64_t features = GHCB_HV_FT_SNP;
    bool features_bad_code = false;
    // VMPL the guest runs at (RMPADJUST fails unless 0).
    unsigned vmpl = 0;
    // GHCB registration: refuse, or echo another frame number.
    bool refuse_registration = false;
    uint64_t registration_gfn_delta = 0;
    // MSR-protocol CPUID: answer request number n (counting from 1) with a
    // wrong response code; 0 never.
    unsigned cpuid_msr_fail_at = 0;
    // GHCB page exits: answer with these exit informations instead.
    bool inject_exit_info = false;
    uint64_t inject_info1 = 0;
    uint64_t inject_info2 = 0;
    // GHCB CPUID: leave these valid bits clear in the answer.
    bool cpuid_drop_rbx_valid = false;
    // PVALIDATE: answer every request with this code (0: model the RMP).
    int pvalidate_rc = 0;
    // Page-state change: error code returned in bits 63:32.
    uint32_t psc_error = 0;
    // Called for every CPUID the guest executes, after the re-entrancy check
    // (a test can let the answers follow what the guest loaded).
    void (*on_guest_cpuid)(uint32_t leaf, uint32_t subleaf) = nullptr;
    // The guest's GHCB page, watched for half-built requests.
    const ghcb* watched_page = nullptr;
};

struct state {
    config cfg;
    std::vector<exit_record> log;
    std::vector<termination> terminations;
    std::vector<std::string> violations;
    std::map<std::pair<uint32_t, uint32_t>, cpuid_regs> cpuid;  // the hypervisor's own answers
    std::map<uint64_t, rmp_entry> rmp;                          // by frame number
    std::map<uint16_t, std::string> port_out;                   // bytes written per port
    std::map<uint16_t, uint32_t> port_in;                       // value read per port
    uint64_t registered_gfn = 0;
    bool registered = false;
    unsigned cpuid_msr_requests = 0;
    uint64_t tsc = 0x1000;
    uint64_t quiet_bitmap[2] = {0, 0};
    // The guest processor's XCR0 (XGETBV 0), and RDRAND: that many failures
    // before values come.
    uint64_t xcr0 = 1;
    unsigned rdrand_failures = 0;
    uint64_t rdrand_state = 0x9e3779b97f4a7c15ull;  // the watched page's valid bits as last answered
};

extern state hv;

// Forgets everything and installs the hooks on the fake processor (call after
// cpu_fake_reset).
void reset();
// The hypervisor's CPUID answer for (leaf, sub-leaf); unknown leaves answer 0.
void set_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx);
// Adds a note to the exit log (the tests' fakes of neighbouring code).
void note(const std::string& text);
// The exit log as one line per exit ("msr 0x2", "page 0x72", "event ...").
std::vector<std::string> log_lines();
// Number of exits of a kind.
size_t count(exit_kind kind);

} // namespace sev_hv
