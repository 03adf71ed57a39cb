// A guest on the fake processor with the simulated SEV hypervisor behind it,
// recording fakes of the page-attribute changers, and memory below 4 GiB for
// the records that carry 32-bit addresses.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "boot/coco/ghcb.h"
#include "boot/coco/sev.h"
#include "standins/cpu_fake/cpu_fake.h"
#include "standins/sev_hv/sev_hv.h"
#include "tests/support/fatal_stop.h"

namespace sevtest {

constexpr unsigned CBIT = 47;

// What a guest routine ended in.
struct outcome {
    bool halted = false;
    std::string message;                          // the fatal text, "" for a plain halt
    std::optional<sev_hv::termination> term;      // the last termination request
};

// Page-attribute changers: each call is noted in the hypervisor's log
// ("decrypt", "encrypt", "not present" with the page), and fails when asked.
struct page_fakes {
    bool fail_decrypt = false;
    bool fail_encrypt = false;
    bool fail_not_present = false;
};
extern page_fakes pages;

// Memory below 4 GiB (32-bit address fields), zeroed.
void* low_alloc(size_t size);

class SevGuest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // An AMD processor whose leaf 0x8000001F reports SEV with the C-bit at
    // `cbit`, and the SEV status register.
    static void sev_cpu(uint64_t status, uint32_t ext_max = 0x8000001f, bool sev_bit = true,
                        unsigned cbit = CBIT);

    template <class F>
    static outcome run(F&& f);

    // The hypervisor's log, the GHCB page's address written "ghcb".
    static std::vector<std::string> exits();
};

// The stop through the one fatal-stop catcher, and the termination request
// the guest sent the hypervisor on its way there.
template <class F>
outcome SevGuest::run(F&& f)
{
    const size_t before = sev_hv::hv.terminations.size();
    const std::optional<std::string> stop = fatal_stop_of(f);
    outcome o;
    o.halted = stop.has_value();
    o.message = stop.value_or("");
    if (sev_hv::hv.terminations.size() > before)
        o.term = sev_hv::hv.terminations.back();
    return o;
}

} // namespace sevtest
