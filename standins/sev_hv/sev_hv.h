// A simulated SEV hypervisor behind the confidential-guest instruction seam
// (boot/coco/coco_hw.h) for host tests. It sits on the fake processor
// (standins/cpu_fake): VMGEXIT reads the GHCB register from the fake's MSR
// file and answers there or in the GHCB page it names.
//
// It serves the MSR protocol (SEV information, CPUID, GHCB registration,
// page-state change, hypervisor features, termination) and the GHCB page
// exits the guest uses (CPUID, port I/O with its string forms through the
// shared buffer, RDTSC, RDTSCP, page-state change, termination), keeps a
// reverse-map model for PVALIDATE and RMPADJUST, a port space (its own, or
// the test's devices through two hooks), and an ordered log of every exit. Injectors produce each failure the guest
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
#include "boot/coco/snp.h"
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

// One 4 KiB frame of the reverse map. size_2m: the hypervisor backs the
// frame as part of a 2 MiB page, which only a 2 MiB PVALIDATE may validate;
// a 4 KiB-backed frame answers a 2 MiB PVALIDATE with a size mismatch.
struct rmp_entry {
    rmp_state state;
    bool validated;
    bool size_2m;
    bool operator==(const rmp_entry&) const = default;
};

// How a page-state change over the GHCB page misbehaves (at the exit
// config::psc_fault_at).
enum class psc_fault : uint8_t {
    none,
    lower_cur,     // cur_entry below the value the guest sent
    raise_end,     // end_entry above the value the guest sent
    reserved_set,  // the header's reserved word non-zero
    info2_error,   // sw_exit_info_2 non-zero
    vmm_error,     // sw_exit_info_1 = 2
    // The exit answers honestly; then, while the guest is between rounds,
    // another processor of the hypervisor raises end_entry in the page (at
    // the worst moment: phys_fake_watch).
    raise_end_between_rounds,
};

// One page-state change exit: the header and the entries (raw words) as the
// guest sent them.
struct psc_exit {
    uint16_t cur_entry;
    uint16_t end_entry;
    uint32_t reserved;
    std::vector<uint64_t> entries;  // cur_entry..end_entry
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
    // Port input: bits set above the operand size in the answer's rax.
    uint64_t io_in_high = 0;
    // GHCB CPUID: leave these valid bits clear in the answer.
    bool cpuid_drop_rbx_valid = false;
    // PVALIDATE: answer every request with this code (0: model the RMP).
    int pvalidate_rc = 0;
    // Page-state change: error code returned in bits 63:32.
    uint32_t psc_error = 0;
    // PVALIDATE number n (counting from 1) answers rc and carry as given
    // instead of consulting the model; 0 never.
    unsigned pvalidate_fault_at = 0;
    int pvalidate_fault_rc = 0;
    bool pvalidate_fault_carry = false;
    // Page-state change over the GHCB page: entries done per exit (0: all),
    // 2 MiB entries backed in 4 KiB pieces, and one misbehaviour at exit
    // number psc_fault_at (counting from 1).
    unsigned psc_entries_per_exit = 0;
    bool psc_split_2m = false;
    psc_fault psc_fault_kind = psc_fault::none;
    unsigned psc_fault_at = 0;
    // The reverse-map state of frames nobody changed yet (a launched
    // guest's memory is private and validated).
    rmp_entry rmp_default = {rmp_state::hypervisor, false, false};
    // Port I/O through the test's devices; null: the port maps below.
    uint32_t (*port_read)(uint16_t port, unsigned size) = nullptr;
    void (*port_write)(uint16_t port, uint32_t value, unsigned size) = nullptr;
    // Called for every CPUID the guest executes, after the re-entrancy check
    // (a test can let the answers follow what the guest loaded).
    void (*on_guest_cpuid)(uint32_t leaf, uint32_t subleaf) = nullptr;
    // The guest's GHCB page, watched for half-built requests.
    const ghcb* watched_page = nullptr;
    // A hostile hypervisor's hand (fuzz targets): each runs after the
    // simulation answered and may rewrite the answer. script_page gets the
    // page as it goes back and the request as the guest sent it;
    // script_msr returns the MSR-protocol answer to give; script_pvalidate
    // may rewrite the result PVALIDATE gives (the reverse map stays as the
    // instruction left it).
    void (*script_page)(ghcb* g, const ghcb& request) = nullptr;
    uint64_t (*script_msr)(uint64_t request, uint64_t answer) = nullptr;
    void (*script_pvalidate)(uint64_t vaddr, int page_size, bool validate, pvalidate_result* result) = nullptr;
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
    std::map<uint16_t, std::vector<uint32_t>> port_in_queue;    // read first, in order, per port
    std::vector<psc_exit> psc_exits;
    ghcb last_request = {};                                     // the page as the last exit found it
    unsigned pvalidate_calls = 0;
    uint32_t tsc_aux = 0;                                       // RDTSCP's ECX
    uint64_t registered_gfn = 0;
    bool registered = false;
    unsigned cpuid_msr_requests = 0;
    uint64_t tsc = 0x1000;
    uint64_t quiet_bitmap[2] = {0, 0};  // the watched page's valid bits as last answered
    // The guest processor's XCR0 (XGETBV 0), and RDRAND: that many failures
    // before values come.
    uint64_t xcr0 = 1;
    unsigned rdrand_failures = 0;
    uint64_t rdrand_state = 0x9e3779b97f4a7c15ull;
    // True while the hypervisor or the processor's PVALIDATE runs, so that a
    // watcher of the guest's memory accesses can tell the guest's own.
    bool serving = false;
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
// The reverse-map entry of a frame (the default when nobody changed it).
rmp_entry rmp_at(uint64_t gfn);

} // namespace sev_hv
